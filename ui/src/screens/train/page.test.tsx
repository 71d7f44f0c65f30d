import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LookRequest, Run, Thumb, TrainState } from '../../api/train';
import { removeFakeHost, type FakeHost } from '../../test/fakeHost';
import { held } from '../../test/held';
import { installTrainHost, runOf, stateOf, thumbOf } from '../../test/train';

let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  fake = installTrainHost();
  fake.answers.set('train_look_thumbs', (args) => (args as { paths: string[] }).paths.map((p) => thumbOf(p)));
  for (const c of ['train_stop', 'train_delete', 'train_open_folder', 'train_set_folder', 'train_reveal_model', 'train_install_video', 'train_install_video_cancel', 'train_install_video_clear'])
    fake.answers.set(c, () => null);
  fake.answers.set('train_log', () => '');
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeHost();
});

const calls = (command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);
const named = (...names: string[]) => fake.calls.filter((c) => names.includes(c.command)).map((c) => c.command);
const drop = (paths: string[]) => act(() => fake.emit('tarn-shell:drop', { type: 'drop', paths }));

async function mountScreen(state: TrainState | (() => TrainState) = stateOf(), runs: Run[] = []) {
  fake.answers.set('train_state', typeof state === 'function' ? state : () => state);
  fake.answers.set('train_runs', () => runs);
  const { TrainScreen } = await import('./TrainScreen');
  const store = await import('./store');
  const view = render(<TrainScreen />);
  await waitFor(() => expect(calls('train_runs')).toHaveLength(1));
  await act(async () => {});
  return { ...view, store };
}

// A form holding the given files, added from the dialog.
async function formWith(paths: string[], thumbs?: (p: string) => Thumb) {
  if (thumbs) fake.answers.set('train_look_thumbs', (args) => (args as { paths: string[] }).paths.map(thumbs));
  const mounted = await mountScreen();
  fake.dialogAnswers.push(paths);
  fireEvent.click(screen.getByRole('button', { name: 'Choose clips and photos' }));
  await waitFor(() => expect(document.querySelectorAll('.tr-thumb')).toHaveLength(paths.length));
  return mounted;
}

const SEVEN = ['/f/a.mp4', '/f/b.mov', '/f/c.MKV', '/f/1.jpg', '/f/2.png', '/f/3.webp', '/f/4.jpeg'];
const startButton = () => screen.getByRole('button', { name: /^Start/ });
const startCaption = () => document.querySelector('.tr-start__caption')?.textContent;

describe('the faces of the page', () => {
  it('a failed first read shows its error while there is no state, and only then', async () => {
    let fail = true;
    await mountScreen(() => {
      if (fail) throw 'The back end is gone';
      return stateOf();
    });
    expect(screen.getByText('The back end is gone')).toHaveClass('text-error');
    fail = false;
    fake.answers.set('train_runs', () => {
      throw 'runs gone';
    });
    act(() => fake.emit('tarn:train', { kind: 'runs' }));
    await screen.findByText('Clips and photos');
    expect(screen.queryByText(/gone$/)).toBeNull();
  });

  it.each<[string, TrainState, string]>([
    ['without an NVIDIA card, the unavailable card', stateOf({ unsupported: 'Training needs an NVIDIA graphics card, and none was found.' }), 'Training is not available here'],
    ['with the tools in, the form', stateOf(), 'Clips and photos'],
    ['without them, the setup card', stateOf({}, { installed: false }), 'Set up video training'],
  ])('%s', async (_name, state, title) => {
    await mountScreen(state);
    expect(screen.getByRole('heading', { name: 'Train Studio' })).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: title })).toBeInTheDocument();
    if (state.unsupported) expect(screen.getByText(state.unsupported)).toHaveClass('text-secondary');
  });

  it('coming back to the page shows the kept data at once and reads the state again', async () => {
    const { unmount } = await mountScreen(stateOf({}, { baseInstalled: false }));
    unmount();
    fake.answers.set('train_state', () => stateOf());
    const { TrainScreen } = await import('./TrainScreen');
    render(<TrainScreen />);
    expect(startCaption()).toBe('Get Wan 2.1 1.3B in Studio first: the look is made for it.');
    await waitFor(() => expect(startCaption()).toBe('Add a few clips or photos to learn from.'));
    expect(calls('train_runs')).toHaveLength(1);
  });

  it('the shown run stands alone once the list holds it; an id the list lacks shows the form', async () => {
    const { store } = await mountScreen(stateOf(), [runOf()]);
    act(() => store.TrainMemory.set('not-yet'));
    expect(screen.getByText('Clips and photos')).toBeInTheDocument();
    act(() => store.TrainMemory.set(runOf().id));
    expect(screen.getByRole('heading', { name: 'Harbour dusk' })).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: 'Train Studio' })).toBeNull();
  });
});

