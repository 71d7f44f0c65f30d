import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RuntimeEvent, RuntimeStatus } from '../../api/runtime';
import type { UpdateStatus } from '../../api/update';
import type { UpdateController } from '../../frame/useUpdate';
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost';
import { held } from '../../test/held';
import { updateStatusWith } from '../../test/updateStatus';
import { settingsPageById } from './pages';
import { downloadPercent, eventFailed, eventLine, gpuDriverText, gpuNearlyFull, gpuUsedShare, gpuUsedText } from './runtime/runtimeFormat';

const GIB = 1024 ** 3;

let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  fake = installFakeHost();
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeHost();
});

const called = (command: string) => fake.calls.filter((c) => c.command === command);

describe('settingsPageById', () => {
  it.each([
    ['general', 'General'],
    ['runtime', 'Runtime'],
    ['about', 'About'],
    ['Runtime', 'General'],
    ['nuke', 'General'],
    ['', 'General'],
    [undefined, 'General'],
    [null, 'General'],
  ])('%s gives %s', (id, label) => {
    expect(settingsPageById(id).label).toBe(label);
  });
});

describe('runtime figures', () => {
  it.each([
    ['8 GiB with 4.9 GiB free', { totalBytes: 8 * GIB, freeBytes: 4.9 * GIB }, '3.1 of 8 GB used', 3.1 / 8],
    ['more free than total counts nothing used', { totalBytes: 4 * GIB, freeBytes: 5 * GIB }, '0.0 of 4 GB used', 0],
    ['a card reporting no memory', { totalBytes: 0, freeBytes: 0 }, '0.0 of 0 GB used', 0],
    ['fields missing altogether', {} as never, '0.0 of 0 GB used', 0],
  ])('%s', (_name, device, text, share) => {
    expect(gpuUsedText(device)).toBe(text);
    expect(gpuUsedShare(device)).toBeCloseTo(share, 6);
  });

  it.each([
    [0.95, true],
    [0.9, false],
    [0.5, false],
  ])('a share of %s is nearly full: %s', (share, full) => {
    expect(gpuNearlyFull(share)).toBe(full);
  });

  it.each([
    ['a known driver', '555.42', 7.5 * GIB, 'Driver 555.42 · 7.5 GB available for a clip'],
    ['no driver', null, 0, 'Driver unknown · 0.0 GB available for a clip'],
  ])('driver line with %s', (_name, driverVersion, budget, text) => {
    expect(gpuDriverText({ driverVersion }, budget)).toBe(text);
  });

  it.each([
    [0.429, '42%'],
    [0.999, '99%'],
    [1, '100%'],
    [0, '0%'],
    [Number.NaN, '0%'],
  ])('download %s reads %s', (progress, text) => {
    expect(downloadPercent(progress)).toBe(text);
  });

  const at = new Date(2026, 2, 4, 7, 5, 9).toISOString();
  it.each<[string, Partial<RuntimeEvent>, string]>([
    ['everything given', { kind: 'video_rendered', modelId: 'wan-1.3b', detail: 'in 42 s' }, '07:05:09  video_rendered  wan-1.3b  in 42 s'],
    ['no model id nor detail: nothing after the kind', { kind: 'engine_installed', modelId: null, detail: null }, '07:05:09  engine_installed'],
    ['a detail without model id: four spaces', { kind: 'download_failed', modelId: null, detail: 'disk full' }, '07:05:09  download_failed    disk full'],
  ])('event line, %s', (_name, e, line) => {
    expect(eventLine({ at, kind: '', modelId: null, detail: null, ...e })).toBe(line);
  });

  it.each([
    ['download_failed', true],
    ['engine_crashed', true],
    ['video_rendered', false],
    ['', false],
  ])('kind %s is a failure: %s', (kind, failed) => {
    expect(eventFailed({ kind })).toBe(failed);
  });
});

