import { call } from './ipc';

export interface BuildInfo {
  version: string;
  commit: string;
  time: string | null;
}

export interface AppInfo {
  build: BuildInfo;
  label: string;
  home: string;
}

export type SettingsMap = Record<string, string>;

/** The setting keys the page names; each value is the key itself. */
export const Setting = {
  IS_EULA_ACCEPTED: 'IS_EULA_ACCEPTED',
  IS_SETUP_COMPLETED: 'IS_SETUP_COMPLETED',
  SETUP_VERSION: 'SETUP_VERSION',
  USAGE_PREFERENCES: 'USAGE_PREFERENCES',
  APP_THEME: 'APP_THEME',
  IS_ADVANCED_MODE: 'IS_ADVANCED_MODE',
  LAST_ACTIVE_SCREEN: 'LAST_ACTIVE_SCREEN',
  UPDATE_CHANNEL: 'UPDATE_CHANNEL',
  SHARE_USAGE: 'SHARE_USAGE',
  USAGE_NOTICE_SHOWN: 'USAGE_NOTICE_SHOWN',
} as const;
export type Setting = (typeof Setting)[keyof typeof Setting];

/** A yes-or-no setting is on when its value, trimmed, is "true" in any letter case. */
export function isOn(value: string | undefined | null): boolean {
  return (value ?? '').trim().toLowerCase() === 'true';
}

export const appInfo = () => call('app_info');
export const settingsAll = () => call('settings_all');
export const settingsSet = (name: string, value: string) => call('settings_set', { name, value });
export const eraseEverything = () => call('app_erase_everything');
export const quit = () => call('app_quit');
export const quitCheck = () => call('app_quit_check');
export const appEula = () => call('app_eula');
export const appNotices = () => call('app_notices');

/** Opens a web address in the default browser. */
export async function openUrl(url: string): Promise<void> {
  const { opener } = await import('./opener');
  await opener().openUrl(url);
}

/** Opens a file with its default program, or a folder in the file manager. */
export async function openPath(path: string): Promise<void> {
  const { opener } = await import('./opener');
  await opener().openPath(path);
}