describe('the setup card', () => {
  const notInstalled = (over: Partial<TrainState> = {}, installing: TrainState['looks']['installing'] = null) =>
    stateOf(over, { installed: false, installing });

  it('shows the card and the folder with its free space, a warning below what the setup needs', async () => {
    await mountScreen(notInstalled({ freeBytes: 9_000_000_000, folder: '/mnt/small/train' }));
    expect(screen.getByText('NVIDIA GeForce RTX 3060 · 12 GB')).toBeInTheDocument();
    expect(screen.getByTitle('/mnt/small/train')).toHaveTextContent('/mnt/small/train');
    const free = screen.getByText(/free on that disk/);
    expect(free).toHaveTextContent('9.0 GB free on that disk; the setup and a run need about 12.9 GB. Choose a folder on another disk.');
    expect(free).toHaveClass('text-warning');
    expect(screen.getByText(/about 6\.2 GB to download, once/)).toBeInTheDocument();
  });

  it.each([
    ['downloads its own uv', false, 'Tarn sets up its own copy in one go: about 6.2 GB to download, once. It does not touch any Python you have.'],
    [
      "uses the computer's own uv",
      true,
      'Tarn sets up its own copy in one go, with the uv of this computer: about 6.2 GB to download, once. It does not touch any Python you have.',
    ],
  ])('the card says where uv comes from: %s', async (_name, systemEngines, text) => {
    const { SystemEngines } = await import('../hub/systemEngines');
    SystemEngines.set(systemEngines);
    await mountScreen(notInstalled());
    expect(document.querySelector('.tr-card p')!.textContent).toContain(text);
  });

  it('a card not known and free space not known', async () => {
    await mountScreen(notInstalled({ gpuName: null, gpuGb: null, freeBytes: null }));
    expect(screen.getByText('Not known')).toBeInTheDocument();
    expect(screen.queryByText(/free on that disk/)).toBeNull();
  });

  it('plenty of room reads plainly', async () => {
    await mountScreen(notInstalled());
    expect(screen.getByText('40.0 GB free on that disk')).not.toHaveClass('text-warning');
  });

  it('the set-up button starts the setup and reads the state again', async () => {
    await mountScreen(notInstalled());
    fireEvent.click(screen.getByRole('button', { name: 'Set up video training (6.2 GB)' }));
    await waitFor(() => expect(calls('train_state')).toHaveLength(2));
    expect(named('train_install_video', 'train_install_video_clear', 'train_state')).toEqual(['train_state', 'train_install_video', 'train_state']);
  });

  it('while it runs: the bar, moving by itself at total 0, the step line and Stop', async () => {
    await mountScreen(notInstalled({}, { step: 'Getting the installer (uv)', done: 0, total: 0, error: null }));
    const bar = document.querySelector('.tr-card .tq-progress');
    expect(bar).not.toHaveAttribute('aria-valuenow');
    expect(screen.getByText('Getting the installer (uv)… 1 MB of about 1 MB')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: /^Set up/ })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(calls('train_state')).toHaveLength(2));
    expect(named('train_install_video_cancel')).toHaveLength(1);
  });

  it('the bar of a setup half way', async () => {
    await mountScreen(notInstalled({}, { step: 'Getting PyTorch', done: 3_108_074_865, total: 6_216_149_731, error: null }));
    expect(document.querySelector('.tr-card .tq-progress')).toHaveAttribute('aria-valuenow', '50');
    expect(screen.getByText('Getting PyTorch… 3.1 GB of about 6.2 GB')).toBeInTheDocument();
  });

  it('after a failure: the failure and Try again, which clears first', async () => {
    const error = 'The setup was stopped. Start it again to go on where it was.';
    await mountScreen(notInstalled({}, { step: 'Getting PyTorch', done: 10, total: 100, error }));
    expect(screen.getByText(error)).toHaveClass('tr-failure');
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(calls('train_state')).toHaveLength(2));
    expect(named('train_install_video_clear', 'train_install_video')).toEqual(['train_install_video_clear', 'train_install_video']);
  });

  it('Change folder sets the chosen folder, the same one too; a cancel sets nothing', async () => {
    await mountScreen(notInstalled());
    const change = screen.getByRole('button', { name: 'Change folder' });
    fake.dialogAnswers.push('/home/me/train', null, '/mnt/big/train');
    for (let i = 1; i <= 3; i++) {
      fireEvent.click(change);
      await waitFor(() => expect(calls('train_state')).toHaveLength(1 + i));
    }
    expect(calls('train_set_folder')).toEqual([{ folder: '/home/me/train' }, { folder: '/mnt/big/train' }]);
    expect(fake.dialogCalls.map((o) => o?.defaultPath)).toEqual(['/home/me/train', '/home/me/train', '/home/me/train']);
  });

  it("a failed action shows at the card's foot until the next action clears it", async () => {
    await mountScreen(notInstalled());
    fake.answers.set('train_install_video', () => {
      throw 'Tarn is closing.';
    });
    fireEvent.click(screen.getByRole('button', { name: /^Set up video training/ }));
    expect(await screen.findByText('Tarn is closing.')).toHaveClass('text-error');
    expect(calls('train_state')).toHaveLength(2);
    fake.dialogAnswers.push(null);
    fireEvent.click(screen.getByRole('button', { name: 'Change folder' }));
    await waitFor(() => expect(screen.queryByText('Tarn is closing.')).toBeNull());
  });

  it('"installed" turning true on a state event replaces the card with the form', async () => {
    let state = notInstalled({}, { step: 'Getting the captioning model', done: 1, total: 2, error: null });
    await mountScreen(() => state);
    state = stateOf();
    act(() => fake.emit('tarn:train', { kind: 'state' }));
    await screen.findByText('Clips and photos');
  });
});