const STATUS: RuntimeStatus = {
  backend: 'VULKAN',
  videoEngineVersion: 'master-377',
  videoEngineInstalled: true,
  captionEngineVersion: 'b5000',
  captionEngineInstalled: false,
  devices: [
    { index: 0, name: 'Radeon RX 7600', totalBytes: 8 * GIB, freeBytes: 0.4 * GIB, driverVersion: null, computeCapability: null, vendor: 'amd', integrated: false },
  ],
  budgetBytes: 0,
  videoBusy: true,
  installedModels: [],
  downloads: { 'wan-1.3b': 0.429 },
  recentEvents: [{ kind: 'download_failed', modelId: 'wan-1.3b', detail: 'disk full', at: '2026-03-04T07:05:09Z' }],
};

describe('useRuntimeStatus', () => {
  async function mountReader() {
    const { useRuntimeStatus } = await import('./runtime/useRuntimeStatus');
    const seen: Array<RuntimeStatus | null> = [];
    function Reader() {
      seen.push(useRuntimeStatus(2000).status);
      return null;
    }
    return { view: render(<Reader />), seen };
  }

  it('reads at once and every 2 s, and nothing once the page is left', async () => {
    vi.useFakeTimers();
    fake.answers.set('runtime_status', () => STATUS);
    const { view } = await mountReader();
    await act(async () => {});
    expect(called('runtime_status')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(1999));
    expect(called('runtime_status')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(called('runtime_status')).toHaveLength(2);
    await act(async () => vi.advanceTimersByTimeAsync(4000));
    expect(called('runtime_status')).toHaveLength(4);
    view.unmount();
    expect(fake.listenerCount('tarn:runtime')).toBe(0);
    await act(async () => vi.advanceTimersByTimeAsync(10000));
    fake.emit('tarn:runtime', STATUS.recentEvents[0]);
    expect(called('runtime_status')).toHaveLength(4);
  });

  it('two "runtime" events during one read cause exactly one more read after it', async () => {
    const first = held<RuntimeStatus>();
    const answers = [first.promise];
    fake.answers.set('runtime_status', () => answers.shift() ?? STATUS);
    await mountReader();
    await waitFor(() => expect(fake.listenerCount('tarn:runtime')).toBe(1));
    fake.emit('tarn:runtime', STATUS.recentEvents[0]);
    fake.emit('tarn:runtime', STATUS.recentEvents[0]);
    expect(called('runtime_status')).toHaveLength(1);
    await act(async () => first.release(STATUS));
    await waitFor(() => expect(called('runtime_status')).toHaveLength(2));
    await act(async () => {});
    expect(called('runtime_status')).toHaveLength(2);
  });

  it('a failed read keeps the last status', async () => {
    const answers: Array<() => unknown> = [
      () => STATUS,
      () => {
        throw 'busy';
      },
    ];
    fake.answers.set('runtime_status', () => answers.shift()!());
    const { seen } = await mountReader();
    await waitFor(() => expect(seen.at(-1)).not.toBeNull());
    fake.emit('tarn:runtime', STATUS.recentEvents[0]);
    await waitFor(() => expect(called('runtime_status')).toHaveLength(2));
    await act(async () => {});
    expect(seen.at(-1)?.backend).toBe('VULKAN');
  });
});

describe('the Runtime page', () => {
  async function mountRuntime() {
    const { RuntimeSettingsView } = await import('./runtime/RuntimeSettingsView');
    render(<RuntimeSettingsView />);
  }

  it('says it is reading until the first status, then draws it', async () => {
    const first = held<RuntimeStatus>();
    fake.answers.set('runtime_status', () => first.promise);
    await mountRuntime();
    expect(screen.getByText('Reading runtime status…')).toBeInTheDocument();
    await act(async () => first.release(STATUS));
    for (const text of ['Vulkan', 'master-377', "installs with the Train page's setup", 'Radeon RX 7600', '7.6 of 8 GB used', 'Rendering a clip now.', 'wan-1.3b', '42%'])
      expect(screen.getByText(text)).toBeInTheDocument();
    expect(document.querySelector('.tq-runtime-device__fill--full')).not.toBeNull();
    expect(document.querySelector('.tq-runtime-event--failed')!.textContent).toMatch(/^\d\d:\d\d:\d\d  download_failed  wan-1\.3b  disk full$/);
  });

  it('a status with nulls and missing fields draws the safe reading', async () => {
    fake.answers.set('runtime_status', () => ({ backend: 'ROCM', devices: null, downloads: null, recentEvents: [{ kind: null, at: null }] }));
    await mountRuntime();
    expect(await screen.findByText('ROCM')).toBeInTheDocument();
    expect(screen.getByText('installs with the first video model')).toBeInTheDocument();
    expect(screen.getByText(/^No GPU reading yet\./)).toBeInTheDocument();
    expect(screen.queryByText('Downloads')).toBeNull();
  });
});

describe("the Runtime page with the computer's own engines", () => {
  const NOT_FOUND = 'not found: put it on PATH or in the folder that TARN_RS_ENGINES names';
  const programsOf = (programs: unknown) => ({ ...STATUS, devices: [], programs });

  it.each<[string, unknown, Array<[string, string]>]>([
    [
      'each program found shows its path',
      { 'llama-server': '/opt/llama/llama-server', 'sd-cli': '/usr/local/bin/sd-cli', uv: '/home/me/.local/bin/uv' },
      [['Video and pictures · sd-cli', '/usr/local/bin/sd-cli'], ['Chat and captions · llama-server', '/opt/llama/llama-server'], ['Training · uv', '/home/me/.local/bin/uv']],
    ],
    [
      'none found: each says where to put it',
      { 'llama-server': null, 'sd-cli': null, uv: null },
      [['Video and pictures · sd-cli', NOT_FOUND], ['Chat and captions · llama-server', NOT_FOUND], ['Training · uv', NOT_FOUND]],
    ],
    ['a program left out or blank counts as not found', { 'sd-cli': '' }, [['Video and pictures · sd-cli', NOT_FOUND], ['Training · uv', NOT_FOUND]]],
  ])('%s', async (_name, programs, rows) => {
    fake.answers.set('runtime_status', () => programsOf(programs));
    const { RuntimeSettingsView } = await import('./runtime/RuntimeSettingsView');
    render(<RuntimeSettingsView />);
    for (const [title, text] of rows) {
      const row = (await screen.findByText(title)).closest('.tq-settings-row') as HTMLElement;
      expect(row.querySelector('.tq-settings-row__description')).toHaveTextContent(text);
      expect(within(row).getByText(text).classList.contains('text-warning')).toBe(text === NOT_FOUND);
    }
    const titles = rows.map(([title]) => title);
    const shown = Array.from(document.querySelectorAll('.tq-settings-row__title'), (t) => t.textContent ?? '');
    expect(shown.filter((t) => titles.includes(t))).toEqual(titles);
    expect(screen.queryByText('Video · stable-diffusion.cpp')).toBeNull();
    expect(screen.queryByText('Captions · llama.cpp')).toBeNull();
  });

  it.each([
    [false, 'No GPU reading yet. On an AMD or Intel card the memory is read through the Vulkan engine once it is installed; until then a clip fits itself to the memory available.'],
    [true, "No GPU reading yet. On an AMD or Intel card the memory is read through llama.cpp's llama-server once Tarn finds it on this computer; until then a clip fits itself to the memory available."],
  ])('with systemEngines %s the GPU note reads as such', async (systemEngines, note) => {
    fake.answers.set('runtime_status', () => ({ ...STATUS, devices: [] }));
    const { SystemEngines } = await import('../hub/systemEngines');
    SystemEngines.set(systemEngines);
    const { RuntimeSettingsView } = await import('./runtime/RuntimeSettingsView');
    render(<RuntimeSettingsView />);
    expect(await screen.findByText(note)).toBeInTheDocument();
  });
});

const idleStatus = updateStatusWith;

function controller(status: UpdateStatus | null): UpdateController {
  return {
    status,
    popupVisible: false,
    setPopupVisible: vi.fn(),
    checkForUpdates: vi.fn(),
    startUpdate: vi.fn(),
    cancelUpdate: vi.fn(),
    snoozeUpdate: vi.fn(),
    chooseUpdateChannel: vi.fn(),
  };
}

const OVERVIEW = {
  enabled: true,
  sends: true,
  lastSent: null,
  next: { install: 'd3b0c442-98fc-4c1a-9f6e-2b1f5a0c1e77', version: '0.5.52', os: 'Windows', channel: 'stable', tools: {} },
};

describe('the Settings popup', () => {
  beforeEach(() => {
    fake.answers.set('app_info', () => ({ build: { version: '0.5.52', commit: 'abc1234', time: null }, label: '0.5.52 (abc1234)', home: '/home/ann/.tarn-rs' }));
    fake.answers.set('usage_overview', () => OVERVIEW);
    fake.answers.set('runtime_status', () => STATUS);
  });

  async function mountPopup(update = controller(idleStatus()), initialTabId?: string) {
    const { SettingsPopup } = await import('./SettingsPopup');
    const onDismiss = vi.fn();
    const onNavigateToNuke = vi.fn();
    render(<SettingsPopup update={update} initialTabId={initialTabId} onDismiss={onDismiss} onNavigateToNuke={onNavigateToNuke} />);
    return { update, onDismiss, onNavigateToNuke };
  }
  const title = () => document.querySelector('.tq-settings__title')?.textContent;
  const railLabels = () => [...document.querySelectorAll('.tq-settings__rail button')].map((b) => b.textContent);

  it.each([
    ['runtime', 'Runtime'],
    ['about', 'About'],
    ['unknown', 'General'],
    [undefined, 'General'],
  ])('opened on %s shows %s', async (id, shown) => {
    await mountPopup(undefined, id);
    expect(title()).toBe(shown);
    expect(screen.getByRole('button', { name: shown })).toHaveAttribute('aria-current', 'page');
  });

  it.each<[string, Partial<UpdateStatus>, string[]]>([
    ['nothing offered', {}, ['General', 'Runtime', 'About']],
    ['an offer with a version', { isUpdateAvailable: true, latestVersionInfo: { version: '0.6.0' } as never }, ['General', 'Runtime', 'Update to 0.6.0', 'About']],
    ['an offer without a version', { isUpdateAvailable: true }, ['General', 'Runtime', 'Update available', 'About']],
    ['a snoozed offer', { isUpdateAvailable: true, snoozed: true }, ['General', 'Runtime', 'About']],
  ])('the rail with %s', async (_name, over, rail) => {
    const update = controller(idleStatus(over));
    await mountPopup(update);
    expect(railLabels()).toEqual(rail);
    if (rail.length === 4) {
      fireEvent.click(screen.getByRole('button', { name: rail[2] }));
      expect(update.setPopupVisible).toHaveBeenCalledWith(true);
    }
  });

  it('a press on the scrim dismisses, one on the popup does not; Close dismisses; app_info is read on opening', async () => {
    const { onDismiss } = await mountPopup();
    expect(called('app_info')).toHaveLength(1);
    fireEvent.mouseDown(screen.getByRole('dialog', { name: 'Settings' }));
    expect(onDismiss).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.tq-settings-scrim')!);
    expect(onDismiss).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onDismiss).toHaveBeenCalledTimes(2);
  });

  it.each<[string, Partial<UpdateStatus>, string]>([
    ['the last check error before the waiting note', { lastCheckError: 'The manifest signature does not verify', waitingNote: 'Held back' }, 'The manifest signature does not verify'],
    ['the waiting note without an error', { channel: 'dev', waitingNote: 'A build waits for the clip to finish' }, 'A build waits for the clip to finish'],
    ['the dev schedule', { channel: 'dev' }, "Checked every minute; every manifest is verified against Tarn's release keys first."],
    ['the stable schedule', {}, "Checked every fifteen minutes; every manifest is verified against Tarn's release keys first."],
  ])('"Check now" describes %s', async (_name, over, text) => {
    const update = controller(idleStatus(over));
    await mountPopup(update);
    expect(screen.getByText(text)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    expect(update.checkForUpdates).toHaveBeenCalledTimes(1);
  });

  it('the channel dropdown hands the choice to the controller; "Erase…" goes to the erase screen', async () => {
    const { update, onNavigateToNuke } = await mountPopup(controller(null));
    expect(screen.getByText('Stable: Tarn asks before it installs a new build.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Channel' }));
    fireEvent.click(screen.getByRole('option', { name: 'dev' }));
    expect(update.chooseUpdateChannel).toHaveBeenCalledWith('dev');
    fireEvent.click(screen.getByRole('button', { name: 'Erase…' }));
    expect(onNavigateToNuke).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the app info label', true, '0.5.52 (abc1234)'],
    ["the status's build label when app_info fails", false, '0.5.52 (abc1234, 2026-12-01)'],
  ])('About shows %s', async (_name, infoWorks, version) => {
    if (!infoWorks)
      fake.answers.set('app_info', () => {
        throw 'no';
      });
    await mountPopup(undefined, 'about');
    expect(await screen.findByText(version)).toBeInTheDocument();
    await act(async () => {});
    expect(screen.queryByText('Data folder') !== null).toBe(infoWorks);
  });

  it('About opens the data folder and the maker page through the opener', async () => {
    await mountPopup(undefined, 'about');
    fireEvent.click((await screen.findByText('Data folder')).closest('.tq-settings-row')!.querySelector('button')!);
    fireEvent.click(screen.getByText('Follow along').closest('.tq-settings-row')!.querySelector('button')!);
    await waitFor(() => expect(called('open_url')).toHaveLength(1));
    expect(called('open_path')[0].args).toBe('/home/ann/.tarn-rs');
    expect(String(called('open_url')[0].args)).toMatch(/^https:\/\//);
  });

  it('switching pages remounts the body: the Runtime reads stop when General shows', async () => {
    await mountPopup(undefined, 'runtime');
    await waitFor(() => expect(called('runtime_status')).toHaveLength(1));
    expect(fake.listenerCount('tarn:runtime')).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'General' }));
    expect(fake.listenerCount('tarn:runtime')).toBe(0);
    expect(title()).toBe('General');
  });
});

