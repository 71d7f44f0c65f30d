import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Release, UpdateStatus } from '../api/update';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';
import { held } from '../test/held';
import { updateStatusWith } from '../test/updateStatus';
import { updateOffer } from './UpdateDialog';

let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  fake = installFakeHost();
});
afterEach(removeFakeHost);

const called = (command: string) => fake.calls.filter((c) => c.command === command);

const RELEASE: Release = {
  channel: 'stable',
  version: '0.6.0',
  file: 'Tarn-0.6.0-setup.exe',
  url: 'https://downloads.example/Tarn-0.6.0-setup.exe',
  sha256: 'ab'.repeat(32),
  size: 1234,
  commit: 'abc1234',
  notes: 'Faster clips.',
  published: null,
  title: '0.6.0 (abc1234)',
};

const status = updateStatusWith;
const OFFER = status({ isUpdateAvailable: true, latestVersionInfo: RELEASE });

describe('updateOffer', () => {
  const TAIL = ' Update now? The app closes, installs and starts again.';
  it.each<[string, Release | null, string]>([
    ['notes given', RELEASE, `Tarn 0.6.0 (abc1234) is available: Faster clips.${TAIL}`],
    ['notes of blanks only', { ...RELEASE, notes: ' \n\t ' }, `Tarn 0.6.0 (abc1234) is available.${TAIL}`],
    ['notes kept as they are', { ...RELEASE, notes: ' Two fixes ' }, `Tarn 0.6.0 (abc1234) is available:  Two fixes ${TAIL}`],
    ['no release', null, `Tarn  is available.${TAIL}`],
  ])('%s', (_name, release, text) => {
    expect(updateOffer(release)).toBe(text);
  });
});

describe('useUpdate', () => {
  async function mountController() {
    const { useUpdate } = await import('./useUpdate');
    const ref: { current: ReturnType<typeof useUpdate> | null } = { current: null };
    function Probe() {
      ref.current = useUpdate();
      return null;
    }
    render(<Probe />);
    await waitFor(() => expect(fake.listenerCount('tarn:update')).toBe(1));
    return ref as { current: ReturnType<typeof useUpdate> };
  }

  it('an event that comes before the first answer wins over it', async () => {
    const first = held<UpdateStatus>();
    fake.answers.set('update_status', () => first.promise);
    const c = await mountController();
    act(() => fake.emit('tarn:update', status({ channel: 'dev', currentVersion: 'from the event' })));
    await act(async () => first.release(status({ currentVersion: 'from the answer' })));
    expect(c.current.status?.currentVersion).toBe('from the event');
  });

  it('shows the dialog each time offered turns true, not again for the same offer', async () => {
    fake.answers.set('update_status', () => status());
    for (const c of ['update_snooze']) fake.answers.set(c, () => null);
    const c = await mountController();
    await waitFor(() => expect(c.current.status).not.toBeNull());
    expect(c.current.popupVisible).toBe(false);
    act(() => fake.emit('tarn:update', OFFER));
    expect(c.current.popupVisible).toBe(true);
    act(() => c.current.setPopupVisible(false));
    act(() => fake.emit('tarn:update', { ...OFFER, checking: true }));
    expect(c.current.popupVisible).toBe(false);
    act(() => fake.emit('tarn:update', { ...OFFER, snoozed: true }));
    act(() => fake.emit('tarn:update', { ...OFFER, latestVersionInfo: { ...RELEASE, version: '0.6.1' } }));
    expect(c.current.popupVisible).toBe(true);
  });

  it('snoozing hides the dialog before the back end answers', async () => {
    const snoozed = held();
    fake.answers.set('update_status', () => OFFER);
    fake.answers.set('update_snooze', () => snoozed.promise);
    const c = await mountController();
    await waitFor(() => expect(c.current.popupVisible).toBe(true));
    act(() => c.current.snoozeUpdate());
    expect(c.current.popupVisible).toBe(false);
    expect(called('update_snooze')).toHaveLength(1);
    await act(async () => snoozed.release(null));
  });

  it('choosing a channel writes it into the held status at once and saves it', async () => {
    const saved = held();
    fake.answers.set('update_status', () => status());
    fake.answers.set('update_set_channel', () => saved.promise);
    const c = await mountController();
    await waitFor(() => expect(c.current.status).not.toBeNull());
    act(() => c.current.chooseUpdateChannel('dev'));
    expect(c.current.status?.channel).toBe('dev');
    expect(called('update_set_channel')[0].args).toEqual({ channel: 'dev' });
    await act(async () => saved.release(null));
  });

  it.each([
    ['checkForUpdates', 'update_check', 'Update check failed: no feed'],
    ['startUpdate', 'update_start', 'Update failed: no feed'],
    ['cancelUpdate', 'update_cancel', 'Update cancel failed: no feed'],
    ['snoozeUpdate', 'update_snooze', 'Update snooze failed: no feed'],
  ] as const)('%s failing writes a console warning', async (action, command, warning) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.answers.set('update_status', () => status());
    fake.answers.set(command, () => {
      throw 'no feed';
    });
    const c = await mountController();
    act(() => c.current[action]());
    await waitFor(() => expect(warn).toHaveBeenCalledWith(warning));
    warn.mockRestore();
  });

  it('a status with nulls or missing fields reads as nothing offered, nothing running', async () => {
    const { readUpdateStatus, isOffered } = await import('./useUpdate');
    const s = readUpdateStatus({ isUpdateAvailable: null, downloadProgress: null, latestVersionInfo: 'x', channel: 7 });
    expect(s).toMatchObject({ isUpdateAvailable: false, downloadProgress: 0, latestVersionInfo: null, channel: 'stable', isDownloading: false });
    expect(isOffered(s)).toBe(false);
    expect(readUpdateStatus(null)).toBeNull();
    expect(readUpdateStatus('update')).toBeNull();
  });
});