describe('adding files to the form', () => {
  it('a dialog answer of 350 paths: 300 tiles and the message, Add more off; a drop at 300 adds none and says the room is 0', async () => {
    const paths = Array.from({ length: 350 }, (_, i) => `/f/shot-${i}.mp4`);
    await mountScreen();
    fake.dialogAnswers.push(paths);
    fireEvent.click(screen.getByRole('button', { name: 'Choose clips and photos' }));
    await waitFor(() => expect(document.querySelectorAll('.tr-thumb')).toHaveLength(300));
    expect(calls('train_look_thumbs')).toEqual([{ paths: paths.slice(0, 300) }]);
    expect(screen.getByText('A run takes at most 300 clips and photos; the first 300 were added.')).toHaveClass('text-warning');
    expect(screen.getByRole('button', { name: 'Add more' })).toBeDisabled();
    drop(['/f/more.jpg']);
    expect(await screen.findByText('A run takes at most 300 clips and photos; the first 0 were added.')).toBeInTheDocument();
    expect(calls('train_look_thumbs')).toHaveLength(1);
  });

  it('a drop while dragging: the hover state, then repeats with other letter case add nothing', async () => {
    await formWith(['/f/Beach.jpg']);
    act(() => fake.emit('tarn-shell:drop', { type: 'enter' }));
    expect(document.querySelector('.tr-drop')).toHaveClass('tr-drop--hover');
    expect(screen.getByText('Let go to add them')).toBeInTheDocument();
    drop(['/f/beach.JPG', '/f/notes.txt']);
    expect(document.querySelector('.tr-drop')).not.toHaveClass('tr-drop--hover');
    expect(await screen.findByText(/^Those are not clips or photos Tarn can learn from/)).toBeInTheDocument();
    expect(calls('train_look_thumbs')).toHaveLength(1);
    expect(document.querySelectorAll('.tr-thumb')).toHaveLength(1);
  });

  it('a text file is never asked about, beside a clip that is', async () => {
    await mountScreen();
    drop(['/f/notes.txt', '/f/clip.MP4']);
    await waitFor(() => expect(document.querySelectorAll('.tr-thumb')).toHaveLength(1));
    expect(calls('train_look_thumbs')).toEqual([{ paths: ['/f/clip.MP4'] }]);
    expect(screen.queryByText(/^Those are not/)).toBeNull();
  });

  it('tiles: a photo lazily with its name, a clip with its size, a problem with its reason; the counts and the hint', async () => {
    await formWith([...SEVEN, '/f/gone.jpg'], (p) => (p === '/f/gone.jpg' ? thumbOf(p, { url: null, bytes: 0, problem: 'Not found.' }) : thumbOf(p)));
    const photo = screen.getByAltText('1.jpg');
    expect(photo).toHaveAttribute('loading', 'lazy');
    expect(photo.closest('.tr-thumb')).toHaveAttribute('title', '/f/1.jpg');
    const clip = screen.getByText('a.mp4').closest('.tr-thumb')!;
    expect(clip).toHaveTextContent('a.mp43 MB');
    const bad = screen.getByTitle('Not found.');
    expect(bad).toHaveClass('tr-thumb--bad');
    expect(screen.getByText('1 file cannot be used and will be left out.')).toHaveClass('text-warning');
    expect(document.querySelector('.tr-counts')).toHaveTextContent('3 clips and 4 photos · Good: steady shots, each a few seconds or more, teach it best.');
    expect(within(bad).getByRole('button', { name: 'Remove gone.jpg' })).toHaveAttribute('title', 'Remove this one');
  });

  it('a remove button drops its tile, Remove all drops every one', async () => {
    await formWith(['/f/a.mp4', '/f/b.jpg']);
    fireEvent.click(screen.getByRole('button', { name: 'Remove a.mp4' }));
    expect(document.querySelectorAll('.tr-thumb')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Remove all' }));
    expect(document.querySelectorAll('.tr-thumb')).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Choose clips and photos' })).toBeEnabled();
  });

  it('while the pictures are read: the spinner and the button off; a failure goes to the pick line', async () => {
    const answer = held<Thumb[]>();
    fake.answers.set('train_look_thumbs', () => answer.promise);
    await mountScreen();
    drop(['/f/a.mp4']);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Choose clips and photos' })).toBeDisabled());
    expect(document.querySelector('.tr-drop .tq-spinner')).not.toBeNull();
    await act(async () => answer.fail('Could not read the files'));
    expect(screen.getByText('Could not read the files')).toHaveClass('text-warning');
    expect(document.querySelector('.tr-drop .tq-spinner')).toBeNull();
  });

  it('a cancelled dialog changes nothing', async () => {
    await mountScreen();
    fake.dialogAnswers.push(null);
    fireEvent.click(screen.getByRole('button', { name: 'Choose clips and photos' }));
    await act(async () => {});
    expect(calls('train_look_thumbs')).toEqual([]);
  });
});

describe('the form: why Start waits, the estimate and the start', () => {
  it('3 clips and 4 photos with no ready look yet: the estimate, and Start sends the files', async () => {
    const run = runOf({ id: 'new-run', name: 'Harbour' });
    fake.answers.set('train_start_look', () => run);
    const { store } = await formWith(SEVEN);
    expect(startCaption()).toBe('About 57 min on your card, then it makes a sample clip. Studio waits while it trains. You can leave this page.');
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: '  Harbour  ' } });
    expect(screen.getByText(/^Studio lists it as/)).toHaveTextContent("Studio lists it as Wan 2.1 1.3B · Harbour, beside the model's own look.");
    fireEvent.click(startButton());
    await waitFor(() => expect(store.TrainMemory.get()).toBe('new-run'));
    expect(calls('train_start_look')).toEqual([{ request: { name: 'Harbour', files: SEVEN, fromRun: null, epochs: null } satisfies LookRequest }]);
  });

  it.each<[string, string, number | null]>([
    ['50 sends 40', '50', 40],
    ['0 sends null', '0', null],
    ['empty sends null', '', null],
    ['12 sends 12', '12', 12],
  ])('Advanced › Passes: %s', async (_name, passes, epochs) => {
    fake.answers.set('train_start_look', () => runOf());
    await formWith(['/f/a.jpg']);
    const advanced = screen.getByRole('button', { name: 'Advanced' });
    expect(advanced).toHaveAttribute('aria-expanded', 'false');
    fireEvent.click(advanced);
    fireEvent.change(screen.getByPlaceholderText('Auto'), { target: { value: passes } });
    fireEvent.click(startButton());
    await waitFor(() => expect(calls('train_start_look')).toHaveLength(1));
    expect(calls('train_start_look')[0]).toEqual({ request: { name: 'My look', files: ['/f/a.jpg'], fromRun: null, epochs } });
  });

  it.each<[string, Partial<TrainState>, Partial<TrainState['looks']>, Run[], string]>([
    ['a run working now', { working: 'busy' }, { baseInstalled: false }, [runOf({ id: 'busy', name: 'Dusk' })], 'Dusk is training now. One model trains at a time.'],
    ['the base model missing', {}, { baseInstalled: false }, [], 'Get Wan 2.1 1.3B in Studio first: the look is made for it.'],
    ['no file yet', {}, {}, [], 'Add a few clips or photos to learn from.'],
  ])('Start waits for %s', async (_name, over, looks, runs, why) => {
    await mountScreen(stateOf(over, looks), runs);
    expect(startButton()).toBeDisabled();
    expect(startCaption()).toBe(why);
  });

  it('the base model missing: its button hands it to Studio; a card too small warns', async () => {
    await mountScreen(stateOf({ gpuGb: 5.6 }, { baseInstalled: false, fits: false }));
    const { VideoPick } = await import('../video/pick');
    const { PageMemory } = await import('../hub/pages');
    expect(screen.getByText('Training needs a 8 GB graphics card, and yours has 6 GB: it would run out of memory.')).toHaveClass('text-warning');
    expect(screen.getByText('Wan 2.1 1.3B · Needs a 8 GB card')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Get Wan 2.1 1.3B in Studio (18.7 GB)' }));
    expect([VideoPick.take(), PageMemory.get()]).toEqual(['wan2.1-t2v-1.3b', 'studio']);
  });

  it('the caption of an installed base that fits, and a card of unknown memory', async () => {
    await mountScreen(stateOf({ gpuGb: null }, { fits: null }));
    expect(screen.getByText('Wan 2.1 1.3B · Needs a 8 GB card · In Studio')).toBeInTheDocument();
    expect(screen.queryByText(/it would run out of memory/)).toBeNull();
  });

  it('short of room: the warning with the free space', async () => {
    await mountScreen(stateOf({ freeBytes: 2_000_000_000 }));
    expect(screen.getByText(/^A look wants about/)).toHaveTextContent(
      'A look wants about 12.9 GB free in the training folder the first time; there are 2.0 GB. Change the folder below to one on a disk with more room.',
    );
  });

  it('a failed start shows under the Start row, and Start is back', async () => {
    const answer = held<Run>();
    fake.answers.set('train_start_look', () => answer.promise);
    await formWith(['/f/a.jpg']);
    fireEvent.click(startButton());
    await waitFor(() => expect(startButton()).toHaveTextContent('Starting…'));
    expect(startButton()).toBeDisabled();
    await act(async () => answer.fail('This needs about 12 GB free in /x, and there are 2 GB.'));
    expect(screen.getByText('This needs about 12 GB free in /x, and there are 2 GB.')).toHaveClass('text-error');
    expect(startButton()).toHaveTextContent('Start training');
  });

  it('a name is at most 60 characters', async () => {
    await mountScreen();
    expect(screen.getByLabelText('Name')).toHaveAttribute('maxLength', '60');
  });

  it("Train again fills the form with the earlier run's pieces; a drop switches back to files", async () => {
    const earlier = runOf({ id: 'old', name: 'Harbour', status: 'ready' });
    fake.answers.set('train_start_look', () => runOf());
    fake.answers.set('train_state', () => stateOf());
    fake.answers.set('train_runs', () => [earlier]);
    const store = await import('./store');
    store.trainAgain(earlier);
    const { TrainScreen } = await import('./TrainScreen');
    render(<TrainScreen />);
    expect(await screen.findByText('The pieces and photos of the earlier run (3 clips and 4 photos), with their descriptions')).toBeInTheDocument();
    expect(screen.getByLabelText('Name')).toHaveValue('Harbour');
    expect(startCaption()).toMatch(/^About as long as the earlier run, then/);
    fireEvent.click(startButton());
    await waitFor(() => expect(calls('train_start_look')).toHaveLength(1));
    expect(calls('train_start_look')[0]).toEqual({ request: { name: 'Harbour', files: [], fromRun: 'old', epochs: null } });
    drop(['/f/a.jpg']);
    await waitFor(() => expect(document.querySelectorAll('.tr-thumb')).toHaveLength(1));
    expect(screen.queryByText(/^The pieces and photos of the earlier run/)).toBeNull();
  });

  it('"Use others" drops the earlier pieces', async () => {
    const store = await import('./store');
    store.trainAgain(runOf({ id: 'old', status: 'stopped' }));
    await mountScreen();
    fireEvent.click(screen.getByRole('button', { name: 'Use others' }));
    expect(screen.getByRole('button', { name: 'Choose clips and photos' })).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
  });
});