describe('the usage rows', () => {
  async function mountRows() {
    const { UsageSetting } = await import('./UsageSetting');
    render(<UsageSetting />);
  }

  it('shows nothing before the first overview, then the switch and the report indented by two', async () => {
    const first = held<typeof OVERVIEW>();
    fake.answers.set('usage_overview', () => first.promise);
    await mountRows();
    expect(screen.queryByRole('switch')).toBeNull();
    await act(async () => first.release(OVERVIEW));
    expect(screen.getByRole('switch', { name: 'Usage statistics' })).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByText('Nothing sent yet. This is the next report, exactly as it would go.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Show' }));
    expect(document.querySelector('.tq-usage-report')!.textContent).toBe(JSON.stringify(OVERVIEW.next, null, 2));
    fireEvent.click(screen.getByRole('button', { name: 'Hide' }));
    expect(document.querySelector('.tq-usage-report')).toBeNull();
  });

  it('the switch shows the stored value, is disabled while saving, and moves with the new overview', async () => {
    const saved = held();
    let stored = true;
    fake.answers.set('usage_overview', () => ({ ...OVERVIEW, enabled: stored }));
    fake.answers.set('usage_set', async (a) => {
      await saved.promise;
      stored = (a as { enabled: boolean }).enabled;
      return null;
    });
    await mountRows();
    const toggle = await screen.findByRole('switch', { name: 'Usage statistics' });
    fireEvent.click(toggle);
    expect(called('usage_set')[0].args).toEqual({ enabled: false });
    expect(toggle).toBeDisabled();
    expect(toggle).toHaveAttribute('aria-checked', 'true');
    await act(async () => saved.release(null));
    await waitFor(() => expect(toggle).toHaveAttribute('aria-checked', 'false'));
    expect(toggle).toBeEnabled();
    expect(screen.getByText('Off: nothing is counted or sent.')).toBeInTheDocument();
  });

  it.each([
    ['a failed read', 'usage_overview', 'Could not read the setting: settings.json is not readable'],
    ['a failed save', 'usage_set', 'Could not save: settings.json is not readable'],
  ])('%s shows its message in the error line', async (_name, failing, message) => {
    fake.answers.set('usage_overview', () => OVERVIEW);
    fake.answers.set(failing, () => {
      throw 'settings.json is not readable';
    });
    await mountRows();
    if (failing === 'usage_set') fireEvent.click(await screen.findByRole('switch'));
    expect(await screen.findByText(message)).toHaveClass('tq-usage-error');
    if (failing === 'usage_set') {
      expect(screen.getByRole('switch')).toHaveAttribute('aria-checked', 'true');
      expect(screen.getByRole('switch')).toBeEnabled();
    } else expect(screen.queryByRole('switch')).toBeNull();
  });
});

