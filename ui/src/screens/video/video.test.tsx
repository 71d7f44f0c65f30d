import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { StrictMode, Suspense } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Clip, DownloadState, VideoChoice, VideoSetup } from '../../api/video';
import { clipOf } from '../../test/clips';
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost';
import { held } from '../../test/held';

const WAN: VideoChoice = { id: 'wan', name: 'Wan 1.3B', description: 'Short clips', bytes: 18_700_000_000, minVramGb: 8, installed: false, fits: true };
const BIG: VideoChoice = { id: 'wan-14b', name: 'Wan 14B', description: 'Sharper', bytes: 61_200_000_000, minVramGb: 24, installed: false, fits: false };

const setupOf = (over: Partial<VideoSetup> = {}): VideoSetup => ({
  problem: 'No video model is downloaded yet.',
  modelId: 'wan',
  modelName: 'Wan 1.3B',
  downloadBytes: 19_300_000_000,
  width: 832,
  height: 480,
  frames: 33,
  fps: 16,
  models: [],
  choices: [WAN, BIG],
  minVramGb: 8,
  fits: true,
  gpuGb: 11.6,
  folder: '/home/me/videos',
  ...over,
});
const READY = setupOf({ problem: null, models: [{ id: 'wan', name: 'Wan 1.3B' }], choices: [{ ...WAN, installed: true }, BIG] });
const OFFERED: DownloadState = { offered: true, downloading: false, paused: false, progress: null, error: null };


let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  window.localStorage.clear();
  fake = installFakeHost();
  fake.answers.set('video_clips', () => []);
  fake.answers.set('video_setup', () => READY);
  fake.answers.set('video_download_state', () => OFFERED);
  for (const c of ['video_submit', 'video_cancel', 'video_delete', 'video_open', 'video_reveal', 'video_open_folder', 'video_download', 'video_download_pause', 'video_download_resume', 'video_download_cancel'])
    fake.answers.set(c, () => null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  removeFakeHost();
});

const calls = (command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);
const named = (...names: string[]) => fake.calls.filter((c) => names.includes(c.command));

async function mountScreen() {
  const { VideoScreen } = await import('./VideoScreen');
  const say = vi.fn();
  const view = render(<VideoScreen say={say} />);
  return { say, ...view };
}

async function mountPage(props: { setup?: VideoSetup | null; clips?: Clip[]; download?: DownloadState; picked?: string | null; systemEngines?: boolean } = {}) {
  const { VideoPage } = await import('./VideoScreen');
  const actions = {
    submit: vi.fn(),
    cancel: vi.fn(),
    delete: vi.fn(),
    open: vi.fn(),
    reveal: vi.fn(),
    openFolder: vi.fn(),
    download: vi.fn(),
    pause: vi.fn(),
    resume: vi.fn(),
    cancelDownload: vi.fn(),
  };
  const onPick = vi.fn();
  const page = (p: typeof props) => (
    <VideoPage
      setup={p.setup === undefined ? READY : p.setup}
      clips={p.clips ?? []}
      download={p.download ?? OFFERED}
      actions={actions}
      picked={p.picked ?? null}
      onPick={onPick}
      systemEngines={p.systemEngines}
    />
  );
  const view = render(page(props));
  return { ...view, actions, onPick, rerender: (p: typeof props) => view.rerender(page(p)) };
}

describe('VideoScreen feeds the page', () => {
  it('reads the clips and the setup when shown, then the download state of the model the setup names', async () => {
    await mountScreen();
    await waitFor(() => expect(calls('video_download_state')).toEqual([{ modelId: 'wan' }]));
    expect(calls('video_clips')).toEqual([{}]);
    expect(calls('video_setup')).toEqual([{ modelId: null }]);
    // a setup that names no model asks nothing more
    fake.answers.set('video_setup', () => setupOf({ modelId: null, modelName: 'No video model', choices: [] }));
    act(() => fake.emit('tarn:downloads', { source: 'library' }));
    await waitFor(() => expect(calls('video_setup')).toHaveLength(2));
    await act(async () => {});
    expect(calls('video_download_state')).toHaveLength(1);
  });

  it('reads the list again on every "video" event and the setup on every "downloads" event', async () => {
    await mountScreen();
    await waitFor(() => expect(screen.getByLabelText('Prompt')).toBeEnabled());
    fake.answers.set('video_clips', () => [clipOf({ id: 'vid_2', prompt: 'two' }), clipOf({ prompt: 'one' })]);
    act(() => fake.emit('tarn:video', null));
    await waitFor(() => expect(screen.getByText('two')).toBeInTheDocument());
    expect(document.querySelectorAll('.vd-clip')).toHaveLength(2);

    fake.answers.set('video_setup', () => setupOf());
    act(() => fake.emit('tarn:downloads', { source: 'runtime', downloads: {} }));
    await waitFor(() => expect(screen.getByText('Set up video')).toBeInTheDocument());
    expect(screen.getByLabelText('Prompt')).toBeDisabled();
    expect(calls('video_setup')).toHaveLength(2);
    expect(calls('video_download_state')).toHaveLength(2);
  });

  it.each([
    ['the clip list', 'video_clips'],
    ['the setup', 'video_setup'],
    ['the download state', 'video_download_state'],
  ])('a failed read of %s goes to the snackbar', async (_name, command) => {
    fake.answers.set(command, () => {
      throw 'disk gone';
    });
    const { say } = await mountScreen();
    await waitFor(() => expect(say).toHaveBeenCalledWith('disk gone'));
  });

  it('drops answers that arrive after the page went away', async () => {
    const clips = held<Clip[]>();
    const setup = held<VideoSetup>();
    fake.answers.set('video_clips', () => clips.promise);
    fake.answers.set('video_setup', () => setup.promise);
    const { say, unmount } = await mountScreen();
    unmount();
    await act(async () => {
      clips.fail('late');
      setup.release(READY);
    });
    expect(say).not.toHaveBeenCalled();
    expect(calls('video_download_state')).toEqual([]);
    expect(fake.listenerCount('tarn:video') + fake.listenerCount('tarn:downloads')).toBe(0);
  });
});

