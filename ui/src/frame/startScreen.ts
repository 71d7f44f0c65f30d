import { Setting, type SettingsMap } from '../api/app';
import { WELCOME_FLOW_VERSION } from '../screens/welcome/version';

export type Screen = 'welcome' | 'hub' | 'nuke';

/** The first screen: welcome until the current welcome flow has been completed. */
export function startScreen(settings: SettingsMap): Screen {
  const raw = (settings[Setting.SETUP_VERSION] ?? '').trim();
  const version = /^[+-]?\d+$/.test(raw) ? Number(raw) : 0;
  const complete = (settings[Setting.IS_SETUP_COMPLETED] ?? '').trim().toLowerCase() === 'true';
  return !complete || version < WELCOME_FLOW_VERSION ? 'welcome' : 'hub';
}