describe('the folder line', () => {
  it('Change sets only another folder; a failure shows on the line', async () => {
    await mountScreen();
    expect(document.querySelector('.tr-folder')).toHaveTextContent('Training folder: /home/me/train · 40.0 GB free');
    const change = screen.getByRole('button', { name: 'Change' });
    expect(change).toHaveAttribute('title', 'Another folder needs the setup again; this one stays until you delete it');
    fake.dialogAnswers.push('/home/me/train');
    fireEvent.click(change);
    await act(async () => {});
    expect(calls('train_set_folder')).toEqual([]);
    fake.answers.set('train_set_folder', () => {
      throw 'Wait for the training or the setup to finish first.';
    });
    fake.dialogAnswers.push('/mnt/big');
    fireEvent.click(change);
    expect(await screen.findByText('Wait for the training or the setup to finish first.')).toHaveClass('text-error');
    expect(calls('train_set_folder')).toEqual([{ folder: '/mnt/big' }]);
  });
});

describe('a run', () => {
  async function mountRun(run: Run) {
    const { RunView } = await import('./RunView');
    const store = await import('./store');
    const view = render(<RunView run={run} />);
    return { ...view, store };
  }

  it('a ready look: its words, Use it in Studio, Show the look, Train again', async () => {
    const run = runOf({ status: 'ready', modelId: 'look:harbour-dusk', modelBytes: 87_000_000 }, { sample: null });
    const { store } = await mountRun(run);
    const { VideoPick } = await import('../video/pick');
    const { PageMemory } = await import('../hub/pages');
    expect(screen.getByText('A look for Wan 2.1 1.3B, from 3 clips and 4 photos')).toBeInTheDocument();
    expect(document.querySelector('.tr-status__dot')).toHaveClass('tr-status__dot--ready');
    expect(screen.getByText(/^Studio has it now as/)).toHaveTextContent(
      "Studio has it now as Wan 2.1 1.3B · Harbour dusk (87 MB), beside the model's own. Pick it in Studio's model menu and type what you want to see.",
    );
    expect(screen.getByText('No sample clip')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Use it in Studio' }));
    expect([VideoPick.take(), PageMemory.get()]).toEqual(['look:harbour-dusk', 'studio']);
    fireEvent.click(screen.getByRole('button', { name: 'Show the look' }));
    await waitFor(() => expect(calls('train_reveal_model')).toEqual([{ id: run.id }]));
    expect(screen.getByRole('button', { name: 'Train again' })).toHaveClass('tq-button--ghost');
    fireEvent.click(screen.getByRole('button', { name: 'Train again' }));
    expect([store.TrainMemory.get(), store.LookDraftMemory.get()?.fromRun.id]).toEqual([null, run.id]);
  });

  it('a ready run without a look id cannot go to Studio', async () => {
    await mountRun(runOf({ status: 'ready' }));
    expect(screen.getByRole('button', { name: 'Use it in Studio' })).toBeDisabled();
  });

  it.each<[string, Partial<Run>, string, string]>([
    ['a failure of several lines, as written', { status: 'failed', error: 'torch.OutOfMemoryError: CUDA out of memory.\nTried to allocate 2.00 GiB' }, 'tr-failure', 'secondary'],
    ['a failure of one line', { status: 'failed', error: 'The trainer ended with code 1.' }, 'body2', 'secondary'],
    ['a stop with a reason', { status: 'stopped', error: 'Tarn was closing.' }, 'body2', 'secondary'],
    ['a stop without one', { status: 'stopped' }, 'body2', 'secondary'],
  ])('%s', async (_name, over, cls) => {
    await mountRun(runOf(over));
    const text = over.error ?? 'You stopped it. What it learned so far was not kept.';
    expect(screen.getByText((_, el) => el?.textContent === text && el.tagName !== 'DIV')).toHaveClass(cls);
    expect(screen.getByRole('button', { name: 'Train again' })).toHaveClass('tq-button--secondary');
    expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Delete this run' })).toBeInTheDocument();
  });

  it('a working run: status, bar and Stop, no Delete; a failed action shows under the buttons', async () => {
    const run = runOf({ secondsLeft: 600 });
    await mountRun(run);
    expect(screen.getByText('Training · step 50 of 200 · about 10 min left')).toBeInTheDocument();
    expect(document.querySelector('.tq-progress')).toHaveAttribute('aria-valuenow', '25');
    expect(screen.queryByRole('button', { name: 'Delete this run' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Train again' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(calls('train_stop')).toEqual([{ id: run.id }]));
    fake.answers.set('train_open_folder', () => {
      throw 'No such run.';
    });
    fireEvent.click(screen.getByRole('button', { name: "Show the run's files" }));
    expect(await screen.findByText('No such run.')).toHaveClass('text-error');
  });

  it('Delete this run returns to the form', async () => {
    const run = runOf({ status: 'failed' });
    const { store } = await mountRun(run);
    store.TrainMemory.set(run.id);
    fireEvent.click(screen.getByRole('button', { name: 'Delete this run' }));
    await waitFor(() => expect(store.TrainMemory.get()).toBeNull());
    expect(calls('train_delete')).toEqual([{ id: run.id }]);
  });

  it('the settings line', async () => {
    const { rerender } = await mountRun(runOf({ gpuMem: '7.9 GB' }, { pieces: 1, photos: 4, epochs: 38 }));
    const line = () => document.querySelector('.tr-details > .caption')?.textContent;
    expect(line()).toBe('1 piece and 4 photos · 38 passes · learning rate 0.0002 · rank 32 · Graphics memory at most: 7.9 GB');
    const { RunView } = await import('./RunView');
    rerender(<RunView run={runOf({}, { pieces: 0, photos: 0, epochs: 0 })} />);
    expect(line()).toBe('3 clips and 4 photos · learning rate 0.0002 · rank 32');
  });

  it('a ready look with a sample plays it under its prompt', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(null, { status: 404 })));
    await mountRun(runOf({ status: 'ready', modelId: 'look:x' }, { sample: '/v/looks/x.avi', samplePrompt: 'A harbour at dusk' }));
    expect(screen.getByText('What it makes now')).toBeInTheDocument();
    const player = document.querySelector('.vd-player') as HTMLElement;
    expect(player.style.aspectRatio).toBe(String(832 / 480));
    expect(screen.getByRole('button', { name: 'Pause' })).toBe(player);
    expect(screen.getByText('A harbour at dusk')).toBeInTheDocument();
    await waitFor(() => expect(fetch).toHaveBeenCalledWith('/__asset/%2Fv%2Flooks%2Fx.avi'));
    vi.unstubAllGlobals();
  });

  it.each<[string, Run['losses'], boolean]>([
    ['one loss draws no chart', [[10, 0.5]], false],
    ['two losses around a null draw one', [[10, 0.5], [15, null], [20, 0.25]], true],
    ['only null losses draw none', [[10, null], [20, null]], false],
  ])('%s', async (_name, losses, drawn) => {
    await mountRun(runOf({ losses, step: 20, totalSteps: 100 }));
    const chart = screen.queryByRole('img', { name: /^Loss from/ });
    expect(chart !== null).toBe(drawn);
    if (!chart) return;
    expect(chart).toHaveAccessibleName('Loss from 0.50 to 0.25');
    expect(chart.getAttribute('viewBox')).toBe('-4 -6 608 172');
    expect(chart.querySelector('polyline')).toHaveAttribute('points', '0.0,0.0 66.7,160.0');
    expect(screen.getByText('Loss 0.50 → 0.25 · lower is better')).toBeInTheDocument();
    expect(document.querySelector('.tr-chart__scale')).toHaveTextContent('0.25 – 0.50step 20 of 100');
  });

  it('the scale of a run with no planned steps ends at its step', async () => {
    await mountRun(runOf({ losses: [[1, 2], [2, 1]], step: 2, totalSteps: 0 }));
    expect(document.querySelector('.tr-chart__scale')).toHaveTextContent('step 2 of 2');
  });
});

describe("the run's log", () => {
  async function mountDetails(working: boolean) {
    vi.useFakeTimers();
    const { Details, LOG_POLL_MS } = await import('./RunView');
    const view = render(<Details run={{ id: 'r1' }} working={working} />);
    const toggle = () => act(() => void fireEvent.click(screen.getByRole('button', { name: /the log$/ })));
    const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    return { ...view, Details, LOG_POLL_MS, toggle, wait };
  }

  it('is read when opened and every 2 s while the run works, until it is closed', async () => {
    let n = 0;
    fake.answers.set('train_log', () => `line ${++n}`);
    const { toggle, wait, LOG_POLL_MS } = await mountDetails(true);
    expect(LOG_POLL_MS).toBe(2000);
    await wait(5000);
    expect(calls('train_log')).toEqual([]);
    toggle();
    await wait(0);
    expect(screen.getByText('line 1')).toHaveClass('tr-log');
    await wait(1999);
    expect(calls('train_log')).toHaveLength(1);
    await wait(1);
    expect(screen.getByText('line 2')).toBeInTheDocument();
    await wait(4000);
    expect(calls('train_log')).toEqual([{ id: 'r1' }, { id: 'r1' }, { id: 'r1' }, { id: 'r1' }]);
    expect(screen.getByRole('button', { name: 'Hide the log' })).toHaveAttribute('aria-expanded', 'true');
    toggle();
    await wait(10000);
    expect(calls('train_log')).toHaveLength(4);
  });

  it('of a run that does not work is read once; empty it says so; failures are ignored', async () => {
    fake.answers.set('train_log', () => {
      throw 'gone';
    });
    const { toggle, wait } = await mountDetails(false);
    toggle();
    await wait(6000);
    expect(calls('train_log')).toHaveLength(1);
    expect(screen.getByText('Nothing written yet.')).toBeInTheDocument();
  });

  it('the run ceasing to work stops the timer and keeps the last text', async () => {
    fake.answers.set('train_log', () => 'the end');
    const { toggle, wait, rerender, Details } = await mountDetails(true);
    toggle();
    await wait(2000);
    rerender(<Details run={{ id: 'r1' }} working={false} />);
    await wait(8000);
    expect(calls('train_log')).toHaveLength(2);
    expect(screen.getByText('the end')).toBeInTheDocument();
  });

  it('drops answers after closing and an older answer landing after a newer one', async () => {
    const answers = [held<string>(), held<string>(), held<string>()];
    let i = 0;
    fake.answers.set('train_log', () => answers[i++].promise);
    const { toggle, wait } = await mountDetails(true);
    toggle();
    await wait(2000);
    await act(async () => answers[1].release('newer'));
    await act(async () => answers[0].release('older'));
    expect(screen.getByText('newer')).toBeInTheDocument();
    await wait(2000);
    toggle();
    await act(async () => answers[2].release('after closing'));
    toggle();
    expect(screen.queryByText('after closing')).toBeNull();
  });
});

describe('the sidebar', () => {
  it('with no runs: New look and the empty text; folded: New look alone', async () => {
    const { TrainSidebar } = await import('./TrainSidebar');
    const { rerender } = render(<TrainSidebar isCollapsed={false} />);
    await screen.findByText('Looks you train appear here.');
    expect(screen.getByText('Train')).toBeInTheDocument();
    rerender(<TrainSidebar isCollapsed />);
    expect(screen.queryByText('Train')).toBeNull();
    expect(screen.queryByText('Your looks')).toBeNull();
    expect(screen.getByRole('button', { name: 'New look' })).toBeInTheDocument();
  });

  it('one row a run with its line and hint, a live dot while it works; choosing one shows it', async () => {
    const working = runOf({ id: 'w', name: 'Working one' });
    const ready = runOf({ id: 'r', name: 'Ready one', status: 'ready' });
    fake.answers.set('train_runs', () => [working, ready]);
    const { TrainSidebar } = await import('./TrainSidebar');
    const store = await import('./store');
    render(<TrainSidebar isCollapsed={false} />);
    const row = (await screen.findByText('Working one')).closest('.tc-session-item') as HTMLElement;
    expect(row).toHaveTextContent('Working oneTraining · 25%');
    expect(row).toHaveAttribute('title', 'Working one\nWan 2.1 1.3B · 3 clips and 4 photos');
    expect(row.querySelector('.tq-live-dot, .tc-session-item__end')).not.toBeNull();
    const other = screen.getByText('Ready one').closest('.tc-session-item') as HTMLElement;
    expect(other.querySelector('.tc-session-item__end')).toBeNull();
    expect(screen.getByRole('button', { name: 'New look' })).toHaveAttribute('aria-current', 'page');
    fireEvent.keyDown(other, { key: 'Enter' });
    expect(store.TrainMemory.get()).toBe('r');
    await waitFor(() => expect(other).toHaveClass('tc-session-item--active'));
    fireEvent.click(row);
    expect(store.TrainMemory.get()).toBe('w');
    fireEvent.click(screen.getByRole('button', { name: 'New look' }));
    expect(store.TrainMemory.get()).toBeNull();
  });
});
