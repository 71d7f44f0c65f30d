import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from './test/fakeHost';

const DEFAULTS = {
  APP_THEME: 'Light',
  IS_SETUP_COMPLETED: 'false',
  SETUP_VERSION: '0',
  SHARE_USAGE: 'true',
  USAGE_NOTICE_SHOWN: 'false',
};

let fake: FakeHost;
let settings: Record<string, string>;
beforeEach(() => {
  vi.resetModules();
  fake = installFakeHost();
  settings = { ...DEFAULTS };
  fake.answers.set('settings_all', () => ({ ...settings }));
  fake.answers.set('settings_set', (a) => {
    const { name, value } = a as { name: string; value: string };
    settings[name] = value;
    return null;
  });
  fake.answers.set('app_quit_check', () => []);
  fake.answers.set('app_quit', () => null);
  fake.answers.set('runtime_gpu_load', () => {
    throw 'Command runtime_gpu_load not found';
  });
  // The hub's own start calls answer, so that only what a test looks at can warn.
  for (const command of ['runtime_refresh_models', 'update_check', 'chat_prepare', 'usage_notice_seen']) fake.answers.set(command, () => null);
  fake.answers.set('runtime_init', () => ({ backendLabel: 'CPU' }));
  fake.answers.set('update_status', () => ({ enabled: false, channel: 'stable', isUpdateAvailable: false }));
  window.matchMedia = (() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as never;
});
afterEach(removeFakeHost);

async function start() {
  const { App } = await import('./App');
  render(<App />);
}

const sets = () => fake.calls.filter((c) => c.command === 'settings_set').map((c) => c.args);

describe('App', () => {
  it('a fresh home reads the settings once, shows welcome, sizes it and shows the window once', async () => {
    await start();
    expect(await screen.findByText('Your GPU, making your videos.')).toBeInTheDocument();
    await waitFor(() => expect(fake.windowCalls).toContain('set_focus'));
    expect(fake.calls.filter((c) => c.command === 'settings_all')).toHaveLength(1);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    // the maximise glyph reads is_maximized too; the sizing steps follow their own
    expect(fake.windowCalls.filter((c) => c !== 'is_maximized')).toEqual([
      'set_resizable true', 'set_size 1200x800', 'set_resizable false', 'center', 'show', 'set_focus',
    ]);
    expect(document.querySelector('.tq-app')).toHaveClass('tq-app--setup');
    expect(document.querySelector('.tq-topbar--setup')).toHaveAttribute('data-tarn-drag-region');
  });

  it('"Get started" leads to the hub, which stores LAST_ACTIVE_SCREEN and resizes without a second show', async () => {
    await start();
    fireEvent.click(await screen.findByRole('button', { name: 'Get started' }));
    expect(await screen.findByRole('button', { name: 'Hide sidebar' })).toBeInTheDocument();
    await waitFor(() => expect(fake.windowCalls).toContain('set_size 1280x720'));
    expect(sets()).toEqual([
      { name: 'IS_SETUP_COMPLETED', value: 'true' },
      { name: 'SETUP_VERSION', value: '1' },
      { name: 'LAST_ACTIVE_SCREEN', value: 'hub' },
    ]);
    await waitFor(() => expect(fake.windowCalls.at(-1)).toBe('center'));
    expect(fake.windowCalls.filter((c) => c === 'show')).toHaveLength(1);
  });

  it('settings that cannot be read start on welcome in the System theme', async () => {
    fake.answers.set('settings_all', () => {
      throw 'down';
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    window.matchMedia = (() => ({ matches: true, addEventListener() {}, removeEventListener() {} })) as never;
    await start();
    expect(await screen.findByText('Your GPU, making your videos.')).toBeInTheDocument();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(warn).toHaveBeenCalledWith('Settings unavailable', expect.any(Error));
  });

  describe('on the hub', () => {
    beforeEach(() => {
      settings.IS_SETUP_COMPLETED = 'true';
      settings.SETUP_VERSION = '1';
      fake.answers.set('chat_setup', () => ({ state: 'READY', progress: 1, bytes: 0, modelName: 'Qwen3 1.7B', error: null }));
      fake.answers.set('chat_list', () => []);
    });

    it('the theme switch changes data-theme and stores APP_THEME', async () => {
      await start();
      fireEvent.click(await screen.findByRole('button', { name: 'Switch to dark mode' }));
      expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
      expect(screen.getByRole('button', { name: 'Switch to light mode' })).toBeInTheDocument();
      await waitFor(() => expect(settings.APP_THEME).toBe('Dark'));
    });

    it('the sidebar toggle narrows the sidebar and hides the wordmark', async () => {
      await start();
      expect(await screen.findByText('Tarn')).toBeInTheDocument();
      fireEvent.click(screen.getByRole('button', { name: 'Hide sidebar' }));
      expect(screen.getByRole('button', { name: 'Show sidebar' })).toBeInTheDocument();
      expect(screen.queryByText('Tarn')).toBeNull();
      expect(document.querySelector('.tc-sidebar')).toHaveClass('tc-sidebar--collapsed');
    });

    it('a close request of the window with nothing running quits and never closes the window directly', async () => {
      await start();
      await screen.findByRole('button', { name: 'Close' });
      // the shell takes close requests once its effects have run, which a loaded machine delays
      await waitFor(() => expect(fake.closeHandlers.size).toBe(1));
      await act(async () => fake.requestClose());
      await waitFor(() => expect(fake.calls.some((c) => c.command === 'app_quit')).toBe(true));
      expect(fake.closedByShell).toBe(0);
      expect(screen.queryByRole('dialog')).toBeNull();
    });

    it('the close button with a core reason asks first; "Quit anyway" quits', async () => {
      fake.answers.set('app_quit_check', () => ['a clip is rendering']);
      await start();
      fireEvent.click(await screen.findByRole('button', { name: 'Close' }));
      expect(await screen.findByRole('dialog')).toHaveTextContent('Quit Tarn?');
      expect(screen.getByText('A clip is rendering.')).toBeInTheDocument();
      expect(fake.calls.some((c) => c.command === 'app_quit')).toBe(false);
      fireEvent.click(screen.getByRole('button', { name: 'Quit anyway' }));
      await waitFor(() => expect(fake.calls.some((c) => c.command === 'app_quit')).toBe(true));
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    });

    it('closing while a model downloads asks first, naming it, although the back end answers nothing', async () => {
      fake.answers.set('video_setup', () => ({ choices: [{ id: 'wan', name: 'Wan 2.2' }] }));
      await start();
      await screen.findByRole('button', { name: 'Close' });
      await waitFor(() => expect(fake.listenerCount('tarn:downloads')).toBe(1));
      await waitFor(() => expect(fake.calls.some((c) => c.command === 'video_setup')).toBe(true));
      act(() => fake.emit('tarn:downloads', { source: 'library', downloadingModels: ['wan'], downloadingProgress: { wan: 0.426 } }));
      // the shell takes close requests once its effects have run, which a loaded machine delays
      await waitFor(() => expect(fake.closeHandlers.size).toBe(1));
      await act(async () => fake.requestClose());
      expect(await screen.findByRole('dialog')).toHaveTextContent(
        'Wan 2.2 (43%) is still downloading. If you quit now, it stops, and picks up where it left off the next time you open Tarn.',
      );
      expect(fake.calls.some((c) => c.command === 'app_quit')).toBe(false);
      fireEvent.click(screen.getByRole('button', { name: 'Quit' }));
      await waitFor(() => expect(fake.calls.some((c) => c.command === 'app_quit')).toBe(true));
    });

    it('Cancel in the quit dialog only closes it', async () => {
      fake.answers.set('app_quit_check', () => ['a look is training']);
      await start();
      fireEvent.click(await screen.findByRole('button', { name: 'Close' }));
      fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(fake.calls.some((c) => c.command === 'app_quit')).toBe(false);
    });

    it('the maximise glyph follows the window, read again on every resize', async () => {
      await start();
      expect(await screen.findByRole('button', { name: 'Maximise' })).toBeInTheDocument();
      fake.maximized = true;
      await act(async () => fake.emit('tarn-shell:resized', null));
      expect(await screen.findByRole('button', { name: 'Restore' })).toBeInTheDocument();
      fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
      fireEvent.click(screen.getByRole('button', { name: 'Minimise' }));
      expect(fake.windowCalls).toEqual(expect.arrayContaining(['toggle_maximize', 'minimize']));
    });

    it('polls the GPU load every 500 ms and a failing call stays quiet', async () => {
      const warn = vi.spyOn(console, 'warn');
      await start();
      await screen.findByRole('img', { name: 'Tarn' });
      const polls = () => fake.calls.filter((c) => c.command === 'runtime_gpu_load').length;
      const before = polls();
      const started = Date.now();
      await waitFor(() => expect(polls() - before).toBeGreaterThanOrEqual(2));
      expect(Date.now() - started).toBeGreaterThanOrEqual(450);
      expect(warn).not.toHaveBeenCalled();
    });
  });
});
