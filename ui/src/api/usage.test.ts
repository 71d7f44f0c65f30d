import { describe, expect, it } from 'vitest';
import { usageNoticeDue, usageSentText } from './usage';

describe('usageNoticeDue', () => {
  it.each<[string, Record<string, string>, boolean]>([
    ['reports on, notice never shown', { SHARE_USAGE: 'true', USAGE_NOTICE_SHOWN: 'false' }, true],
    ['reports on in capitals with blanks, notice setting missing', { SHARE_USAGE: '  TRUE ' }, true],
    ['reports off', { SHARE_USAGE: 'false', USAGE_NOTICE_SHOWN: 'false' }, false],
    ['reports setting missing', {}, false],
    ['notice shown, in capitals with blanks', { SHARE_USAGE: 'true', USAGE_NOTICE_SHOWN: ' True\t' }, false],
    ['notice setting holding something else', { SHARE_USAGE: 'true', USAGE_NOTICE_SHOWN: 'yes' }, true],
  ])('%s: %s', (_name, settings, due) => {
    expect(usageNoticeDue(settings)).toBe(due);
  });
});

describe('usageSentText', () => {
  const now = new Date(2026, 11, 16, 15, 30);
  const morning = new Date(2026, 11, 16, 8, 5);
  const yesterday = new Date(2026, 11, 15, 23, 50);
  const NEXT = '. This is the next report, exactly as it would go.';
  it.each<[string, { enabled: boolean; sends: boolean; lastSent: string | null }, string | RegExp]>([
    ['a build that sends nothing, whatever the switch', { enabled: true, sends: false, lastSent: morning.toISOString() }, 'This build sends no reports; only published builds do.'],
    ['the switch off', { enabled: false, sends: true, lastSent: morning.toISOString() }, 'Nothing, while the switch is off.'],
    ['nothing sent yet', { enabled: true, sends: true, lastSent: null }, 'Nothing sent yet. This is the next report, exactly as it would go.'],
    ['a time that does not read as one', { enabled: true, sends: true, lastSent: 'soon' }, 'Nothing sent yet. This is the next report, exactly as it would go.'],
    ['sent this morning', { enabled: true, sends: true, lastSent: morning.toISOString() }, /^Last sent today at 0?8.05( AM)?\. This is the next report/],
    ['sent yesterday', { enabled: true, sends: true, lastSent: yesterday.toISOString() }, `Last sent ${yesterday.toLocaleDateString(undefined, { day: 'numeric', month: 'long' })}${NEXT}`],
  ])('%s', (_name, overview, text) => {
    if (typeof text === 'string') expect(usageSentText(overview, now)).toBe(text);
    else expect(usageSentText(overview, now)).toMatch(text);
  });

  it('a date of another day names the month in full', () => {
    expect(usageSentText({ enabled: true, sends: true, lastSent: new Date(2026, 2, 4, 12).toISOString() }, now)).toMatch(/March/);
  });
});