describe('the update dialog', () => {
  async function mountDialog(s: UpdateStatus) {
    const { UpdateDialog } = await import('./UpdateDialog');
    const actions = { onLater: vi.fn(), onUpdateNow: vi.fn(), onCancel: vi.fn() };
    render(<UpdateDialog status={s} {...actions} />);
    return actions;
  }

  it('offers the build; Escape and the scrim leave it open', async () => {
    const actions = await mountDialog(OFFER);
    expect(screen.getByText('Update Available')).toBeInTheDocument();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.tq-scrim')!);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    expect(actions.onLater).toHaveBeenCalledTimes(1);
    expect(actions.onUpdateNow).toHaveBeenCalledTimes(1);
  });

  it('while downloading: the percentage truncated, the error under it, one Cancel', async () => {
    const actions = await mountDialog({ ...OFFER, isDownloading: true, downloadProgress: 0.479, updateError: 'The installer does not match its digest' });
    expect(screen.getByText('Downloading Update')).toBeInTheDocument();
    expect(screen.getByText('Downloading: 47%')).toBeInTheDocument();
    expect(screen.getByText('The installer does not match its digest')).toBeInTheDocument();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Cancel']);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(actions.onCancel).toHaveBeenCalledTimes(1);
  });
});

describe('the usage notice', () => {
  async function mountNotice() {
    const { UsageNotice } = await import('./UsageNotice');
    const props = { onClose: vi.fn(), onOpenSettings: vi.fn() };
    render(<UsageNotice {...props} />);
    return props;
  }

  it('marks itself seen as it shows; "What is sent" opens Settings, "OK" closes', async () => {
    fake.answers.set('usage_notice_seen', () => null);
    const props = await mountNotice();
    expect(screen.getByRole('status', { name: 'Usage statistics' })).toHaveTextContent('Anonymous usage statistics');
    await waitFor(() => expect(called('usage_notice_seen')).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'What is sent' }));
    expect(props.onOpenSettings).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('"Turn off" closes once the setting is saved', async () => {
    const saved = held();
    fake.answers.set('usage_notice_seen', () => null);
    fake.answers.set('usage_set', () => saved.promise);
    const props = await mountNotice();
    fireEvent.click(screen.getByRole('button', { name: 'Turn off' }));
    expect(called('usage_set')[0].args).toEqual({ enabled: false });
    expect(screen.getByRole('button', { name: 'OK' })).toBeDisabled();
    expect(props.onClose).not.toHaveBeenCalled();
    await act(async () => saved.release(null));
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('"Turn off" refused keeps the notice open with the message, its buttons usable again', async () => {
    fake.answers.set('usage_notice_seen', () => null);
    fake.answers.set('usage_set', () => {
      throw 'Could not write settings.json: disk full';
    });
    const props = await mountNotice();
    fireEvent.click(screen.getByRole('button', { name: 'Turn off' }));
    expect(await screen.findByText('Could not save: Could not write settings.json: disk full')).toHaveClass('tq-usage-notice__error');
    expect(props.onClose).not.toHaveBeenCalled();
    for (const name of ['What is sent', 'Turn off', 'OK']) expect(screen.getByRole('button', { name })).toBeEnabled();
  });
});

describe('the shell with the update controller', () => {
  let settings: Record<string, string>;
  beforeEach(() => {
    settings = { IS_SETUP_COMPLETED: 'true', SETUP_VERSION: '1', APP_THEME: 'Light', SHARE_USAGE: 'false' };
    fake.answers.set('settings_all', () => ({ ...settings }));
    for (const c of ['settings_set', 'runtime_refresh_models', 'update_check', 'chat_prepare', 'usage_notice_seen', 'app_quit']) fake.answers.set(c, () => null);
    fake.answers.set('runtime_init', () => ({ backendLabel: 'CPU' }));
    fake.answers.set('runtime_gpu_load', () => 0);
    fake.answers.set('app_quit_check', () => []);
    window.matchMedia = (() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as never;
  });

  async function startApp() {
    const { App } = await import('../App');
    render(<App />);
    await screen.findByRole('button', { name: 'Hide sidebar' });
  }

  it('the badge while offered and not downloading; the dialog comes with the offer', async () => {
    fake.answers.set('update_status', () => OFFER);
    await startApp();
    expect(await screen.findByRole('button', { name: 'Update available' })).toBeInTheDocument();
    expect(screen.getByText('Update Available')).toBeInTheDocument();
    fake.answers.set('update_snooze', () => null);
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByText('Update Available')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Update available' }));
    expect(screen.getByText('Update Available')).toBeInTheDocument();
    act(() => fake.emit('tarn:update', { ...OFFER, isDownloading: true, downloadProgress: 0.2 }));
    expect(screen.queryByRole('button', { name: 'Update available' })).toBeNull();
  });

  it('quitting while the installer downloads waits for update_cancel before app_quit', async () => {
    const cancelled = held();
    fake.answers.set('update_status', () => ({ ...OFFER, isDownloading: true, downloadProgress: 0.3 }));
    fake.answers.set('update_cancel', () => cancelled.promise);
    await startApp();
    await screen.findByText('Downloading: 30%');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    const quitDialog = await screen.findByText('Quit Tarn?');
    expect(quitDialog).toBeInTheDocument();
    expect(screen.getByText('A version update is being downloaded. If you quit now, the download will be stopped.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Quit' }));
    await waitFor(() => expect(called('update_cancel')).toHaveLength(1));
    expect(called('app_quit')).toHaveLength(0);
    await act(async () => cancelled.release(null));
    await waitFor(() => expect(called('app_quit')).toHaveLength(1));
  });

  it('the notice shows on a hub where it is due, and "What is sent" opens Settings on General', async () => {
    settings.SHARE_USAGE = 'true';
    fake.answers.set('update_status', () => status());
    fake.answers.set('app_info', () => ({ build: { version: '0.5.52', commit: 'x', time: null }, label: '0.5.52', home: '/h' }));
    fake.answers.set('usage_overview', () => ({ enabled: true, sends: false, lastSent: null, next: { install: 'i', version: 'v', os: 'Windows', channel: 'stable', tools: {} } }));
    await startApp();
    fireEvent.click(await screen.findByRole('button', { name: 'What is sent' }));
    expect(screen.queryByRole('status', { name: 'Usage statistics' })).toBeNull();
    expect(await screen.findByRole('dialog', { name: 'Settings' })).toBeInTheDocument();
    expect(await screen.findByText('This build sends no reports; only published builds do.')).toBeInTheDocument();
  });
});
