import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

type Mods = { watch: typeof import('./downloadsBusy'); busy: typeof import('./busy') };

describe('the download watch', () => {
  let fake: FakeHost;
  let runtimeAnswer: Record<string, number> | null;
  beforeEach(() => {
    vi.resetModules();
    fake = installFakeHost();
    runtimeAnswer = {};
    fake.answers.set('runtime_downloads', () => {
      if (runtimeAnswer === null) throw 'down';
      return runtimeAnswer;
    });
    fake.answers.set('video_setup', () => ({ choices: [{ id: 'wan', name: 'Wan 2.2' }, { id: 'ltx', name: 'LTX' }] }));
  });
  afterEach(removeFakeHost);

  async function start(): Promise<Mods> {
    const watch = await import('./downloadsBusy');
    const busy = await import('./busy');
    watch.watchDownloadsBusy();
    await vi.waitFor(() => expect(fake.calls.some((c) => c.command === 'runtime_downloads')).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    return { watch, busy };
  }
  const emit = (payload: unknown) => fake.emit('tarn:downloads', payload);

  it('asks for the names and the runtime downloads once, however often it is started', async () => {
    const { watch } = await start();
    watch.watchDownloadsBusy();
    watch.watchDownloadsBusy();
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls.map((c) => c.command)).toEqual(['video_setup', 'runtime_downloads']);
    expect(fake.calls[0].args).toEqual({ modelId: null });
    expect(fake.listenerCount('tarn:downloads')).toBe(1);
  });

  it.each<[string, unknown[], string[], Array<[string, number]>]>([
    ['a library download', [{ source: 'library', downloadingModels: ['wan'], downloadingProgress: { wan: 0.4 } }], ['downloads'], [['Wan 2.2', 0.4]]],
    ['a library download with no progress yet', [{ source: 'library', downloadingModels: ['ltx'] }], ['downloads'], [['LTX', 0]]],
    ['an id without a name', [{ source: 'runtime', downloads: { 'chat-q4': 0.2 } }], ['downloads'], [['chat-q4', 0.2]]],
    ['a runtime entry without a number still downloads', [{ source: 'runtime', downloads: { wan: null } }], ['downloads'], [['Wan 2.2', 0]]],
    [
      'one the runtime also runs is listed once, with the library progress',
      [
        { source: 'runtime', downloads: { wan: 0.1, 'chat-q4': 0.3 } },
        { source: 'library', downloadingModels: ['wan'], downloadingProgress: { wan: 0.6 } },
      ],
      ['downloads'],
      [['Wan 2.2', 0.6], ['chat-q4', 0.3]],
    ],
    [
      'both finished',
      [
        { source: 'runtime', downloads: { wan: 0.1 } },
        { source: 'library', downloadingModels: ['ltx'] },
        { source: 'runtime', downloads: {} },
        { source: 'library' },
      ],
      [],
      [],
    ],
    ['payloads that are not objects or have no source change nothing', [null, 'x', [1], { downloadingModels: ['wan'] }], [], []],
    ['another source keeps what was known', [{ source: 'library', downloadingModels: ['wan'] }, { source: 'other', downloadingModels: [] }], ['downloads'], [['Wan 2.2', 0]]],
  ])('%s', async (_, events, keys, lines) => {
    const { watch, busy } = await start();
    await vi.waitFor(() => expect(fake.calls.some((c) => c.command === 'video_setup')).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    events.forEach(emit);
    expect(busy.busyKeys()).toEqual(keys);
    expect(watch.downloadingNow()).toEqual({ lines: lines.map(([name, progress]) => ({ name, progress })), resumes: true });
  });

  it('takes the runtime downloads it reads at start', async () => {
    runtimeAnswer = { wan: 0.25 };
    const { watch, busy } = await start();
    await vi.waitFor(() => expect(busy.busyKeys()).toEqual(['downloads']));
    expect(watch.downloadingNow().lines).toEqual([{ name: 'Wan 2.2', progress: 0.25 }]);
  });

  it('failing reads leave ids and no runtime downloads', async () => {
    runtimeAnswer = null;
    fake.answers.set('video_setup', () => {
      throw 'down';
    });
    const { watch, busy } = await start();
    expect(busy.busyKeys()).toEqual([]);
    emit({ source: 'library', downloadingModels: ['wan'], downloadingProgress: { wan: 0.5 } });
    expect(watch.downloadingNow().lines).toEqual([{ name: 'wan', progress: 0.5 }]);
  });
});
