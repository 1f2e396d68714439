// Starts the reference backend (pendula-devserver) for a test: a fresh database and seed in a
// temporary folder, a free port on 127.0.0.1, fault switches on unless asked otherwise.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');

export interface SeedAccount {
  email: string;
  password: string;
  organizationId: string;
}

export interface FaultRule {
  count: number;
  path?: string;
  method?: string;
  action: 'status' | 'non_json' | 'close' | 'delay' | 'drop_reply';
  status?: number;
  delayMs?: number;
}

export interface BackendHandle {
  /** e.g. "http://127.0.0.1:41234/api/v1" */
  baseUrl: string;
  /** e.g. "http://127.0.0.1:41234" (admin endpoints live here) */
  origin: string;
  port: number;
  adminToken: string | null;
  account: SeedAccount;
  /** Everything written to standard output/error after the first line, for failure messages. */
  log: string[];
  /** Signs in the seeded user through /auth/login and returns the token and organisation id. */
  signIn(): Promise<{ token: string; orgId: string; data: Record<string, unknown> }>;
  /**
   * Signs in the seeded user and accepts the terms for it, as another device would have, so no
   * consent step stands in a test's way. `reply` is the backend's answer to the acceptance.
   */
  acceptTerms(
    termsVersion?: string,
  ): Promise<{ token: string; orgId: string; data: Record<string, unknown>; reply: Response }>;
  addFault(rule: FaultRule): Promise<void>;
  clearFaults(): Promise<void>;
  dump(): Promise<BackendDump>;
  devToken(email?: string): Promise<string>;
  stop(): Promise<void>;
}

export interface BackendDump {
  [key: string]: unknown;
}

const CANDIDATES = ['build/ci/devserver/pendula-devserver', 'build/dev/devserver/pendula-devserver'];

/** Where the backend binary is: PENDULA_DEVSERVER, else the ci build, else the dev build. */
export function findDevserver(): string {
  const fromEnv = process.env.PENDULA_DEVSERVER;
  if (fromEnv) {
    if (!existsSync(fromEnv)) throw new Error(`PENDULA_DEVSERVER points at ${fromEnv}, which does not exist`);
    return fromEnv;
  }
  for (const candidate of CANDIDATES) {
    const full = join(repoRoot, candidate);
    if (existsSync(full)) return full;
  }
  throw new Error(
    'The reference backend binary pendula-devserver was not found (looked at $PENDULA_DEVSERVER, ' +
      CANDIDATES.join(', ') +
      '). Build it first, e.g. `cmake --preset ci && cmake --build build/ci --target pendula-devserver`.',
  );
}

function makeSeed(binary: string, out: string, password?: string): SeedAccount {
  const args = ['make-seed', '--out', out, ...(password ? ['--password', password] : [])];
  const run = spawnSync(binary, args, { encoding: 'utf8' });
  if (run.status !== 0) {
    throw new Error(`pendula-devserver make-seed failed (${run.status}): ${run.stderr || run.stdout}`);
  }
  const line = run.stdout.split('\n').find((l) => l.trim().startsWith('{'));
  if (!line) throw new Error(`pendula-devserver make-seed printed no JSON line: ${run.stdout}`);
  return JSON.parse(line) as SeedAccount;
}

export interface StartBackendOptions {
  faults?: boolean;
  maxBody?: number;
  password?: string;
}

export async function startBackend(options: StartBackendOptions = {}): Promise<BackendHandle> {
  const binary = findDevserver();
  const dir = mkdtempSync(join(tmpdir(), 'pendula-backend-'));
  const seedFile = join(dir, 'seed.json');
  const account = makeSeed(binary, seedFile, options.password);
  const args = ['--db', join(dir, 'db.sqlite'), '--seed', seedFile, '--port', '0'];
  if (options.faults !== false) args.push('--faults');
  if (options.maxBody !== undefined) args.push('--max-body', String(options.maxBody));

  const child: ChildProcess = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const log: string[] = [];
  child.stderr?.setEncoding('utf8').on('data', (chunk: string) => log.push(chunk));

  const first = await new Promise<{ port: number; baseUrl: string; adminToken: string | null }>(
    (resolveFirst, rejectFirst) => {
      const lines = createInterface({ input: child.stdout! });
      let seen = false;
      lines.on('line', (line) => {
        if (seen) {
          log.push(line);
          return;
        }
        seen = true;
        try {
          const parsed = JSON.parse(line) as {
            event?: string;
            port: number;
            baseUrl: string;
            adminToken: string | null;
          };
          if (parsed.event !== 'listening') throw new Error(`unexpected first line: ${line}`);
          resolveFirst(parsed);
        } catch (error) {
          rejectFirst(new Error(`pendula-devserver did not announce itself: ${String(error)}`));
        }
      });
      child.once('exit', (code) => {
        if (!seen)
          rejectFirst(new Error(`pendula-devserver exited (${code}) before listening: ${log.join('')}`));
      });
      child.once('error', rejectFirst);
    },
  );

  const origin = new URL(first.baseUrl).origin;
  const admin = async (method: string, path: string, body?: unknown): Promise<unknown> => {
    if (!first.adminToken) throw new Error('The backend was started without --faults: no admin endpoints');
    const reply = await fetch(origin + path, {
      method,
      headers: { Authorization: `Bearer ${first.adminToken}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    if (!reply.ok) throw new Error(`${method} ${path} answered ${reply.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  };

  let stopped = false;
  const handle: BackendHandle = {
    baseUrl: first.baseUrl,
    origin,
    port: first.port,
    adminToken: first.adminToken,
    account,
    log,
    async signIn() {
      const reply = await fetch(first.baseUrl + '/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: account.email, password: account.password }),
      });
      const body = (await reply.json()) as { data?: Record<string, unknown> };
      const data = body.data ?? {};
      const token = data.token;
      const org = data.activeOrganization as { id?: string } | undefined;
      if (typeof token !== 'string') throw new Error(`sign-in failed: ${JSON.stringify(body)}`);
      return { token, orgId: String(org?.id ?? account.organizationId), data };
    },
    async acceptTerms(termsVersion = '2026.8') {
      const session = await handle.signIn();
      const reply = await fetch(first.baseUrl + '/auth/accept-terms', {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          Authorization: `Bearer ${session.token}`,
          'x-organization-id': session.orgId,
        },
        body: JSON.stringify({ termsVersion }),
      });
      return { ...session, reply };
    },
    async addFault(rule) {
      await admin('POST', '/__admin/faults', rule);
    },
    async clearFaults() {
      await admin('DELETE', '/__admin/faults');
    },
    async dump() {
      return (await admin('GET', '/__admin/dump')) as BackendDump;
    },
    async devToken(email = account.email) {
      const reply = (await admin('POST', '/__admin/dev-token', { email })) as { accessToken: string };
      return reply.accessToken;
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return handle;
}

/** A URL on 127.0.0.1 where nothing listens: requests to it cannot be made. */
export async function closedPortUrl(): Promise<string> {
  const { createServer } = await import('node:net');
  const server = createServer();
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 9;
  await new Promise<void>((r) => server.close(() => r()));
  return `http://127.0.0.1:${port}/api/v1`;
}
