import { isOn, Setting, type SettingsMap } from './app';
import { call } from './ipc';

export type ToolCount = { uses: number; failed: number };

/** The daily report, exactly as it would be sent; "gpu" is left out until the card is known. */
export type UsageReport = {
  install: string;
  version: string;
  os: string;
  channel: string;
  gpu?: { vendor: string; vramGb?: number };
  tools: Record<string, ToolCount>;
};

export type UsageOverview = {
  enabled: boolean;
  sends: boolean;
  lastSent: string | null;
  next: UsageReport;
};

export const usageOverview = () => call('usage_overview');
export const usageSet = (enabled: boolean) => call('usage_set', { enabled });
export const usageNoticeSeen = () => call('usage_notice_seen');

/** The one-time notice is due while reports are on and it has not been shown. */
export function usageNoticeDue(settings: SettingsMap): boolean {
  return isOn(settings[Setting.SHARE_USAGE]) && !isOn(settings[Setting.USAGE_NOTICE_SHOWN]);
}

export function usageDescription(enabled: boolean): string {
  return enabled
    ? 'Once a day: how often each tool was used and whether it worked, the app version, Windows or macOS and the graphics card\'s maker and memory, under a random install number. Never your files, what you type or say, or anything that names you.'
    : 'Off: nothing is counted or sent.';
}

const sameLocalDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** What the "What is sent" row says, given the overview and the time now. */
export function usageSentText(overview: Pick<UsageOverview, 'enabled' | 'sends' | 'lastSent'>, now: Date = new Date()): string {
  if (!overview.sends) return 'This build sends no reports; only published builds do.';
  if (!overview.enabled) return 'Nothing, while the switch is off.';
  // A time that does not read as one is taken for none rather than drawn as "Invalid Date".
  const last = overview.lastSent ? new Date(overview.lastSent) : null;
  if (!last || Number.isNaN(last.getTime())) return 'Nothing sent yet. This is the next report, exactly as it would go.';
  const when = sameLocalDay(last, now)
    ? `today at ${last.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}`
    : last.toLocaleDateString(undefined, { day: 'numeric', month: 'long' });
  return `Last sent ${when}. This is the next report, exactly as it would go.`;
}
