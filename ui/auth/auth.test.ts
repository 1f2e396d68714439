import { describe, expect, it } from 'vitest';
import { isSignInCallbackLink, parseSignInCallback, pickCallbackLink } from './callback';
import { startCallbackIntake } from './intake';
import { currentLegalVersion, requiresLegalAcceptance } from './legal';
import { desktopLoginUrl, isGoogleSignInEnabled } from './settings';

describe('parseSignInCallback', () => {
  it.each([
    ['token in the fragment', 'pendula://auth/callback#access_token=abc', { accessToken: 'abc' }],
    ['scheme in capitals', 'PENDULA://auth/callback#access_token=abc', { accessToken: 'abc' }],
    ['scheme in mixed case', 'PenDuLa://auth/callback#access_token=abc', { accessToken: 'abc' }],
    ['token in the query', 'pendula://auth/callback?access_token=q1', { accessToken: 'q1' }],
    [
      'fragment before query',
      'pendula://auth/callback?access_token=q1#access_token=f1',
      { accessToken: 'f1' },
    ],
    ['id_token only', 'pendula://auth/callback#id_token=idt', { accessToken: 'idt' }],
    [
      'access_token before id_token',
      'pendula://auth/callback#id_token=idt&access_token=at',
      { accessToken: 'at' },
    ],
    [
      'query access_token before fragment id_token',
      'pendula://auth/callback?access_token=q#id_token=f',
      { accessToken: 'q' },
    ],
    [
      'empty fragment value counts as absent',
      'pendula://auth/callback?access_token=q#access_token=',
      { accessToken: 'q' },
    ],
    ['form decoding of "+"', 'pendula://auth/callback#access_token=a+b', { accessToken: 'a b' }],
    ['twice percent-encoded', 'pendula://auth/callback#access_token=a%252Fb%253D', { accessToken: 'a/b=' }],
    [
      'lone percent after the first decoding',
      'pendula://auth/callback#access_token=50%25off',
      { accessToken: '50%off' },
    ],
    [
      'description before error',
      'pendula://auth/callback#error=access_denied&error_description=User+cancelled',
      { error: 'User cancelled' },
    ],
    [
      'query description before fragment error',
      'pendula://auth/callback?error_description=D#error=E',
      { error: 'D' },
    ],
    ['error only', 'pendula://auth/callback?error=access_denied', { error: 'access_denied' }],
    [
      'token and error together',
      'pendula://auth/callback#access_token=t&error=e',
      { accessToken: 't', error: 'e' },
    ],
    ['neither', 'pendula://auth/callback', {}],
    ['a page address', 'http://127.0.0.1:5173/auth/callback#access_token=page', { accessToken: 'page' }],
    ['not a URL', 'not a link at all', { error: 'Invalid sign-in link.' }],
    ['empty text', '', { error: 'Invalid sign-in link.' }],
  ])('%s', (_name, link, expected) => {
    expect(parseSignInCallback(link)).toEqual(expected);
  });
});

describe('requiresLegalAcceptance', () => {
  const both = { termsAcceptedAt: '2026-02-01T00:00:00.000Z', privacyAcceptedAt: '2026-02-01T00:00:00.000Z' };
  it.each([
    ['no user', null, true],
    ['undefined user', undefined, true],
    ['both timestamps and the current version', { ...both, termsVersion: '2026.8' }, false],
    ['an older version', { ...both, termsVersion: '2025.12' }, true],
    ['a version with blanks', { ...both, termsVersion: ' 2026.8' }, true],
    ['no version', { ...both }, true],
    ['no privacy timestamp', { termsAcceptedAt: both.termsAcceptedAt, termsVersion: '2026.8' }, true],
    ['empty terms timestamp', { ...both, termsAcceptedAt: '', termsVersion: '2026.8' }, true],
    ['null privacy timestamp', { ...both, privacyAcceptedAt: null, termsVersion: '2026.8' }, true],
    ['empty record', {}, true],
  ])('%s → %s', (_name, user, expected) => {
    expect(requiresLegalAcceptance(user)).toBe(expected);
  });

  it('names the version the texts show', () => {
    expect(currentLegalVersion).toBe('2026.8');
  });
});

describe('build-setting helpers', () => {
  it.each([
    ['1', false],
    [' 1 ', false],
    ['\t1\n', false],
    ['', true],
    [undefined, true],
    ['0', true],
    ['true', true],
    ['11', true],
  ])('DISABLE_GOOGLE_AUTH %j → Google shown: %s', (value, shown) => {
    expect(isGoogleSignInEnabled(value ?? '')).toBe(shown);
  });

  it.each([
    ['https://pendula.app/auth/desktop-login/', 'https://pendula.app/auth/desktop-login'],
    ['  https://x.test/auth/desktop-login  ', 'https://x.test/auth/desktop-login'],
    ['https://x.test/auth/desktop-login//', 'https://x.test/auth/desktop-login/'],
    ['   ', 'https://pendula.app/auth/desktop-login'],
  ])('desktop login %j → %s', (setting, expected) => {
    expect(desktopLoginUrl(setting)).toBe(expected);
  });
});

