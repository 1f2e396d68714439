import { buildSettings, defaultApiBase as settingsApiBase } from '../config';

/** Local-store keys read or written by the backend client. */
export const STORE_KEYS = {
  token: 'auth_token',
  org: 'auth_org',
  serverUrl: 'api_server_url',
} as const;

/** The subset of the Web Storage interface the UI layer relies on. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class MemoryStore implements KeyValueStore {
  private readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

/** The page's local storage, or an in-memory stand-in where there is none (or it is blocked). */
export function defaultStore(): KeyValueStore {
  try {
    const storage = globalThis.localStorage;
    if (storage) return storage;
  } catch {
    // access itself can throw (storage disabled)
  }
  return new MemoryStore();
}

export class ApiError extends Error {
  readonly status: number | undefined;
  readonly offline: boolean;
  /** The request's deadline passed before the backend answered. */
  readonly timedOut: boolean;
  constructor(message: string, status?: number, offline = false, timedOut = false) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.offline = offline;
    this.timedOut = timedOut;
  }
}

/**
 * How long a request may take, reply body included, before it counts as failed. A screenshot
 * carries a whole JPEG inline, so it gets longer than the small JSON requests.
 */
export const REQUEST_DEADLINES = Object.freeze({ jsonMs: 15_000, screenshotMs: 60_000 });

export interface Deadlines {
  jsonMs: number;
  screenshotMs: number;
}

/**
 * What became of a record that was sent. Only `delivered` removes it from the queue; `retry`
 * keeps it for a later flush; `auth` keeps it and asks the user to sign in again; `rejected`
 * means the backend refused that record for good, so it must not block the ones behind it.
 */
export type DeliveryOutcome = 'delivered' | 'retry' | 'auth' | 'rejected';

export function outcomeOfStatus(status: number): DeliveryOutcome {
  if (status >= 200 && status < 300) return 'delivered';
  if (status === 401) return 'auth';
  if (status === 408 || status === 429 || status >= 500) return 'retry';
  if (status >= 400) return 'rejected';
  // 1xx/3xx reach us only from something that is not the backend speaking its interface.
  return 'retry';
}

/**
 * The outcome of a failed send: an HTTP status from the backend decides; anything else (no
 * answer, a time-out, a reply that is not the backend's JSON, like a proxy's error page) is
 * worth another try.
 */
export function outcomeOfFailure(error: unknown): DeliveryOutcome {
  if (!(error instanceof ApiError) || error.offline) return 'retry';
  const status = error.status;
  if (typeof status !== 'number') return 'retry';
  const outcome = outcomeOfStatus(status);
  // A 2xx that still failed (no JSON, success false) did not give us what we need: keep it.
  return outcome === 'delivered' ? 'retry' : outcome;
}

/** True when a failure means the backend could not be reached at all (not an HTTP answer). */
export function isUnreachable(error: unknown): boolean {
  return error instanceof ApiError ? error.offline : !(error instanceof SyntaxError);
}

/** What one request showed about the backend: it answered (with a status) or it did not. */
export type RequestObservation = { reached: true; status: number; auth: boolean } | { reached: false };

/** Per-record options of the mutating requests. */
export interface SendOptions {
  /** Made once per logical record and reused on every retry, so the backend stores it once. */
  idempotencyKey?: string | undefined;
}

export interface StopOptions extends SendOptions {
  /** The moment the user stopped: a stop delivered late must not bill the gap. */
  endTime?: string | undefined;
  isBillable?: boolean | undefined;
}

export interface StartOptions extends SendOptions {
  isBillable?: boolean | undefined;
}