describe('VideoScreen keeps the latest read when answers come out of order', () => {
  it('an older setup naming the problem that lands last is dropped, and so is its download state', async () => {
    const first = held<VideoSetup>();
    const firstState = held<DownloadState>();
    const answers = [() => first.promise, () => Promise.resolve(READY)];
    fake.answers.set('video_setup', () => answers.shift()!());
    const states = [() => firstState.promise, () => Promise.resolve(OFFERED)];
    fake.answers.set('video_download_state', () => states.shift()!());
    await mountScreen();
    // The first read's setup is answered, its download state is not: the burst at a download's end
    await act(async () => first.release(setupOf()));
    await waitFor(() => expect(screen.getByText('Set up video')).toBeInTheDocument());
    act(() => fake.emit('tarn:downloads', { source: 'library' }));
    await waitFor(() => expect(screen.getByLabelText('Prompt')).toBeEnabled());
    await act(async () => firstState.release({ offered: true, downloading: true, paused: false, progress: 0.5 }));
    expect(screen.queryByText('Set up video')).toBeNull();

    // the other order: the second setup lands first, the first after it
    const late = held<VideoSetup>();
    const again = [() => late.promise, () => Promise.resolve(READY)];
    fake.answers.set('video_setup', () => again.shift()!());
    fake.answers.set('video_download_state', () => OFFERED);
    act(() => fake.emit('tarn:downloads', { source: 'library' }));
    act(() => fake.emit('tarn:downloads', { source: 'library' }));
    await waitFor(() => expect(calls('video_setup')).toHaveLength(4));
    await act(async () => late.release(setupOf()));
    expect(screen.queryByText('Set up video')).toBeNull();
    expect(screen.getByLabelText('Prompt')).toBeEnabled();
  });

  it('a pick change is not undone by the setup of the model picked before', async () => {
    const forPreferred = held<VideoSetup>();
    fake.answers.set('video_setup', (args) => ((args as { modelId: string | null }).modelId === null ? forPreferred.promise : setupOf({ modelId: 'wan-14b', modelName: 'Wan 14B' })));
    await mountScreen();
    await act(async () => {});
    const { VideoPick } = await import('./pick');
    act(() => VideoPick.set('wan-14b'));
    await waitFor(() => expect(screen.getByRole('radio', { name: /Wan 14B/ })).toHaveAttribute('aria-checked', 'true'));
    await act(async () => forPreferred.release(READY));
    expect(screen.getByRole('radio', { name: /Wan 14B/ })).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByLabelText('Prompt')).toBeDisabled();
  });

  it('of two quick "video" events the later read is shown, whichever answer arrives last', async () => {
    const reads = [held<Clip[]>(), held<Clip[]>()];
    await mountScreen();
    await waitFor(() => expect(calls('video_clips')).toHaveLength(1));
    const pending = [...reads];
    fake.answers.set('video_clips', () => pending.shift()!.promise);
    act(() => fake.emit('tarn:video', null));
    act(() => fake.emit('tarn:video', null));
    await act(async () => reads[1].release([clipOf({ prompt: 'newer', status: 'RUNNING' })]));
    await act(async () => reads[0].release([clipOf({ prompt: 'older' })]));
    expect(screen.getByText('newer')).toBeInTheDocument();
    expect(screen.queryByText('older')).toBeNull();
  });

  it('answers in order change nothing: each replaces the one before', async () => {
    await mountScreen();
    for (const prompt of ['one', 'two', 'three']) {
      fake.answers.set('video_clips', () => [clipOf({ prompt })]);
      act(() => fake.emit('tarn:video', null));
      await waitFor(() => expect(screen.getByText(prompt)).toBeInTheDocument());
    }
  });
});

