import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  armBootLoader,
  hideBootLoader,
  noteBootstrapFinished,
  noteConnectionState,
  noteRouteResolved,
  resetBootLoaderForTests,
  showBootLoaderUpdating,
  summaryShowsOutage,
} from './bootLoader';
import { loadStartCatalog, resetLanguageForTests } from '../i18n/locale';

const html = readFileSync(path.resolve(__dirname, '../../../index.html'), 'utf8');
const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));

const loader = () => document.getElementById('boot-loader')!;
const classes = () => [...loader().classList].sort();
const isBootLoaderVisible = () => !loader().classList.contains('boot-loader--hidden');

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })));
  document.body.innerHTML = body;
  localStorage.clear();
  resetLanguageForTests();
  resetBootLoaderForTests();
  for (const m of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('ready', () => {
  it('hides once the first route and the bootstrap are both done, and marks the start once', () => {
    const mark = vi.fn();
    armBootLoader(mark);
    noteRouteResolved('/channels/abc');
    expect(isBootLoaderVisible()).toBe(true);
    noteBootstrapFinished(true);
    expect(classes()).toEqual(['boot-loader--hidden']);
    noteBootstrapFinished(true);
    expect(mark).toHaveBeenCalledTimes(1);
    expect(mark.mock.calls[0]![0]).toBe('ok');
  });

  it('a sign-in route hides at once and cancels the start mark', () => {
    const mark = vi.fn();
    armBootLoader(mark);
    noteRouteResolved('/invite/xyz');
    expect(isBootLoaderVisible()).toBe(false);
    noteRouteResolved('/');
    noteBootstrapFinished(true);
    expect(mark).not.toHaveBeenCalled();
  });

  it('a failed bootstrap marks a failed start with the error text', () => {
    const mark = vi.fn();
    armBootLoader(mark);
    noteBootstrapFinished(false, 'Something broke');
    expect(mark).toHaveBeenCalledWith('fail', expect.any(Number), 'Something broke');
  });

  it.each(['/login', '/register/x', '/forgot-password', '/continue', '/invite'])('%s is a sign-in route', (p) => {
    armBootLoader();
    noteRouteResolved(p);
    expect(isBootLoaderVisible()).toBe(false);
  });

  it('"/loginx" is not a sign-in route', () => {
    armBootLoader();
    noteRouteResolved('/loginx');
    expect(isBootLoaderVisible()).toBe(true);
  });
});

describe('stall, reconnect and update', () => {
  it('stalls 6 s after it was shown, with the catalog texts', async () => {
    localStorage.setItem('language', 'pt-BR');
    await loadStartCatalog(); // as the page's start does
    armBootLoader();
    await vi.advanceTimersByTimeAsync(5_999);
    expect(classes()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(classes()).toEqual(['boot-loader--stalled']);
    expect(document.getElementById('boot-stalled-msg')!.textContent).toBe(
      'Hmm, está demorando mais que o normal. O servidor pode estar inacessível.',
    );
    expect(document.querySelector('.boot-retry')!.textContent).toBe('Recarregar');
  });

  it('a reconnect longer than 2.5 s shows the loader; another state hides what it showed', async () => {
    armBootLoader();
    hideBootLoader();
    noteConnectionState('reconnecting');
    await vi.advanceTimersByTimeAsync(2_499);
    expect(isBootLoaderVisible()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(isBootLoaderVisible()).toBe(true);
    expect(document.querySelector('.boot-label')!.textContent).toBe('Reconnecting…');
    noteConnectionState('connected');
    expect(isBootLoaderVisible()).toBe(false);
    noteConnectionState('reconnecting');
    await vi.advanceTimersByTimeAsync(1_000);
    noteConnectionState('connected');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(isBootLoaderVisible()).toBe(false);
  });

  it('updating locks the loader: nothing hides, relabels or stalls it', async () => {
    armBootLoader();
    showBootLoaderUpdating();
    hideBootLoader();
    noteRouteResolved('/login');
    noteConnectionState('reconnecting');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(isBootLoaderVisible()).toBe(true);
    expect(classes()).toEqual([]);
    expect(document.querySelector('.boot-label')!.textContent).toBe('Updating Tolva…');
  });

  it('only downtime or degraded counts as an outage', () => {
    expect(summaryShowsOutage({ data: { attributes: { aggregate_state: 'downtime' } } })).toBe(true);
    expect(summaryShowsOutage({ data: { attributes: { aggregate_state: 'degraded' } } })).toBe(true);
    expect(summaryShowsOutage({ data: { attributes: { aggregate_state: 'operational' } } })).toBe(false);
    expect(summaryShowsOutage(null)).toBe(false);
    expect(summaryShowsOutage({ attributes: { data: { aggregate_state: 'downtime' } } })).toBe(false);
  });
});