describe('the document dialog', () => {
  async function mountDocument(load: () => Promise<string>) {
    const { DocumentDialog } = await import('./DocumentDialog');
    const onDismiss = vi.fn();
    const view = render(<DocumentDialog title="Third-party notices" load={load} onDismiss={onDismiss} />);
    return { onDismiss, ...view };
  }

  it('shows the text in a frame that runs no scripts', async () => {
    await mountDocument(async () => '<p>Licences</p>');
    const frame = await screen.findByTitle('Third-party notices');
    expect(frame.tagName).toBe('IFRAME');
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
    expect(frame.getAttribute('srcdoc')).toBe('<p>Licences</p>');
  });

  it('a failed load names the document in lower case', async () => {
    await mountDocument(() => Promise.reject(new Error('asset missing')));
    expect(await screen.findByText('Could not open third-party notices: asset missing')).toBeInTheDocument();
  });

  it('closed before its text arrives, it ignores the text; Escape and the scrim dismiss it', async () => {
    const text = held<string>();
    const { onDismiss, unmount } = await mountDocument(() => text.promise);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onDismiss).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(document.querySelector('.tq-document-scrim')!);
    expect(onDismiss).toHaveBeenCalledTimes(2);
    unmount();
    await act(async () => text.release('<p>late</p>'));
    expect(document.querySelector('iframe')).toBeNull();
  });

  it.each([
    ['https://example.org/licence', 'https://example.org/licence'],
    ['HTTP://example.org', 'HTTP://example.org'],
    ['MailTo:legal@example.org', 'MailTo:legal@example.org'],
    ['#section-2', null],
    ['javascript:alert(1)', null],
    ['ftp://example.org', null],
  ])('a link to %s opens outside: %s', async (href, outward) => {
    const { outwardLink } = await import('./DocumentDialog');
    const a = document.createElement('a');
    a.setAttribute('href', href);
    const inner = document.createElement('span');
    a.appendChild(inner);
    expect(outwardLink(inner)).toBe(outward);
  });

  it.each([
    ['#libssl3', 'libssl3'],
    ['#', null],
    ['notes.html#libssl3', null],
    ['https://example.org/#x', null],
  ])('a link to %s scrolls within the document to: %s', async (href, anchor) => {
    const { inPageAnchor } = await import('./DocumentDialog');
    const a = document.createElement('a');
    a.setAttribute('href', href);
    expect(inPageAnchor(a)).toBe(anchor);
  });
});