describe('callback-link intake', () => {
  it('takes the first callback link of a list and reports each link it passes over', () => {
    const passed: string[] = [];
    const note = (link: string) => passed.push(link);
    expect(pickCallbackLink(['pendula://open', 'PENDULA://auth/callback#access_token=x'], note)).toBe(
      'PENDULA://auth/callback#access_token=x',
    );
    expect(pickCallbackLink(['pendula://open', 'pendula://settings'], note)).toBeNull();
    expect(pickCallbackLink('pendula://auth/callback#access_token=x', note)).toBeNull();
    expect(pickCallbackLink([42, null, 'pendula://auth/callback?a=1'], note)).toBe(
      'pendula://auth/callback?a=1',
    );
    expect(passed).toEqual(['pendula://open', 'pendula://open', 'pendula://settings']);
  });

  it.each([
    ['pendula://auth/callback#access_token=x', true],
    ['PENDULA://auth/callback?access_token=x', true],
    ['pendula://auth/callback', true],
    ['pendula://AUTH/callback#access_token=x', false],
    ['pendula://auth/CALLBACK#access_token=x', false],
    ['https://evil.example/auth/callback#access_token=x', false],
    ['pendula-ui://main/auth/callback#access_token=x', false],
    ['pendula://evil.example/auth/callback#access_token=x', false],
    ['pendula://auth/callback/#access_token=x', false],
    ['pendula://auth:8080/callback#access_token=x', false],
    ['pendula://user:pw@auth/callback#access_token=x', false],
    ['pendula:/auth/callback#access_token=x', false],
    ['pendula:auth/callback', false],
    ['/auth/callback#access_token=x', false],
    ['', false],
  ])('%s is a callback link: %s', (link, expected) => {
    expect(isSignInCallbackLink(link)).toBe(expected);
  });

  it('delivers startup and later links, each link once even when both channels carry it', async () => {
    const handlers: Record<string, (links: unknown) => void> = {};
    const unlistened: string[] = [];
    const delivered: string[] = [];
    const logged: string[] = [];
    const intake = startCallbackIntake(
      {
        getStartupLinks: async () => ['pendula://auth/callback#access_token=first'],
        onOpenUrl: async (h) => {
          handlers.deep = h;
          return () => unlistened.push('deep');
        },
        onOAuthCallback: async (h) => {
          handlers.event = h;
          return () => unlistened.push('event');
        },
      },
      (link) => delivered.push(link),
      { info: (line: string) => logged.push(line) },
    );
    await intake.ready;
    const second = 'pendula://auth/callback#access_token=second';
    handlers.event?.([second]);
    handlers.deep?.([second]); // the same link through the other channel
    handlers.deep?.(['pendula://somewhere-else']);
    handlers.event?.(['https://evil.example/auth/callback?code=c#access_token=secret']);
    handlers.event?.({ not: 'a list' });
    handlers.deep?.(['pendula://x', 'Pendula://auth/callback#access_token=third']);
    expect(delivered).toEqual([
      'pendula://auth/callback#access_token=first',
      second,
      'Pendula://auth/callback#access_token=third',
    ]);
    expect(logged).toEqual(
      ['"pendula://somewhere-else"', '"https://evil.example/auth/callback"', '"pendula://x"'].map(
        (link) => `[Sign-in] Ignored a link that is not this program's sign-in callback: ${link}`,
      ),
    );
    intake.stop();
    expect(unlistened.sort()).toEqual(['deep', 'event']);
    handlers.event?.(['pendula://auth/callback#access_token=late']);
    expect(delivered).toHaveLength(3);
  });

  it('skips sources that cannot be set up', async () => {
    const delivered: string[] = [];
    const intake = startCallbackIntake(
      {
        getStartupLinks: () => Promise.reject(new Error('no shell')),
        onOpenUrl: () => Promise.reject(new Error('no shell')),
        onOAuthCallback: async (h) => {
          h(['pendula://auth/callback#access_token=ok']);
          return () => undefined;
        },
      },
      (link) => delivered.push(link),
    );
    await expect(intake.ready).resolves.toBeUndefined();
    expect(delivered).toEqual(['pendula://auth/callback#access_token=ok']);
  });
});
