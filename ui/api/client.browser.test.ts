import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  closedPortUrl,
  importIntoPage,
  launchChromium,
  startBackend,
  startUiServer,
  type BackendHandle,
  type BrowserHandle,
  type UiServerHandle,
} from '../test-support';

let backend: BackendHandle;
let ui: UiServerHandle;
let chrome: BrowserHandle;

beforeAll(async () => {
  backend = await startBackend();
  // the build setting points the page's default API base at the reference backend
  ui = await startUiServer({ PENDULA_API_BASE: backend.baseUrl });
  chrome = await launchChromium();
});
afterAll(async () => {
  await chrome?.close();
  await ui?.close();
  await backend?.stop();
});

describe('the backend client in Chromium, across origins', () => {
  it('signs in, reads projects, runs a timer and survives a gateway page, with CORS and local storage', async () => {
    await backend.clearFaults();
    await backend.addFault({ count: 1, path: '/time/stop', action: 'non_json' });
    const context = await chrome.newContext();
    const page = await context.newPage();
    const warnings: string[] = [];
    page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text());
    });
    await page.goto(ui.blankPage);
    await importIntoPage(page, '/ui/api/client.ts', 'api');
    const outcome = await page.evaluate(
      async ({ email, password }) => {
        type Api = Record<string, (...a: unknown[]) => Promise<unknown>> & { getServerUrl(): string };
        const { apiClient } = (window as unknown as { __modules: { api: { apiClient: Api } } }).__modules.api;
        const base = apiClient.getServerUrl();
        const before = await apiClient.fetchProjects!();
        const signIn = (await apiClient.login!(email, password)) as {
          token: string;
          activeOrganization: { id: string };
        };
        localStorage.setItem('auth_token', signIn.token);
        localStorage.setItem('auth_org', JSON.stringify(signIn.activeOrganization));
        const projects = (await apiClient.fetchProjects!()) as Array<{ id: string }>;
        const started = (await apiClient.startTimer!('prj_website', 'tsk_landing', 'In the browser')) as {
          data: { id: string };
        };
        const active = (await apiClient.getActiveTimer!()) as { id: string } | null;
        const stoppedOnGateway = await apiClient.stopTimer!('In the browser', started.data.id);
        const stopped = (await apiClient.stopTimer!('In the browser', started.data.id)) as {
          success: boolean;
        };
        return {
          base,
          before,
          projects: projects.map((p) => p.id),
          activeId: active?.id,
          startedId: started.data.id,
          stoppedOnGateway,
          stopped: stopped.success,
        };
      },
      { email: backend.account.email, password: backend.account.password },
    );
    await context.close();
    expect(outcome.base).toBe(backend.baseUrl);
    expect(outcome.before).toEqual([]);
    expect(outcome.projects).toEqual(['prj_website', 'prj_legal', 'prj_internal']);
    expect(outcome.activeId).toBe(outcome.startedId);
    // The gateway page is not the backend speaking: the entry still runs there, and the stop says so.
    expect(outcome.stoppedOnGateway).toEqual({ success: false, offline: true });
    expect(outcome.stopped).toBe(true);
    expect(warnings.filter((w) => w.startsWith('[Offline Mode] Timer stopped locally:'))).toHaveLength(1);
  });

  it('a stored local override is dropped and a request that cannot be made reads as offline', async () => {
    const nowhere = await closedPortUrl();
    const context = await chrome.newContext();
    const page = await context.newPage();
    await page.goto(ui.blankPage);
    await page.evaluate(() => localStorage.setItem('api_server_url', 'http://LOCALHOST:1/api/v1'));
    await importIntoPage(page, '/ui/api/client.ts', 'api');
    const outcome = await page.evaluate(async (unreachable) => {
      type Api = Record<string, (...a: unknown[]) => Promise<unknown>> & {
        getServerUrl(): string;
        setServerUrl(u: string): void;
      };
      const { apiClient } = (window as unknown as { __modules: { api: { apiClient: Api } } }).__modules.api;
      const afterLoad = { base: apiClient.getServerUrl(), stored: localStorage.getItem('api_server_url') };
      // set without a check and used by the next request, whose header step then drops it again
      apiClient.setServerUrl(unreachable);
      const offline = await apiClient.startTimer!(undefined, undefined, 'x');
      return { afterLoad, offline, baseAfter: apiClient.getServerUrl() };
    }, nowhere);
    await context.close();
    expect(outcome.afterLoad).toEqual({ base: backend.baseUrl, stored: null });
    expect(outcome.offline).toEqual({ success: false, offline: true });
    expect(outcome.baseAfter).toBe(backend.baseUrl);
  });
});