describe('VideoScreen actions', () => {
  it('downloads act on the setup model, never the picked look', async () => {
    const { VideoPick } = await import('./pick');
    VideoPick.set('look:snow');
    fake.answers.set('video_setup', () => setupOf());
    await mountScreen();
    expect(calls('video_setup')).toEqual([{ modelId: 'look:snow' }]);
    await waitFor(() => screen.getByRole('button', { name: /^Download Wan 1.3B/ }));
    fireEvent.click(screen.getByRole('button', { name: /^Download Wan 1.3B/ }));
    fake.answers.set('video_download_state', () => ({ offered: true, downloading: true, paused: false, progress: 0.2 }));
    act(() => fake.emit('tarn:downloads', { source: 'library' }));
    await waitFor(() => screen.getByRole('button', { name: 'Pause' }));
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fake.answers.set('video_download_state', () => ({ offered: true, downloading: false, paused: true, progress: 0.2 }));
    act(() => fake.emit('tarn:downloads', { source: 'library' }));
    await waitFor(() => screen.getByRole('button', { name: 'Resume' }));
    fireEvent.click(screen.getByRole('button', { name: 'Resume' }));
    await waitFor(() => expect(named('video_download', 'video_download_pause', 'video_download_cancel', 'video_download_resume')).toHaveLength(4));
    expect(named('video_download', 'video_download_pause', 'video_download_cancel', 'video_download_resume')).toEqual([
      { command: 'video_download', args: { modelId: 'wan' } },
      { command: 'video_download_pause', args: { modelId: 'wan' } },
      { command: 'video_download_cancel', args: { modelId: 'wan' } },
      { command: 'video_download_resume', args: { modelId: 'wan' } },
    ]);
  });

  it('failures of submit and delete go to the snackbar; opening fails quietly', async () => {
    fake.answers.set('video_clips', () => [clipOf({ status: 'DONE', file: '/v/vid_1.avi' }), clipOf({ id: 'vid_0', status: 'FAILED', error: 'out of memory' })]);
    fake.answers.set('video_submit', () => {
      throw 'No video model is downloaded yet.';
    });
    for (const c of ['video_open', 'video_reveal', 'video_open_folder'])
      fake.answers.set(c, () => {
        throw 'no opener';
      });
    fake.answers.set('video_delete', () => {
      throw 'busy';
    });
    const { say } = await mountScreen();
    await waitFor(() => screen.getByRole('button', { name: 'Try again' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    fireEvent.click(screen.getByRole('button', { name: 'Show in folder' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(say.mock.calls.map((c) => c[0])).toEqual(['No video model is downloaded yet.', 'busy']));
    expect(calls('video_open')).toEqual([{ id: 'vid_1' }]);
    expect(calls('video_reveal')).toEqual([{ id: 'vid_1' }]);
    expect(calls('video_submit')).toEqual([{ prompt: 'a fox in snow', modelId: 'wan', resolution: '720p' }]);
    expect(calls('video_delete')).toEqual([{ id: 'vid_0' }]);
  });

  it('a model handed over before Studio opens survives a first render thrown away and done again', async () => {
    const { VideoPick } = await import('./pick');
    const { VideoScreen } = await import('./VideoScreen');
    VideoPick.set('look:snow');
    // a sibling that suspends once makes React throw the first render of the page away
    const gate = held();
    let waited = false;
    function SuspendsOnce() {
      if (!waited) {
        waited = true;
        throw gate.promise;
      }
      return null;
    }
    render(
      <Suspense fallback={null}>
        <VideoScreen say={vi.fn()} />
        <SuspendsOnce />
      </Suspense>,
    );
    await act(async () => gate.release(null));
    await waitFor(() => expect(calls('video_setup')).toEqual([{ modelId: 'look:snow' }]));
    expect(VideoPick.take()).toBeNull();
  });

  it('a model handed over survives StrictMode leaving the page and coming back at once; leaving for good stops listening', async () => {
    const { VideoPick } = await import('./pick');
    const { VideoScreen } = await import('./VideoScreen');
    VideoPick.set('look:snow');
    const view = render(
      <StrictMode>
        <VideoScreen say={vi.fn()} />
      </StrictMode>,
    );
    await waitFor(() => expect(calls('video_setup')).toEqual([{ modelId: 'look:snow' }]));
    expect(calls('video_clips')).toEqual([{}]);
    view.unmount();
    await act(async () => {});
    expect(fake.listenerCount('tarn:video') + fake.listenerCount('tarn:downloads')).toBe(0);
  });

  it('a model handed over while Studio shows becomes the picked one and its setup is read', async () => {
    await mountScreen();
    await waitFor(() => expect(calls('video_setup')).toHaveLength(1));
    const { VideoPick } = await import('./pick');
    act(() => VideoPick.set('look:snow'));
    await waitFor(() => expect(calls('video_setup')).toEqual([{ modelId: null }, { modelId: 'look:snow' }]));
    expect(VideoPick.take()).toBeNull();
    fireEvent.change(screen.getByLabelText('Prompt'), { target: { value: 'snow falls' } });
    fireEvent.keyDown(screen.getByLabelText('Prompt'), { key: 'Enter' });
    await waitFor(() => expect(calls('video_submit')).toEqual([{ prompt: 'snow falls', modelId: 'look:snow', resolution: '720p' }]));
  });
});

describe('the setup card', () => {
  it.each<[string, Partial<VideoSetup>, DownloadState, RegExp[]]>([
    ['offered: the button names the model and the download size', {}, OFFERED, [/^Download Wan 1\.3B \(19\.3 GB\)$/]],
    ['the model is in: the button names the engine', { models: [{ id: 'wan', name: 'Wan 1.3B' }], downloadBytes: 250_000_000 }, OFFERED, [/^Download the video engine \(0\.3 GB\)$/]],
    ['a failed download shows its error above the button', {}, { ...OFFERED, error: 'disk full' }, [/^disk full$/, /^Download Wan 1\.3B/]],
    ['nothing to download: the problem text', { problem: 'Video needs an NVIDIA card.' }, { ...OFFERED, offered: false }, [/^Video needs an NVIDIA card\.$/]],
    ['running: the share without decimals, Pause and Cancel', {}, { offered: true, downloading: true, paused: false, progress: 0.426 }, [/^Downloading… 43%$/, /^Pause$/, /^Cancel$/]],
    ['before the first report: 0 %', {}, { offered: true, downloading: true, paused: false, progress: null }, [/^Downloading… 0%$/]],
    ['paused: Resume and Cancel', {}, { offered: true, downloading: true, paused: true, progress: 0.5 }, [/^Paused at 50%$/, /^Resume$/, /^Cancel$/]],
    ['a card too small', { fits: false, minVramGb: 24, modelName: 'Wan 14B', gpuGb: 7.6 }, OFFERED, [/^Wan 14B needs a 24 GB graphics card and this computer's has 8 GB: it would stop for lack of memory here\.$/]],
    ['a card not known', { fits: false, gpuGb: null }, OFFERED, [/and this computer's card could not be read: it would stop/]],
  ])('%s', async (_name, over, download, texts) => {
    await mountPage({ setup: setupOf(over), download });
    const card = document.querySelector('.vd-setup') as HTMLElement;
    for (const t of texts) expect(within(card).getByText(t)).toBeInTheDocument();
    expect(screen.getByLabelText('Prompt')).toBeDisabled();
    expect(screen.getByLabelText('Prompt')).toHaveAttribute('placeholder', 'Download the video model to start');
  });

  it.each<[string, DownloadState, boolean]>([
    ['while a download runs, the other models cannot be chosen', { offered: true, downloading: true, paused: false, progress: 0.1 }, true],
    ['while it is paused they can', { offered: true, downloading: true, paused: true, progress: 0.1 }, false],
    ['with none under way they can', OFFERED, false],
  ])('%s', async (_name, download, othersDisabled) => {
    const { onPick } = await mountPage({ setup: setupOf(), download });
    const group = screen.getByRole('radiogroup', { name: 'Video model' });
    const [wan, big] = within(group).getAllByRole('radio');
    expect(wan).toHaveAttribute('aria-checked', 'true');
    expect(wan).toHaveClass('vd-choice--on');
    expect(wan).toBeEnabled();
    expect(big.hasAttribute('disabled')).toBe(othersDisabled);
    expect(big).toHaveTextContent('Wan 14BNeeds a 24 GB GPU61.2 GB · Sharper');
    expect(big.querySelector('.vd-chip--short')).not.toBeNull();
    expect(wan.querySelector('.tq-chip--accent')).toHaveTextContent('Fits your GPU');
    fireEvent.click(big);
    expect(onPick.mock.calls).toEqual(othersDisabled ? [] : [['wan-14b']]);
  });
});

const VIDEO_ENGINE_MISSING =
  "The video engine, stable-diffusion.cpp's sd-cli, is not on this computer: put it on PATH or in the folder that TARN_RS_ENGINES names.";
const PACKAGE_SETUP_TEXT =
  "Clips are made on this computer's GPU. Pick a model: each is a one-time download of the model and its text encoder, with the video engine the first time.";
const SYSTEM_SETUP_TEXT = "Clips are made on this computer's GPU. Pick a model: each is a one-time download of the model and its text encoder.";
const MODEL_IN: Partial<VideoSetup> = { problem: VIDEO_ENGINE_MISSING, models: [{ id: 'wan', name: 'Wan 1.3B' }], downloadBytes: 0 };

describe("the setup card with the computer's own engines", () => {
  it.each<[string, boolean, Partial<VideoSetup>, DownloadState, string[], string]>([
    ['package build, model in: the engine downloads', false, { models: [{ id: 'wan', name: 'Wan 1.3B' }], downloadBytes: 250_000_000 }, OFFERED,
      [PACKAGE_SETUP_TEXT, 'Download the video engine (0.3 GB)'], 'Download the video model to start'],
    ['model not in: only the model downloads', true, {}, OFFERED, [SYSTEM_SETUP_TEXT, 'Download Wan 1.3B (19.3 GB)'], 'Download the video model to start'],
    // The download refused for want of sd-cli: its sentence stands alone over the button.
    ['a refused download shows the sentence as it stands', true, {}, { ...OFFERED, error: VIDEO_ENGINE_MISSING },
      [SYSTEM_SETUP_TEXT, VIDEO_ENGINE_MISSING, 'Download Wan 1.3B (19.3 GB)'], 'Download the video model to start'],
    ['model in, sd-cli missing: the problem and no download', true, MODEL_IN, OFFERED, [SYSTEM_SETUP_TEXT, VIDEO_ENGINE_MISSING],
      "Put stable-diffusion.cpp's sd-cli on this computer to start"],
  ])('%s', async (_name, systemEngines, over, download, texts, placeholder) => {
    await mountPage({ setup: setupOf(over), download, systemEngines });
    const card = document.querySelector('.vd-setup') as HTMLElement;
    for (const t of texts) expect(within(card).getByText(t)).toBeInTheDocument();
    if (systemEngines) expect(card.textContent).not.toMatch(/the video engine/);
    if (over === MODEL_IN) expect(within(card).queryByRole('button', { name: /^Download/ })).toBeNull();
    expect(screen.getByLabelText('Prompt')).toHaveAttribute('placeholder', placeholder);
  });

  it('the page takes the fact from the hub start, and keeps the package wording without it', async () => {
    fake.answers.set('video_setup', () => setupOf(MODEL_IN));
    const { SystemEngines } = await import('../hub/systemEngines');
    await mountScreen();
    expect(await screen.findByText('Download the video engine (0.0 GB)')).toBeInTheDocument();
    act(() => SystemEngines.set(true));
    expect(screen.getByLabelText('Prompt')).toHaveAttribute('placeholder', "Put stable-diffusion.cpp's sd-cli on this computer to start");
    expect(screen.queryByRole('button', { name: /^Download/ })).toBeNull();
  });
});

describe('the top bar', () => {
  it('with one choice the model line is plain text, with the chosen resolution in place of the clip size', async () => {
    window.localStorage.setItem('tarn.video.resolution', '1080p');
    await mountPage({ setup: { ...READY, choices: [READY.choices[0]] } });
    expect(screen.getByText('Wan 1.3B · 1920×1080 · 2.1 s clips').tagName).toBe('SPAN');
    expect(screen.queryByTitle('Choose the video model')).toBeNull();
  });

  it('the Zell model keeps its own size and shows its note and placeholder', async () => {
    const zell = { ...READY, modelId: 'zell-nature-v2', modelName: 'Zell Nature', width: 64, height: 64, frames: 8, fps: 8 };
    await mountPage({ setup: zell });
    expect(screen.getByText('Zell Nature · 64×64 · 1 s clips', { exact: false })).toBeInTheDocument();
    expect(screen.getByText(/^Zell is an experimental landscape model: native 64×64/)).toBeInTheDocument();
    expect(screen.getByText('Choose a landscape prompt to make a short scene-anchored clip.')).toBeInTheDocument();
    expect(screen.getByLabelText('Prompt')).toHaveAttribute('placeholder', 'coastal scenery');
  });

  it('with two choices a button opens the model menu below its left edge; a row picks its model', async () => {
    const { onPick } = await mountPage({ picked: null });
    const button = screen.getByTitle('Choose the video model');
    expect(button).toHaveTextContent('Wan 1.3B · 1280×720 · 2.1 s clips');
    button.getBoundingClientRect = () => ({ left: 120, right: 400, top: 10, bottom: 36, width: 280, height: 26, x: 120, y: 10, toJSON: () => ({}) });
    fireEvent.click(button);
    const menu = screen.getByRole('menu');
    expect([menu.style.left, menu.style.top]).toEqual(['120px', '40px']);
    const rows = within(menu).getAllByRole('menuitem');
    expect(rows.map((r) => r.textContent)).toEqual(['Wan 1.3B · Downloaded · Fits your GPU', 'Wan 14B · 61.2 GB · Needs a 24 GB GPU']);
    // the model in use is checked; one not downloaded yet shows the download icon
    const { Icon } = await import('../../components/Icon');
    const markup = (name: string) => render(<Icon name={name} />).container.querySelector('.tq-icon')!.innerHTML;
    expect(rows.map((r) => r.querySelector('.tq-icon')!.innerHTML)).toEqual([markup('check'), markup('download')]);
    fireEvent.click(rows[1]);
    expect(onPick).toHaveBeenCalledWith('wan-14b');
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('Open folder opens the videos folder and names it in its hint', async () => {
    const { actions } = await mountPage();
    const open = screen.getByRole('button', { name: 'Open folder' });
    expect(open).toHaveAttribute('title', '/home/me/videos');
    fireEvent.click(open);
    expect(actions.openFolder).toHaveBeenCalledTimes(1);
  });
});

describe('the composer', () => {
  it.each<[string, { key: string; shiftKey?: boolean; isComposing?: boolean; keyCode?: number }, string, boolean, boolean]>([
    ['Enter sends the text and empties the box', { key: 'Enter' }, 'a fox runs', true, true],
    ['Enter on a blank text sends nothing and inserts no line break', { key: 'Enter' }, '  \n ', false, true],
    ['Shift+Enter breaks the line', { key: 'Enter', shiftKey: true }, 'a fox', false, false],
    ['Enter while an input method composes is left to it', { key: 'Enter', isComposing: true }, 'きつね', false, false],
    ['Enter reported as key 229 during composition is left alone too', { key: 'Enter', keyCode: 229 }, 'きつね', false, false],
  ])('%s', async (_name, key, text, sends, prevented) => {
    const { actions } = await mountPage({ picked: 'look:snow' });
    const input = screen.getByLabelText('Prompt');
    fireEvent.change(input, { target: { value: text } });
    const notPrevented = fireEvent.keyDown(input, key);
    expect(notPrevented).toBe(!prevented);
    expect(actions.submit.mock.calls).toEqual(sends ? [[text, 'look:snow', '720p']] : []);
    expect(input).toHaveValue(sends ? '' : text);
  });

  it('the send disc is enabled only when ready with a text, and sends at the chosen resolution, which is kept', async () => {
    const { actions, rerender } = await mountPage({ setup: null });
    const send = () => screen.getByRole('button', { name: 'Send' });
    expect(screen.getByLabelText('Prompt')).toBeDisabled();
    rerender({});
    expect(send()).toBeDisabled();
    fireEvent.change(screen.getByLabelText('Prompt'), { target: { value: 'rain on a lake' } });
    expect(send()).toBeEnabled();
    fireEvent.click(screen.getByRole('button', { name: 'Output resolution' }));
    fireEvent.click(screen.getByRole('option', { name: '4K' }));
    expect(window.localStorage.getItem('tarn.video.resolution')).toBe('4k');
    expect(screen.getByRole('button', { name: 'Output resolution' })).toHaveTextContent('4K');
    fireEvent.click(send());
    expect(actions.submit).toHaveBeenCalledWith('rain on a lake', null, '4k');
  });

  it('grows to its scroll height on a text change', async () => {
    await mountPage();
    const input = screen.getByLabelText('Prompt') as HTMLTextAreaElement;
    const heights: string[] = [];
    Object.defineProperty(input, 'scrollHeight', { configurable: true, get: () => (heights.push(input.style.height), 72) });
    fireEvent.change(input, { target: { value: 'one\ntwo\nthree' } });
    // set to 0 first so that a shorter text can shrink it
    expect(heights).toEqual(['0px']);
    expect(input.style.height).toBe('72px');
  });
});

describe('the clip cards', () => {
  it.each<[string, Partial<Clip>, string | null, string[]]>([
    ['queued without a resolution', { status: 'QUEUED', resolution: null }, 'Queued: starts when the clip before it is done.', ['Cancel']],
    ['queued at 4k', { status: 'QUEUED', resolution: '4k' }, 'Queued · 4K: starts when the clip before it is done.', ['Cancel']],
    ['running', { status: 'RUNNING', stage: 'SAMPLING', done: 4, total: 20 }, null, ['Stop']],
    ['done', { status: 'DONE', file: '/v/vid_1.avi', elapsedMs: 95_000 }, '2.1 s · 1280×720 · made in 1:35 · seed 7', ['Open', 'Show in folder', 'Reuse prompt', 'Delete']],
    ['failed with its error', { status: 'FAILED', error: 'sd exited with status 3' }, 'sd exited with status 3', ['Try again', 'Remove']],
    ['failed without one', { status: 'FAILED', error: null }, 'The clip failed.', ['Try again', 'Remove']],
    ['stopped', { status: 'CANCELLED' }, 'Stopped.', ['Try again', 'Remove']],
  ])('%s', async (_name, over, line, buttons) => {
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    await mountPage({ clips: [clipOf(over)] });
    const card = document.querySelector('.vd-clip') as HTMLElement;
    const caption = card.querySelector('.vd-clip__body .caption');
    expect(caption?.textContent ?? null).toEqual(line === null ? null : expect.stringContaining(line));
    if (over.status === 'FAILED') expect(caption).toHaveClass('text-error');
    expect(within(card.querySelector('.vd-clip__actions') as HTMLElement).getAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
    expect(card.querySelector('.vd-player') !== null).toBe(over.status === 'DONE');
    expect(card.querySelector('.vd-clip__running') !== null).toBe(over.status === 'RUNNING');
  });

  it('only the newest finished clip plays by itself; a clip with zero sizes has the default aspect', async () => {
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    await mountPage({
      clips: [
        clipOf({ id: 'vid_4', status: 'QUEUED' }),
        clipOf({ id: 'vid_3', status: 'DONE', file: '/v/3.avi', width: 0, height: 0 }),
        clipOf({ id: 'vid_2', status: 'DONE', file: '/v/2.avi' }),
      ],
    });
    const players = [...document.querySelectorAll('.vd-player')] as HTMLElement[];
    expect(players.map((p) => p.getAttribute('aria-label'))).toEqual(['Pause', 'Play']);
    expect(players[0].style.aspectRatio).toBe(String(832 / 480));
    expect(players[1].style.aspectRatio).toBe(String(1280 / 720));
  });

  it('Try again submits at the clip resolution, or 720p for a clip made without one', async () => {
    const { actions } = await mountPage({ clips: [clipOf({ id: 'a', status: 'FAILED', resolution: '1080p', modelId: 'look:snow' }), clipOf({ id: 'b', status: 'CANCELLED', resolution: null })] });
    for (const b of screen.getAllByRole('button', { name: 'Try again' })) fireEvent.click(b);
    expect(actions.submit.mock.calls).toEqual([
      ['a fox in snow', 'look:snow', '1080p'],
      ['a fox in snow', 'wan', '720p'],
    ]);
  });

  it('Reuse takes the prompt, resolution and model, and puts the caret at the end on the next frame', async () => {
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    const { onPick } = await mountPage({ clips: [clipOf({ status: 'DONE', file: '/v/1.avi', resolution: '4k', modelId: 'look:snow', prompt: 'snow on pines' })] });
    fireEvent.click(screen.getByRole('button', { name: 'Reuse prompt' }));
    const input = screen.getByLabelText('Prompt') as HTMLTextAreaElement;
    expect(input).toHaveValue('snow on pines');
    expect(onPick).toHaveBeenCalledWith('look:snow');
    expect(window.localStorage.getItem('tarn.video.resolution')).toBe('4k');
    expect(input).not.toHaveFocus();
    act(() => frames.forEach((f) => f(0)));
    expect(input).toHaveFocus();
    expect([input.selectionStart, input.selectionEnd]).toEqual([13, 13]);
  });

  it('Delete arms per card, disarms by itself after four seconds, and deletes on a second click', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    const { actions } = await mountPage({ clips: [clipOf({ id: 'a', status: 'DONE', file: '/v/a.avi' }), clipOf({ id: 'b', status: 'DONE', file: '/v/b.avi' })] });
    const [a, b] = screen.getAllByRole('button', { name: 'Delete' });
    fireEvent.click(a);
    expect(a).toHaveTextContent('Delete the file?');
    expect(b).toHaveTextContent('Delete');
    act(() => vi.advanceTimersByTime(3999));
    expect(a).toHaveTextContent('Delete the file?');
    act(() => vi.advanceTimersByTime(1));
    expect(a).toHaveTextContent(/^Delete$/);
    expect(actions.delete).not.toHaveBeenCalled();
    fireEvent.click(a);
    act(() => vi.advanceTimersByTime(3000));
    fireEvent.click(a);
    expect(actions.delete.mock.calls).toEqual([['a']]);
    expect(a).toHaveTextContent(/^Delete$/);
  });

  it('a running clip shows its stage, its share and the time so far, ticking each second', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(Date.UTC(2026, 0, 1, 12, 0, 5));
    await mountPage({ clips: [clipOf({ status: 'RUNNING', stage: 'SAMPLING', done: 10, total: 20, startedAt: Date.UTC(2026, 0, 1, 12, 0, 0) })] });
    const running = document.querySelector('.vd-clip__running') as HTMLElement;
    expect(within(running).getByText('Rendering · step 10 of 20')).toBeInTheDocument();
    expect(within(running).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '40');
    expect(within(running).getByText('0:05')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1000));
    expect(within(running).getByText('0:06')).toBeInTheDocument();
  });
});

describe('the player', () => {
  const response = (status: number, body = new Uint8Array(0)) => ({ ok: status >= 200 && status < 300, status, arrayBuffer: async () => body.buffer });

  it.each<[string, () => unknown]>([
    ['a file answering 404', () => Promise.resolve(response(404))],
    ['a fetch that cannot be made', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a file that is not an AVI', () => Promise.resolve(response(200, new Uint8Array(40)))],
  ])('%s shows the failure caption', async (_name, answer) => {
    const fetch = vi.fn(answer);
    vi.stubGlobal('fetch', fetch);
    const { AviPlayer } = await import('./AviPlayer');
    render(<AviPlayer file="/home/me/videos/vid_1.avi" autoPlay aspect={16 / 9} />);
    await waitFor(() => expect(screen.getByText("This clip can't play here. Use Open to play it in your video player.")).toBeInTheDocument());
    expect(fetch).toHaveBeenCalledWith(`/__asset/${encodeURIComponent('/home/me/videos/vid_1.avi')}`);
  });

  it('fetches nothing before it has been seen, then once', async () => {
    const observed: Array<(entries: Array<{ isIntersecting: boolean }>) => void> = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(cb: (entries: Array<{ isIntersecting: boolean }>) => void) {
          observed.push(cb);
        }
        observe() {}
        disconnect() {}
      },
    );
    const fetch = vi.fn(() => new Promise(() => {}));
    vi.stubGlobal('fetch', fetch);
    const { AviPlayer } = await import('./AviPlayer');
    render(<AviPlayer file="/v/1.avi" autoPlay={false} aspect={1} />);
    await act(async () => {});
    expect(fetch).not.toHaveBeenCalled();
    act(() => observed[0]([{ isIntersecting: true }]));
    act(() => observed[0]([{ isIntersecting: false }]));
    act(() => observed[0]([{ isIntersecting: true }]));
    await act(async () => {});
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it('stops playing by itself when it is no longer the newest clip, and starts when it becomes it again', async () => {
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    const { AviPlayer } = await import('./AviPlayer');
    const view = render(<AviPlayer file="/v/1.avi" autoPlay aspect={1} />);
    view.rerender(<AviPlayer file="/v/1.avi" autoPlay={false} aspect={1} />);
    expect(screen.getByRole('button', { name: 'Play' })).toBeInTheDocument();
    view.rerender(<AviPlayer file="/v/1.avi" autoPlay aspect={1} />);
    expect(screen.getByRole('button', { name: 'Pause' })).toBeInTheDocument();
  });

  it('a click or Enter toggles it between Pause and Play', async () => {
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    const { AviPlayer } = await import('./AviPlayer');
    render(<AviPlayer file="/v/1.avi" autoPlay aspect={1} />);
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    fireEvent.keyDown(screen.getByRole('button', { name: 'Play' }), { key: 'Enter' });
    expect(screen.getByRole('button', { name: 'Pause' })).toBeInTheDocument();
  });

  describe('playing', () => {
    // Three frames of 1, 2 and 3 bytes at 10 fps: a decoded picture says by its size which frame it is.
    const avi = () => {
      const text = (t: string) => [...t].map((c) => c.charCodeAt(0));
      const u32 = (n: number) => [n & 255, (n >> 8) & 255, (n >> 16) & 255, n >>> 24];
      const chunk = (id: string, body: number[]) => [...text(id), ...u32(body.length), ...body, ...(body.length % 2 ? [0] : [])];
      const avih = [...u32(100_000), ...new Array(28).fill(0), ...u32(32), ...u32(24), ...new Array(16).fill(0)];
      const body = [...text('AVI '), ...chunk('LIST', [...text('hdrl'), ...chunk('avih', avih)]), ...chunk('LIST', [...text('movi'), ...chunk('00dc', [1]), ...chunk('00dc', [2, 2]), ...chunk('00dc', [3, 3, 3])])];
      return new Uint8Array([...text('RIFF'), ...u32(body.length), ...body]);
    };
    type Bitmap = { width: number; height: number; frame: number; close: ReturnType<typeof vi.fn> };
    let bitmaps: Bitmap[];
    let decoded: number[];
    let draws: number[];
    let decode: (blob: Blob) => Promise<Bitmap>;
    const realContext = HTMLCanvasElement.prototype.getContext;

    beforeEach(() => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date', 'requestAnimationFrame'] });
      bitmaps = [];
      decoded = [];
      draws = [];
      decode = async (blob) => {
        const b = { width: 32, height: 24, frame: blob.size - 1, close: vi.fn() };
        bitmaps.push(b);
        return b;
      };
      vi.stubGlobal('createImageBitmap', (blob: Blob) => {
        decoded.push(blob.size - 1);
        return decode(blob);
      });
      HTMLCanvasElement.prototype.getContext = (() => ({ drawImage: (b: Bitmap) => draws.push(b.frame) })) as never;
      const file = avi();
      vi.stubGlobal('fetch', vi.fn(async () => ({ ok: true, status: 200, arrayBuffer: async () => file.buffer })));
    });
    afterEach(() => {
      HTMLCanvasElement.prototype.getContext = realContext;
    });

    const settle = () => act(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
    const mountPlayer = async (autoPlay: boolean) => {
      const { AviPlayer } = await import('./AviPlayer');
      const view = render(<AviPlayer file="/v/1.avi" autoPlay={autoPlay} aspect={4 / 3} />);
      await settle();
      return view;
    };

    it('paused, it draws frame 0 under the play badge and decodes nothing more', async () => {
      await mountPlayer(false);
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(draws).toEqual([0]);
      expect(decoded).toEqual([0]);
      expect(document.querySelector('.vd-player__play')).not.toBeNull();
      expect(bitmaps.every((b) => b.close.mock.calls.length === 1)).toBe(true);
    });

    it('playing, it decodes the next frame ahead, draws it when due, loops, and lets go of every bitmap', async () => {
      const view = await mountPlayer(true);
      expect(draws).toEqual([0]);
      // the next frame is decoded at once but drawn only when its time comes
      expect(decoded).toEqual([0, 1]);
      await act(() => vi.advanceTimersByTimeAsync(99));
      expect(draws).toEqual([0]);
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(draws).toEqual([0, 1]);
      await act(() => vi.advanceTimersByTimeAsync(300));
      expect(draws).toEqual([0, 1, 2, 0, 1]);
      expect(document.querySelector('.vd-player__play')).toBeNull();
      view.unmount();
      await act(() => vi.advanceTimersByTimeAsync(500));
      expect(bitmaps.every((b) => b.close.mock.calls.length === 1)).toBe(true);
      expect(draws).toHaveLength(5);
    });

    it('skips a frame that does not decode and goes on with the one after', async () => {
      const good = decode;
      decode = (blob) => (blob.size === 2 ? Promise.reject(new Error('bad JPEG')) : good(blob));
      await mountPlayer(true);
      await act(() => vi.advanceTimersByTimeAsync(300));
      expect(draws).toEqual([0, 2, 0]);
      expect(screen.queryByText(/can't play here/)).toBeNull();
    });

    it('a pause stops the loop after its wait and keeps the frame; Play goes on from it', async () => {
      await mountPlayer(true);
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(draws).toEqual([0, 1]);
      fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(draws).toEqual([0, 1]);
      expect(bitmaps.every((b) => b.close.mock.calls.length === 1)).toBe(true);
      fireEvent.click(screen.getByRole('button', { name: 'Play' }));
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(draws).toEqual([0, 1, 2]);
    });

    it('out of view it decodes nothing, and back in view it goes on from the frame it showed', async () => {
      let seen: (entries: Array<{ isIntersecting: boolean }>) => void = () => {};
      vi.stubGlobal(
        'IntersectionObserver',
        class {
          constructor(cb: typeof seen) {
            seen = cb;
          }
          observe() {}
          disconnect() {}
        },
      );
      await mountPlayer(true);
      expect(decoded).toEqual([]);
      act(() => seen([{ isIntersecting: true }]));
      await settle();
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(draws).toEqual([0, 1]);
      act(() => seen([{ isIntersecting: false }]));
      await act(() => vi.advanceTimersByTimeAsync(1000));
      const away = decoded.length;
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(decoded).toHaveLength(away);
      expect(draws).toEqual([0, 1]);
      act(() => seen([{ isIntersecting: true }]));
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(draws).toEqual([0, 1, 2]);
      // every bitmap let go once, but the one decoded ahead and waiting for its time
      expect(bitmaps.map((b) => b.close.mock.calls.length).sort()).toEqual([...new Array(bitmaps.length - 1).fill(1), 0].sort());
    });

    it('falling more than four frames behind starts the pacing afresh instead of racing to catch up', async () => {
      const good = decode;
      const slow = held<Bitmap>();
      await mountPlayer(true);
      // frame 2's decode, started when frame 1 is drawn, takes a whole second
      decode = (blob) => (blob.size === 3 ? slow.promise : good(blob));
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(draws).toEqual([0, 1]);
      await act(() => vi.advanceTimersByTimeAsync(1000));
      decode = good;
      const b = { width: 32, height: 24, frame: 2, close: vi.fn() };
      bitmaps.push(b);
      await act(async () => slow.release(b));
      await settle();
      // drawn late, then the next one waits its full frame time
      expect(draws).toEqual([0, 1, 2]);
      await act(() => vi.advanceTimersByTimeAsync(99));
      expect(draws).toEqual([0, 1, 2]);
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(draws).toEqual([0, 1, 2, 0]);
    });
  });
});

