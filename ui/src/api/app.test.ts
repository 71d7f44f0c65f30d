import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

describe('api/app', () => {
  let fake: FakeHost;
  beforeEach(() => {
    vi.resetModules();
    fake = installFakeHost();
  });
  afterEach(removeFakeHost);

  it('every setting key is its own name', async () => {
    const { Setting } = await import('./app');
    for (const [k, v] of Object.entries(Setting)) expect(v).toBe(k);
    expect(Object.keys(Setting)).toHaveLength(10);
  });

  it('wrappers send the command and its arguments', async () => {
    const app = await import('./app');
    for (const c of ['app_info', 'settings_all', 'settings_set', 'app_erase_everything', 'app_quit', 'app_quit_check', 'app_eula', 'app_notices'])
      fake.answers.set(c, () => null);
    await app.appInfo();
    await app.settingsAll();
    await app.settingsSet('APP_THEME', 'Dark');
    await app.eraseEverything();
    await app.quit();
    await app.quitCheck();
    await app.appEula();
    await app.appNotices();
    expect(fake.calls).toEqual([
      { command: 'app_info', args: {} },
      { command: 'settings_all', args: {} },
      { command: 'settings_set', args: { name: 'APP_THEME', value: 'Dark' } },
      { command: 'app_erase_everything', args: {} },
      { command: 'app_quit', args: {} },
      { command: 'app_quit_check', args: {} },
      { command: 'app_eula', args: {} },
      { command: 'app_notices', args: {} },
    ]);
  });

  it('openUrl and openPath go through the opener', async () => {
    const app = await import('./app');
    await app.openUrl('https://example.org/');
    await app.openPath('/home/user/videos');
    expect(fake.calls).toEqual([
      { command: 'open_url', args: 'https://example.org/' },
      { command: 'open_path', args: '/home/user/videos' },
    ]);
  });

  it.each([
    ['true', true],
    [' TRUE ', true],
    ['True', true],
    ['false', false],
    ['yes', false],
    [undefined, false],
  ])('isOn(%s) is %s', async (v, on) => {
    const { isOn } = await import('./app');
    expect(isOn(v)).toBe(on);
  });
});
