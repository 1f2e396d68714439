// @vitest-environment node
// The build settings are read in Node at build time, not in the page.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { applyOverrides, readBuildSettings, type BuildSettings } from './build-settings';

const fromFile = JSON.parse(
  readFileSync(new URL('../../config/settings.json', import.meta.url), 'utf8'),
) as BuildSettings;

describe('the build overrides', () => {
  // [PENDULA_API_BASE, PENDULA_DESKTOP_LOGIN_URL, API base built in, desktop-login page built in]
  const cases: [string | undefined, string | undefined, string, string][] = [
    [undefined, undefined, fromFile.defaultApiBase, fromFile.desktopLoginUrl],
    ['   ', '', fromFile.defaultApiBase, fromFile.desktopLoginUrl],
    // the default base named again is no move to another backend
    [fromFile.defaultApiBase, undefined, fromFile.defaultApiBase, fromFile.desktopLoginUrl],
    ['http://127.0.0.1:47615/api/v1', undefined, 'http://127.0.0.1:47615/api/v1', 'http://127.0.0.1:47615/auth/desktop-login'],
    ['  http://localhost:8080/api/v1/  ', undefined, 'http://localhost:8080/api/v1/', 'http://localhost:8080/auth/desktop-login'],
    ['https://staging.example.test/tenant/a/api/v1?x=1#y', undefined, 'https://staging.example.test/tenant/a/api/v1?x=1#y', 'https://staging.example.test/auth/desktop-login'],
    ['HTTPS://User:secret@API.Example.TEST:443/api/v1', undefined, 'HTTPS://User:secret@API.Example.TEST:443/api/v1', 'https://api.example.test/auth/desktop-login'],
    ['http://[::1]:9000/api/v1', undefined, 'http://[::1]:9000/api/v1', 'http://[::1]:9000/auth/desktop-login'],
    ['http://127.0.0.1:80/api/v1', undefined, 'http://127.0.0.1:80/api/v1', 'http://127.0.0.1/auth/desktop-login'],
    // an explicit page wins, with or without a moved base
    ['http://127.0.0.1:47615/api/v1', ' https://login.example.test/desktop ', 'http://127.0.0.1:47615/api/v1', 'https://login.example.test/desktop'],
    [undefined, 'http://127.0.0.1:5000/auth/desktop-login', fromFile.defaultApiBase, 'http://127.0.0.1:5000/auth/desktop-login'],
  ];
  it.each(cases)('API base %j, desktop login %j', (apiBase, desktopLogin, wantBase, wantLogin) => {
    const env = { PENDULA_API_BASE: apiBase, PENDULA_DESKTOP_LOGIN_URL: desktopLogin };
    const settings = readBuildSettings(env);
    expect(settings.defaultApiBase).toBe(wantBase);
    expect(settings.desktopLoginUrl).toBe(wantLogin);
    // nothing else moves
    expect({ ...settings, defaultApiBase: '', desktopLoginUrl: '' }).toEqual({
      ...fromFile,
      defaultApiBase: '',
      desktopLoginUrl: '',
    });
  });

  it.each(['127.0.0.1:47615/api/v1', 'not a url', 'file:///tmp/api', 'pendula://auth/api/v1'])(
    'refuses the API base %j rather than building a page that cannot open',
    (apiBase) => {
      expect(() => applyOverrides(fromFile, { PENDULA_API_BASE: apiBase })).toThrow(/PENDULA_API_BASE/);
    },
  );

  it('leaves the file itself untouched', () => {
    const copy = structuredClone(fromFile);
    applyOverrides(copy, { PENDULA_API_BASE: 'http://127.0.0.1:1/api/v1' });
    expect(copy).toEqual(fromFile);
  });
});
