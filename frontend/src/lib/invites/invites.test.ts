import { describe, expect, it } from 'vitest';
import { AppError } from '../api/errors';
import { formatInviteCode, inviteErrorClass, inviteLink, isCallLinkCode, parseInviteInput, parseInviteLink } from './invites';

describe('invite links and typed codes', () => {
  it.each([
    ['https://tolva.app/invite/Abc123?ref=x', 'Abc123'],
    ['https://www.tolva.app/Abc123/', 'Abc123'],
    ['TOLVA.APP/xyz9#top', 'xyz9'],
    ['https://tolva.app/terms', null],
    ['https://tolva.app/Terms/', null],
    ['https://tolva.app/invite/', null],
    ['https://evil.example/tolva.app/abc', null],
    ['https://tolva.app.evil.example/abc', null],
    ['https://tolva.app/a/b', null],
    ['see https://example.com/?code=Zed42 there', 'Zed42'],
  ])('link %s → %s', (text, code) => {
    expect(parseInviteLink(text)).toBe(code);
  });

  it.each([
    ['  ', null, null],
    ['abc-def', 'abcdef', null],
    ['AB CD 12', 'abcd12', null],
    ['https://tolva.app/invite/Abc123', 'abc123', null],
    ['https://example.com/abc', null, 'servers.add.notAnInvite'],
    ['example.com/abc', null, 'servers.add.notAnInvite'],
    ['hello, world!', null, 'servers.add.notACode'],
    ['abc', null, 'servers.add.notACode'],
    ['abcdefghijklm', null, 'servers.add.notACode'],
    ['abcdefghijkl', 'abcdefghijkl', null],
  ])('typed %j', (typed, code, problem) => {
    expect(parseInviteInput(typed)).toEqual({ code, problem });
  });

  it('formats, links, call codes and error classes', () => {
    expect(formatInviteCode('abc123')).toBe('abc 123');
    expect(formatInviteCode('abcd1234')).toBe('abcd1234');
    expect(inviteLink('abc123')).toBe('https://tolva.app/abc123');
    expect([isCallLinkCode('abcdefghi'), isCallLinkCode('abcdefgh1'), isCallLinkCode('abcdefghij')]).toEqual([true, false, false]);
    const err = (kind: AppError['kind']) => new AppError({ kind, message: 'x', detail: null, traceId: null, status: 0 });
    expect(['notFound', 'rule', 'notAllowed', 'offline', 'unknown'].map((k) => inviteErrorClass(err(k as AppError['kind'])))).toEqual([
      'invalid', 'invalid', 'invalid', 'unreachable', 'unreachable',
    ]);
    expect(inviteErrorClass(new TypeError('Failed to fetch'))).toBe('unreachable');
  });
});
