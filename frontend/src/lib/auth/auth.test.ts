import { createHash } from 'node:crypto';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { catalog } from '../i18n/locale';
import { useAuthStore } from '../stores/authStore';
import { emailText, passwordText, splitGuestNumber, usernameProblem } from './fields';
import {
  PENDING_CONTINUE_KEY, challengeFor, configureHandoff, handleContinueLink, isHandoffValue, randomHandoffValue,
  readPendingContinue, resetHandoffForTests, startHandoff, storePendingContinue, useHandoffStore,
} from './handoff';
import { destinationAfterSignIn } from './leave';
import { arrivalFrom } from './session';
import { sanitizeTermsHtml } from './terms';

describe('field rules', () => {
  it.each([
    ['', null],
    ['  ', null],
    ['a b', 'spaces'],
    ['a', 'short'],
    ['x'.repeat(33), 'long'],
    ['x'.repeat(32), null],
    ['Åsa.ø9', null],
    ['名前', null],
    ['bob!', 'characters'],
    ['bob_-.', null],
  ])('user name %j → %s', (name, problem) => {
    expect(usernameProblem(name)).toBe(problem);
  });

  it('e-mail and password', () => {
    const t = catalog();
    expect(emailText('', t)).toBe('');
    expect(emailText(' a@b.co ', t)).toBe('');
    expect(emailText('a@b', t)).toBe(t.auth.field.email);
    expect(passwordText('', t)).toBe('');
    expect(passwordText('1234567', t)).toBe(t.auth.field.password);
    expect(passwordText('12345678', t)).toBe('');
  });

  it('guest numbers split off a display name', () => {
    expect(splitGuestNumber('Ann#0042')).toEqual({ name: 'Ann', number: '0042' });
    expect(splitGuestNumber('Ann#42')).toEqual({ name: 'Ann#42', number: null });
  });
});

describe('hand-off values', () => {
  it('verifier and state are 43 base64url characters; the challenge is the SHA-256 of the verifier', async () => {
    const v = randomHandoffValue();
    expect(isHandoffValue(v)).toBe(true);
    expect(randomHandoffValue()).not.toBe(v);
    // checked against Node's own SHA-256 and base64url
    for (const verifier of [v, 'dBjftJeZ4CVP-mJ92IgttK5N9lL5Vdzqlcqd6XoR9F4']) {
      expect(await challengeFor(verifier)).toBe(createHash('sha256').update(verifier).digest('base64url'));
    }
    expect(isHandoffValue('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-c')).toBe(false);
    expect(isHandoffValue('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-c=')).toBe(false);
  });

  it('a pending hand-off lives 15 minutes; an expired or broken one is removed when read', () => {
    const a = randomHandoffValue();
    const b = randomHandoffValue();
    storePendingContinue(a, b, 1_000_000);
    expect(readPendingContinue(1_000_000 + 15 * 60_000)).toEqual({ challenge: a, state: b, at: 1_000_000 });
    expect(readPendingContinue(1_000_000 + 15 * 60_000 + 1)).toBeNull();
    expect(localStorage.getItem(PENDING_CONTINUE_KEY)).toBeNull();
    localStorage.setItem(PENDING_CONTINUE_KEY, JSON.stringify({ challenge: 'short', state: b, at: Date.now() }));
    expect(readPendingContinue()).toBeNull();
    expect(localStorage.getItem(PENDING_CONTINUE_KEY)).toBeNull();
    localStorage.setItem(PENDING_CONTINUE_KEY, '{not json');
    expect(readPendingContinue()).toBeNull();
  });
});

