// Canned answers for the page opened in a plain browser during development.
import { INSIDE, mock } from './ipc';

const DEFAULTS: Record<string, string> = {
  APP_THEME: 'Light',
  IS_ADVANCED_MODE: 'false',
  IS_EULA_ACCEPTED: 'false',
  IS_PRIVATE_MODE: 'false',
  IS_SETUP_COMPLETED: 'false',
  LAST_ACTIVE_SCREEN: '',
  MAX_PINNED_MESSAGES: '10',
  SETUP_VERSION: '0',
  SHARE_USAGE: 'true',
  TOKEN_HISTORY_LIMIT: '128000',
  UPDATE_CHANNEL: 'stable',
  USAGE_NOTICE_SHOWN: 'false',
  USAGE_PREFERENCES: '',
};

export function installMocks(): void {
  if (INSIDE) return;
  const settings: Record<string, string> = { ...DEFAULTS };
  // Development aids: ?setup=done starts on the hub, ?theme=Dark picks a theme, ?load=0.6 spins the mark.
  const query = new URLSearchParams(window.location.search);
  if (query.get('setup') === 'done') {
    settings.IS_SETUP_COMPLETED = 'true';
    settings.SETUP_VERSION = '1';
  }
  const theme = query.get('theme');
  if (theme) settings.APP_THEME = theme;
  const load = Number(query.get('load') ?? '0');

  mock('settings_all', () => ({ ...settings }));
  mock('settings_set', (args) => {
    settings[String(args.name)] = String(args.value);
    return null;
  });
  mock('app_info', () => ({
    build: { version: '0.5.52', commit: 'local', time: null },
    label: '0.5.52 (local)',
    home: '/home/user/.local/share/Tarn-rs',
  }));
  mock('app_quit_check', () => []);
  mock('app_quit', () => {
    console.info('app_quit');
    return null;
  });
  mock('app_erase_everything', () => {
    for (const k of Object.keys(settings)) delete settings[k];
    Object.assign(settings, DEFAULTS);
    return null;
  });
  mock('app_eula', () => '<!DOCTYPE html><html><body>Licence</body></html>');
  mock('app_notices', () => '<!DOCTYPE html><html><body>Notices</body></html>');
  mock('runtime_gpu_load', () => load);
}
