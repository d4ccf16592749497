import { describe, expect, it } from 'vitest';
import { cpuText, flagRequest, linkTarget, mailLink, moveTicketCount, nodeStatus, pageRange, presenceSummary, telemetryObject, ticketAttachments } from './model';

describe('operator page model', () => {
  it.each([
    [{ draining: true, overloaded: true, healthy: false, consecutiveMisses: 2 }, 'Draining'],
    [{ draining: false, overloaded: true, healthy: true, consecutiveMisses: 0 }, 'Hot'],
    [{ draining: false, overloaded: false, healthy: true, consecutiveMisses: 0 }, 'Healthy'],
    [{ draining: false, overloaded: false, healthy: false, consecutiveMisses: 3 }, 'Down'],
  ])('node status %o is %s', (n, label) => {
    expect(nodeStatus(n).label).toBe(label);
  });

  it('a down node names its missed probes; CPU is a whole percentage or a dash', () => {
    expect(nodeStatus({ draining: false, overloaded: false, healthy: false, consecutiveMisses: 3 }).tip).toMatch(/^3 /);
    expect([0, 0.314, 1, -1, 'x', null].map(cpuText)).toEqual(['—', '31%', '100%', '—', '—', '—']);
  });

  it('presence sums online, mobile, dnd and invisible and tolerates missing counts', () => {
    expect(presenceSummary({ online: 3, mobile: 1, dnd: 2, invisible: 1, away: 4 }).text).toBe('7 online · 4 away');
    expect(presenceSummary({ online: 'x' as unknown as number }).text).toBe('0 online · 0 away');
  });

  it('a ticket moving status moves one count, never below zero', () => {
    expect(moveTicketCount({ open: 2, closed: 1 }, 'open', 'closed')).toEqual({ open: 1, closed: 2 });
    expect(moveTicketCount({ closed: 1 }, 'open', 'spam')).toEqual({ open: 0, closed: 1, spam: 1 });
    const same = { open: 1 };
    expect(moveTicketCount(same, 'open', 'open')).toBe(same);
  });

  it('a flag toggle asks for the opposite of what is set', () => {
    expect(flagRequest(5, 4)).toEqual({ flag: 4, enabled: false });
    expect(flagRequest(1, 4)).toEqual({ flag: 4, enabled: true });
  });

  it.each([
    ['https://files.test/a.pdf', 'https://files.test/a.pdf'],
    ['http://files.test/a', 'http://files.test/a'],
    ['javascript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['/relative', null],
    [42, null],
  ])('link target of %s is %s', (url, want) => {
    expect(linkTarget(url)).toBe(want);
  });

  it('mail links only for plain addresses, with the subject encoded', () => {
    expect(mailLink('bob@example.test', 'Billing & more')).toBe('mailto:bob@example.test?subject=Re%3A%20Billing%20%26%20more');
    expect(mailLink('bob@example.test?cc=x@y.z', 'x')).toBeNull();
    expect(mailLink('"><script>@x', 'x')).toBeNull();
    expect(mailLink(undefined, 'x')).toBeNull();
  });

  it('telemetry shows only when it is a JSON object', () => {
    expect(telemetryObject('{"a":1}')).toEqual({ a: 1 });
    expect([telemetryObject('[1]'), telemetryObject('nope'), telemetryObject('null'), telemetryObject(5)]).toEqual([null, null, null, null]);
  });

  it('attachments come as a list or as one address with its name; the range reads first–last of total', () => {
    expect(ticketAttachments({ attachments: [{ url: 'https://a/x', fileName: 'x' }, { nope: 1 }] })).toEqual([{ url: 'https://a/x', fileName: 'x' }]);
    expect(ticketAttachments({ attachmentUrl: 'https://a/y', attachmentFileName: 'y' })).toEqual([{ url: 'https://a/y', fileName: 'y' }]);
    expect(ticketAttachments({})).toEqual([]);
    expect([pageRange(1, 50, 120), pageRange(3, 50, 120), pageRange(1, 50, 0)]).toEqual(['1–50 of 120', '101–120 of 120', '0 of 0']);
  });
});
