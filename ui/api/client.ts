import { defaultApiBase as settingsApiBase } from '../config';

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
  constructor(message: string, status?: number, offline = false) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.offline = offline;
  }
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

export interface ManualTimeEntry {
  projectId?: string | undefined;
  taskId?: string | undefined;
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

function errorText(reply: ApiReply, fixed: string): string {
  return nonEmptyText(reply.message) ?? nonEmptyText(reply.error) ?? fixed;
}

function asReply(value: unknown): ApiReply {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as ApiReply) : {};
}

/** Strict read: a body that is not JSON fails with the parser's error. */
async function readJson(response: Response): Promise<unknown> {
  return JSON.parse(await response.text());
}

/** Lenient read: a body that is not JSON (or cannot be read) counts as an empty object. */
async function readJsonLeniently(response: Response): Promise<ApiReply> {
  try {
    return asReply(JSON.parse(await response.text()));
  } catch {
    return {};
  }
}

export class ApiClient {
  token: string | null = null;
  orgId = '';
  apiBase: string;

  private readonly store: KeyValueStore;
  private readonly fetchFn: FetchFn;
  private readonly defaultApiBase: string;
  private readonly logger: Pick<Console, 'warn'>;

  constructor(options: ApiClientOptions = {}) {
    this.store = options.store ?? defaultStore();
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.defaultApiBase = options.defaultApiBase ?? settingsApiBase;
    this.logger = options.logger ?? console;
    this.apiBase = this.defaultApiBase;
    this.syncAuth();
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

  /** An authenticated request: URL from the base as it is now, then headers (which sync). */
  private send(method: 'GET' | 'POST', path: string, body?: Record<string, unknown>): Promise<Response> {
    const url = this.apiBase + path;
    const init: RequestInit = { method, headers: this.getHeaders() };
    if (body !== undefined) init.body = JSON.stringify(withoutAbsent(body));
    return this.fetchFn(url, init);
  }

  /** A sign-in request: no sync, Content-Type only. */
  private sendSignIn(path: string, body: Record<string, unknown>): Promise<Response> {
    return this.fetchFn(this.apiBase + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(withoutAbsent(body)),
    });
  }

  async getActiveTimer(): Promise<unknown> {
    try {
      const response = await this.send('GET', '/time/active');
      const reply = asReply(await readJson(response));
      if (!response.ok) return null;
      return reply.data ?? null;
    } catch {
      return null;
    }
  }

  async fetchProjects(): Promise<unknown[]> {
    try {
      const response = await this.send('GET', '/projects');
      const reply = asReply(await readJson(response));
      if (!response.ok) return [];
      return Array.isArray(reply.data) ? reply.data : [];
    } catch {
      return [];
    }
  }

  async fetchRecentEntries(): Promise<unknown[]> {
    try {
      const response = await this.send('GET', '/time/entries?limit=10');
      const reply = asReply(await readJson(response));
      if (!response.ok) return [];
      const data = reply.data as { entries?: unknown } | null | undefined;
      return data && Array.isArray(data.entries) ? data.entries : [];
    } catch {
      return [];
    }
  }

  async startTimer(
    projectId: string | undefined | null,
    taskId: string | undefined | null,
    notes: string,
  ): Promise<ApiReply | OfflineResult> {
    let response: Response;
    try {
      response = await this.send('POST', '/time/start', { projectId, taskId, notes });
    } catch {
      return { success: false, offline: true };
    }
    const reply = await readJsonLeniently(response);
    if (!response.ok || reply.success === false) {
      throw new ApiError(
        errorText(reply, `Failed to start timer (${response.status})`),
        response.status,
        false,
      );
    }
    return reply;
  }

  async stopTimer(notes: string, timeEntryId?: string | null): Promise<ApiReply | OfflineResult> {
    try {
      const response = await this.send('POST', '/time/stop', { notes, timeEntryId });
      return asReply(await readJson(response));
    } catch (error) {
      this.logger.warn('[Offline Mode] Timer stopped locally:', error);
      return { success: true, offline: true };
    }
  }

  async logManualTime(entry: ManualTimeEntry): Promise<ApiReply> {
    const response = await this.send('POST', '/time/manual', {
      projectId: entry.projectId,
      taskId: entry.taskId,
      startTime: entry.startTime,
      endTime: entry.endTime,
      notes: entry.notes,
      isBillable: entry.isBillable,
    });
    const reply = asReply(await readJson(response));
    if (!response.ok || reply.success !== true) {
      throw new ApiError(errorText(reply, 'Failed to submit manual/offline time entry'), response.status);
    }
    return reply;
  }

  async sendHeartbeat(timeEntryId: string): Promise<ApiReply> {
    try {
      const response = await this.send('POST', '/time/heartbeat', { timeEntryId });
      return asReply(await readJson(response));
    } catch {
      return { success: false };
    }
  }

  async logScreenshot(
    timeEntryId: string,
    storagePath: string,
    activityScore: number,
    mouseEvents: number,
    keyboardEvents: number,
    isBlurred: boolean,
  ): Promise<ApiReply> {
    try {
      const response = await this.send('POST', '/screenshots', {
        timeEntryId,
        storagePath,
        activityScore,
        mouseEvents,
        keyboardEvents,
        isBlurred,
      });
      return asReply(await readJson(response));
    } catch (error) {
      this.logger.warn('[Offline Mode] Screenshot saved locally:', error);
      throw error;
    }
  }

  async logActivities(timeEntryId: string, activities: ActivityRecord[]): Promise<ApiReply> {
    try {
      const response = await this.send('POST', '/activities', { timeEntryId, activities });
      return asReply(await readJson(response));
    } catch (error) {
      this.logger.warn('[Offline Mode] Activities logged locally:', error);
      throw error;
    }
  }

  async login(email: string, password: string): Promise<SignInResult> {
    const response = await this.sendSignIn('/auth/login', { email, password });
    const reply = asReply(await readJson(response));
    if (!response.ok || reply.success !== true) {
      throw new ApiError(errorText(reply, 'Authentication failed'), response.status);
    }
    return reply.data as SignInResult;
  }

  async completeOAuth(accessToken: string, acceptedTerms?: boolean): Promise<SignInResult | LegalRequest> {
    const response = await this.sendSignIn('/auth/oauth', { accessToken, acceptedTerms });
    const reply = asReply(await readJson(response));
    const details = reply.details;
    if (response.status === 400 && details && typeof details === 'object' && details.needsTerms === true) {
      return { needsTerms: true, email: details.email, fullName: details.fullName };
    }
    if (!response.ok || reply.success !== true) {
      throw new ApiError(errorText(reply, 'Google sign-in failed'), response.status);
    }
    return reply.data as SignInResult;
  }

  async acceptTerms(termsVersion: string): Promise<unknown> {
    this.syncAuth();
    const response = await this.send('POST', '/auth/accept-terms', { termsVersion });
    const reply = await readJsonLeniently(response);
    if (!response.ok || reply.success !== true) {
      throw new ApiError(errorText(reply, 'Could not save legal acceptance'), response.status);
    }
    return reply.data;
  }
}

/** The UI layer's one backend client. */
export const apiClient = new ApiClient();