function randomHex(bytes: number): string {
  const buffer = new Uint8Array(bytes);
  const cryptoApi = (globalThis as { crypto?: Crypto }).crypto;
  if (cryptoApi?.getRandomValues) cryptoApi.getRandomValues(buffer);
  else for (let i = 0; i < bytes; i += 1) buffer[i] = Math.floor(Math.random() * 256);
  return Array.from(buffer, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** A fresh idempotency key (random, UUID-shaped; randomUUID needs a secure context). */
export function newIdempotencyKey(): string {
  const hex = randomHex(16);
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export interface OfflineResult {
  success: boolean;
  offline: true;
}

export interface ApiReply {
  success?: boolean;
  data?: unknown;
  message?: string;
  error?: string;
  details?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface ActivityRecord {
  appName: string;
  windowTitle: string;
  durationSeconds: number;
  category: 'PRODUCTIVE' | 'UNPRODUCTIVE' | 'NEUTRAL';
}

/** Project and task identifiers go back to the backend exactly as it gave them. */
export type RecordId = string | number;

export interface ManualTimeEntry {
  projectId?: RecordId | undefined;
  taskId?: RecordId | undefined;
  startTime: string;
  endTime: string;
  notes: string;
  isBillable: boolean;
}

export interface SignInResult {
  token: string;
  user: Record<string, unknown>;
  activeOrganization?: { id: string; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export interface LegalRequest {
  needsTerms: true;
  email: unknown;
  fullName: unknown;
}

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

export interface ApiClientOptions {
  store?: KeyValueStore;
  fetch?: FetchFn;
  defaultApiBase?: string;
  logger?: Pick<Console, 'warn'>;
  deadlines?: Partial<Deadlines>;
  /** Whether mutating requests carry an Idempotency-Key (a build setting; on by default). */
  idempotencyKeys?: boolean;
  timers?: Pick<typeof globalThis, 'setTimeout' | 'clearTimeout'>;
}

/** True for any URL text naming this machine: such a stored override is never kept. */
export function isLocalServerUrl(url: string): boolean {
  return url.toLowerCase().includes('localhost') || url.includes('127.0.0.1');
}

/** Absent members are left out of request bodies rather than sent as null. */
function withoutAbsent(body: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(body)) {
    if (value !== undefined && value !== null) out[key] = value;
  }
  return out;
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

export function errorText(reply: ApiReply, fixed: string): string {
  return nonEmptyText(reply.message) ?? nonEmptyText(reply.error) ?? fixed;
}

function errorMessageOf(error: unknown): string | undefined {
  return error instanceof Error ? nonEmptyText(error.message) : undefined;
}

export function asReply(value: unknown): ApiReply {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as ApiReply) : {};
}

/** A reply as read within the request's deadline: its status and its body text. */
export interface Exchange {
  status: number;
  ok: boolean;
  text: string;
}

/** Strict read: a body that is not JSON fails with the parser's error. */
export function readJson(exchange: Exchange): unknown {
  return JSON.parse(exchange.text);
}

/** Lenient read: a body that is not JSON counts as an empty object. */
export function readJsonLeniently(exchange: Exchange): ApiReply {
  try {
    return asReply(JSON.parse(exchange.text));
  } catch {
    return {};
  }
}

/**
 * A record send that must have reached the backend with a 2xx JSON reply, else it throws: with
 * the status for the backend's own JSON errors, as unreachable for anything that is not JSON
 * (a gateway's or captive portal's page is not the backend speaking).
 */
export function deliveredReply(exchange: Exchange): ApiReply {
  let parsed: unknown;
  try {
    parsed = readJson(exchange);
  } catch {
    throw new ApiError(`The reply is not JSON (HTTP ${exchange.status})`, exchange.status, true);
  }
  const reply = asReply(parsed);
  if (!exchange.ok) throw new ApiError(errorText(reply, `HTTP ${exchange.status}`), exchange.status);
  return reply;
}

/** What the requests kept in their own chunk use of the client. */
export interface RequestPort {
  send(
    method: 'GET' | 'POST',
    path: string,
    body?: Record<string, unknown>,
    options?: SendOptions & { deadlineMs?: number },
  ): Promise<Exchange>;
  sendSignIn(path: string, body: Record<string, unknown>): Promise<Exchange>;
  readonly logger: Pick<Console, 'warn'>;
  readonly screenshotDeadlineMs: number;
}

/**
 * A module of requests fetched with its first use; a load that fails is asked for again by the
 * next call.
 */
function onFirstUse<T>(load: () => Promise<T>): () => Promise<T> {
  let loading: Promise<T> | null = null;
  return () =>
    (loading ??= load().catch((error: unknown) => {
      loading = null;
      throw error;
    }));
}

/** Requests only the later chunks make (a session's start, its records, manual time). */
const recordRequests = onFirstUse(() => import('./record-requests'));
/** Requests made now and then: the sign-in requests and the legal acceptance. */
const occasional = onFirstUse(() => import('./occasional-requests'));

function settingsWantKeys(): boolean {
  const value = (buildSettings as { sendIdempotencyKeys?: unknown }).sendIdempotencyKeys;
  return value !== false;
}

export class ApiClient {
  token: string | null = null;
  orgId = '';
  apiBase: string;

  private readonly store: KeyValueStore;
  private readonly fetchFn: FetchFn;
  private readonly defaultApiBase: string;
  private readonly logger: Pick<Console, 'warn'>;
  private readonly deadlines: Deadlines;
  private readonly idempotencyKeys: boolean;
  private readonly timers: Pick<typeof globalThis, 'setTimeout' | 'clearTimeout'>;
  private readonly observers = new Set<(observation: RequestObservation) => void>();
  private readonly port: RequestPort;

  constructor(options: ApiClientOptions = {}) {
    this.store = options.store ?? defaultStore();
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.defaultApiBase = options.defaultApiBase ?? settingsApiBase;
    this.logger = options.logger ?? console;
    this.deadlines = { ...REQUEST_DEADLINES, ...options.deadlines };
    this.idempotencyKeys = options.idempotencyKeys ?? settingsWantKeys();
    this.timers = options.timers ?? globalThis;
    this.apiBase = this.defaultApiBase;
    this.port = {
      send: (method, path, body, options) => this.send(method, path, body, options),
      sendSignIn: (path, body) => this.sendSignIn(path, body),
      logger: this.logger,
      screenshotDeadlineMs: this.deadlines.screenshotMs,
    };
    this.syncAuth();
  }

  /**
   * Tells the listener what every authenticated request showed: whether the backend answered,
   * and whether it refused the sign-in (401). Returns the function that removes the listener.
   */
  observe(listener: (observation: RequestObservation) => void): () => void {
    this.observers.add(listener);
    return () => {
      this.observers.delete(listener);
    };
  }

  private tell(observation: RequestObservation): void {
    for (const listener of [...this.observers]) {
      try {
        listener(observation);
      } catch {
        // a broken listener must not turn a reply into a failure
      }
    }
  }

  private read(key: string): string | null {
    try {
      return this.store.getItem(key);
    } catch {
      return null;
    }
  }

  /** Brings token, organisation and base URL up to date with the local store. */
  syncAuth(): void {
    const token = this.read(STORE_KEYS.token);
    const org = this.read(STORE_KEYS.org);
    const serverUrl = this.read(STORE_KEYS.serverUrl);

    if (token) this.token = token;

    if (serverUrl) {
      if (isLocalServerUrl(serverUrl)) {
        try {
          this.store.removeItem(STORE_KEYS.serverUrl);
        } catch {
          // the next sync tries again; the base is corrected either way
        }
        this.apiBase = this.defaultApiBase;
      } else {
        this.apiBase = serverUrl;
      }
    }

    if (org) {
      try {
        const parsed: unknown = JSON.parse(org);
        const id =
          parsed !== null && typeof parsed === 'object' ? (parsed as { id?: unknown }).id : undefined;
        if ((typeof id === 'string' && id !== '') || typeof id === 'number') this.orgId = String(id);
      } catch {
        // not JSON: keep the organisation we have
      }
    }
  }

  setServerUrl(url: string): void {
    this.apiBase = url;
    try {
      this.store.setItem(STORE_KEYS.serverUrl, url);
    } catch {
      // a full or blocked store still leaves the in-memory choice in force
    }
  }

  getServerUrl(): string {
    return this.apiBase;
  }

  setAuth(token: string, orgId?: string | null): void {
    this.token = token;
    this.orgId = orgId ?? '';
  }

  getHeaders(): Record<string, string> {
    this.syncAuth();
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (this.orgId) headers['x-organization-id'] = this.orgId;
    if (this.token) headers['Authorization'] = `Bearer ${this.token}`;
    return headers;
  }

  /**
   * One request and its whole reply body, within a deadline. When the deadline passes the
   * request is aborted and the call fails with a time-out, even if the transport ignores the
   * abort, so no caller ever waits on a backend that does not answer.
   */
  private exchange(url: string, init: RequestInit, deadlineMs: number): Promise<Exchange> {
    const controller = typeof AbortController === 'function' ? new AbortController() : undefined;
    if (controller) init.signal = controller.signal;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const expired = new Promise<never>((_, reject) => {
      timer = this.timers.setTimeout(() => {
        controller?.abort();
        reject(new ApiError(`No reply within ${Math.round(deadlineMs / 1000)} s`, undefined, true, true));
      }, deadlineMs);
    });
    const work = (async (): Promise<Exchange> => {
      let response: Response;
      try {
        response = await this.fetchFn(url, init);
      } catch (error) {
        throw new ApiError(errorMessageOf(error) ?? 'The backend could not be reached', undefined, true);
      }
      const text = await response.text();
      return { status: response.status, ok: response.ok, text };
    })();
    return Promise.race([work, expired]).finally(() => this.timers.clearTimeout(timer));
  }

  /** An authenticated request: URL from the base as it is now, then headers (which sync). */
  private async send(
    method: 'GET' | 'POST',
    path: string,
    body?: Record<string, unknown>,
    options: SendOptions & { deadlineMs?: number } = {},
  ): Promise<Exchange> {
    const url = this.apiBase + path;
    const headers = this.getHeaders();
    if (method === 'POST' && this.idempotencyKeys) {
      headers['Idempotency-Key'] = options.idempotencyKey || newIdempotencyKey();
    }
    const init: RequestInit = { method, headers };
    if (body !== undefined) init.body = JSON.stringify(withoutAbsent(body));
    let exchange: Exchange;
    try {
      exchange = await this.exchange(url, init, options.deadlineMs ?? this.deadlines.jsonMs);
    } catch (error) {
      if (error instanceof ApiError && error.offline) this.tell({ reached: false });
      throw error;
    }
    this.tell({ reached: true, status: exchange.status, auth: exchange.status === 401 });
    return exchange;
  }

  /** A sign-in request: no sync, Content-Type only. */
  private sendSignIn(path: string, body: Record<string, unknown>): Promise<Exchange> {
    return this.exchange(
      this.apiBase + path,
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(withoutAbsent(body)),
      },
      this.deadlines.jsonMs,
    );
  }

  async getActiveTimer(): Promise<unknown> {
    try {
      const response = await this.send('GET', '/time/active');
      const reply = asReply(readJson(response));
      if (!response.ok) return null;
      return reply.data ?? null;
    } catch {
      return null;
    }
  }

  async fetchProjects(): Promise<unknown[]> {
    try {
      const response = await this.send('GET', '/projects');
      const reply = asReply(readJson(response));
      if (!response.ok) return [];
      return Array.isArray(reply.data) ? reply.data : [];
    } catch {
      return [];
    }
  }

  async fetchRecentEntries(): Promise<unknown[]> {
    try {
      const response = await this.send('GET', '/time/entries?limit=10');
      const reply = asReply(readJson(response));
      if (!response.ok) return [];
      const data = reply.data as { entries?: unknown } | null | undefined;
      return data && Array.isArray(data.entries) ? data.entries : [];
    } catch {
      return [];
    }
  }

  /**
   * Fetches the code of the record sends ahead of their first use. Inside the program it comes
   * from the program itself; in a plain browser it comes over the network, which may be gone
   * by the time a session starts offline.
   */
  async prepareRecordSends(): Promise<void> {
    await recordRequests();
  }

  async startTimer(
    projectId: RecordId | undefined | null,
    taskId: RecordId | undefined | null,
    notes: string,
    options: StartOptions = {},
  ): Promise<ApiReply | OfflineResult> {
    return (await recordRequests()).startTimer(this.port, projectId, taskId, notes, options);
  }

  /**
   * Completes with the reply of a 2xx stop. A stop that could not reach the backend (or whose
   * reply is not JSON) completes with `{success: false, offline: true}`: the entry still runs on
   * the server, and the caller must keep the stop and send it again. An HTTP error fails with
   * its status, so the caller can tell a refused stop from one worth retrying.
   */
  async stopTimer(
    notes: string,
    timeEntryId?: string | null,
    options: StopOptions = {},
  ): Promise<ApiReply | OfflineResult> {
    let response: Exchange;
    try {
      response = await this.send(
        'POST',
        '/time/stop',
        { notes, timeEntryId, endTime: options.endTime, isBillable: options.isBillable },
        options,
      );
    } catch (error) {
      this.logger.warn('[Offline Mode] Timer stopped locally:', error);
      return { success: false, offline: true };
    }
    try {
      return deliveredReply(response);
    } catch (error) {
      if (error instanceof ApiError && error.offline) {
        this.logger.warn('[Offline Mode] Timer stopped locally:', error);
        return { success: false, offline: true };
      }
      throw error;
    }
  }

  async logManualTime(entry: ManualTimeEntry, options: SendOptions = {}): Promise<ApiReply> {
    return (await recordRequests()).logManualTime(this.port, entry, options);
  }

  async sendHeartbeat(timeEntryId: string): Promise<ApiReply> {
    try {
      const response = await this.send('POST', '/time/heartbeat', { timeEntryId });
      return asReply(readJson(response));
    } catch {
      return { success: false };
    }
  }

  /**
   * Completes only when the backend stored the screenshot (2xx with a JSON reply). Every other
   * answer fails, with the HTTP status when there was one, so the caller keeps the record: a
   * 503 in JSON is still a 503.
   */
  async logScreenshot(
    timeEntryId: string,
    storagePath: string,
    activityScore: number,
    mouseEvents: number,
    keyboardEvents: number,
    isBlurred: boolean,
    options: SendOptions = {},
  ): Promise<ApiReply> {
    const shot = { timeEntryId, storagePath, activityScore, mouseEvents, keyboardEvents, isBlurred };
    return (await recordRequests()).logScreenshot(this.port, shot, options);
  }

  /** Completes only when the backend stored the batch; see `logScreenshot`. */
  async logActivities(
    timeEntryId: string,
    activities: ActivityRecord[],
    options: SendOptions = {},
  ): Promise<ApiReply> {
    return (await recordRequests()).logActivities(this.port, timeEntryId, activities, options);
  }

  async login(email: string, password: string): Promise<SignInResult> {
    return (await occasional()).login(this.port, email, password);
  }

  async completeOAuth(accessToken: string, acceptedTerms?: boolean): Promise<SignInResult | LegalRequest> {
    return (await occasional()).completeOAuth(this.port, accessToken, acceptedTerms);
  }

  async acceptTerms(termsVersion: string): Promise<unknown> {
    this.syncAuth();
    return (await occasional()).acceptTerms(this.port, termsVersion);
  }
}

/** The UI layer's one backend client. */
export const apiClient = new ApiClient();