describe('desktop hand-off', () => {
  let opened: string[];
  let redeem: ReturnType<typeof vi.fn<(code: string, verifier: string) => Promise<unknown>>>;
  let home: ReturnType<typeof vi.fn<() => void>>;
  beforeEach(() => {
    localStorage.clear();
    useAuthStore.setState({ token: null });
    resetHandoffForTests();
    opened = [];
    redeem = vi.fn(async (_code: string, _verifier: string): Promise<unknown> => undefined);
    home = vi.fn(() => undefined);
    configureHandoff({ open: (u) => void opened.push(u), redeem, home });
  });

  const stateOf = (url: string) => new URL(url).searchParams.get('state')!;

  it('opens "/continue" with the challenge; the right state redeems with the verifier and goes home', async () => {
    await startHandoff();
    expect(useHandoffStore.getState().phase).toBe('waiting');
    const url = new URL(opened[0]!);
    expect(url.pathname).toBe('/continue');
    const code = randomHandoffValue();
    await handleContinueLink(`tolva://continue/?code=${code}&state=${stateOf(opened[0]!)}`);
    expect(redeem).toHaveBeenCalledTimes(1);
    const [gotCode, verifier] = redeem.mock.calls[0]!;
    expect(gotCode).toBe(code);
    expect(await challengeFor(verifier)).toBe(url.searchParams.get('challenge'));
    expect(useHandoffStore.getState().phase).toBe('idle');
    expect(home).toHaveBeenCalledTimes(1);
  });

  it('another state, no started hand-off, or a refused code fail; malformed or signed-in links are ignored', async () => {
    const code = randomHandoffValue();
    await handleContinueLink(`tolva://continue?code=${code}&state=${randomHandoffValue()}`);
    expect(useHandoffStore.getState().phase).toBe('failed');

    await startHandoff();
    await handleContinueLink(`tolva://continue?code=${code}&state=${randomHandoffValue()}`);
    expect(useHandoffStore.getState().phase).toBe('failed');
    expect(redeem).not.toHaveBeenCalled();

    await startHandoff();
    redeem.mockRejectedValueOnce(new Error('refused'));
    await handleContinueLink(`tolva://continue?code=${code}&state=${stateOf(opened[1]!)}`);
    expect(useHandoffStore.getState().phase).toBe('failed');
    expect(home).not.toHaveBeenCalled();

    await startHandoff();
    await handleContinueLink(`tolva://continue?code=short&state=${stateOf(opened[2]!)}`);
    useAuthStore.setState({ token: 'tok' });
    await handleContinueLink(`tolva://continue?code=${code}&state=${stateOf(opened[2]!)}`);
    expect(useHandoffStore.getState().phase).toBe('waiting');
    expect(redeem).toHaveBeenCalledTimes(1);
  });
});

describe('after sign-in', () => {
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  it('goes to the invite, a pending hand-off, a remembered bot approval, or home', () => {
    sessionStorage.setItem('pendingQuorl', 'q1');
    localStorage.setItem('pendingInvite', 'abc');
    expect(destinationAfterSignIn()).toBe('/invite');
    localStorage.removeItem('pendingInvite');
    storePendingContinue(randomHandoffValue(), randomHandoffValue());
    expect(destinationAfterSignIn()).toBe('/continue');
    localStorage.clear();
    expect(destinationAfterSignIn()).toBe('/quorl/q1');
    expect(destinationAfterSignIn()).toBe('/');
  });
});

describe('arrival record', () => {
  it.each([
    ['https://app.test/?ref=News.Example.com/x', '', { referrerHost: 'news.example.com' }],
    ['https://app.test/', 'https://www.tolva.app/page', {}],
    ['https://app.test/', 'https://search.test/?q=1', { referrerHost: 'search.test' }],
    ['https://app.test/?ref=%%%', '', {}],
    ['https://app.test/?utm_source=%20x%20&utm_medium=&utm_campaign=' + 'c'.repeat(90), '', { utmSource: 'x', utmCampaign: 'c'.repeat(80) }],
    ['https://app.test/?lp=spring-1', '', { landing: 'spring-1' }],
    ['https://app.test/?lp=Spring', '', {}],
  ])('%s (referrer %j)', (href, referrer, want) => {
    expect(arrivalFrom(href, referrer, 'tolva.app')).toEqual(want);
  });
});

describe('terms markup', () => {
  it('keeps text and safe links; drops what runs, submits, frames or restyles', () => {
    (window as unknown as { __ran?: number }).__ran = 0;
    const out = sanitizeTermsHtml(
      '<h1 style="color:red">Terms</h1><p onclick="__ran++">Be nice. <a href="https://tolva.app/privacy">Privacy</a> ' +
        '<a href="javascript:__ran++">click</a></p><img src="x" onerror="__ran++"><script>__ran++</script>' +
        '<form action="https://evil.test"><input name="p"><button>go</button></form><iframe src="https://evil.test"></iframe>' +
        '<style>body{display:none}</style><svg><script>__ran++</script></svg>',
    );
    const box = document.createElement('div');
    box.innerHTML = out;
    document.body.append(box);
    expect(box.querySelector('h1')?.textContent).toBe('Terms');
    expect(box.querySelector('[style]')).toBeNull();
    expect(out).not.toMatch(/onclick|onerror|javascript:|<script|<form|<input|<button|<iframe|<style|<svg/i);
    const links = [...box.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://tolva.app/privacy', null]);
    expect(links[0]!.getAttribute('target')).toBe('_blank');
    expect(links[0]!.getAttribute('rel')).toBe('noopener noreferrer');
    expect((window as unknown as { __ran?: number }).__ran).toBe(0);
    box.remove();
  });
});
