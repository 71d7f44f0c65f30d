import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

// The wire is tested with names and payloads outside the typed map, so the tests see the client untyped.
type Ipc = Omit<typeof import('./ipc'), 'call' | 'on' | 'mock' | 'mockEmit'> & {
  call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  on(topic: string, handler: (payload: unknown) => void): () => void;
  mock(command: string, handler: (args: Record<string, unknown>) => unknown): void;
  mockEmit(topic: string, payload: unknown): void;
};
const load = async () => (await import('./ipc')) as unknown as Ipc;

describe('inside the application', () => {
  let fake: FakeHost;
  let ipc: Ipc;
  beforeEach(async () => {
    vi.resetModules();
    fake = installFakeHost();
    ipc = await load();
  });
  afterEach(removeFakeHost);

  it('takes the inside branch', () => {
    expect(ipc.INSIDE).toBe(true);
  });

  it('sends an empty object when no arguments are given, and resolves null untouched', async () => {
    fake.answers.set('app_quit', () => null);
    await expect(ipc.call('app_quit')).resolves.toBeNull();
    expect(fake.calls).toEqual([{ command: 'app_quit', args: {} }]);
  });

  it('passes arguments and answers through', async () => {
    fake.answers.set('settings_set', (a) => ({ echo: a }));
    await expect(ipc.call('settings_set', { name: 'APP_THEME', value: 'Dark' })).resolves.toEqual({ echo: { name: 'APP_THEME', value: 'Dark' } });
  });

  it.each([
    ['a string message', 'Write what the video should show.', 'Write what the video should show.'],
    ['an error object', new Error('boom'), 'boom'],
    ['another value', { code: 7 }, '{"code":7}'],
    ['the unknown-command text', undefined, 'Command nope not found'],
  ])('rejects with an Error for %s', async (_name, thrown, message) => {
    if (thrown !== undefined)
      fake.answers.set('nope', () => {
        throw thrown;
      });
    const err = (await ipc.call('nope').catch((e: unknown) => e)) as Error;
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe(message);
  });

  it('delivers each event payload of "tarn:<topic>" to the handler', async () => {
    const got: unknown[] = [];
    ipc.on('video', (p) => got.push(p));
    await Promise.resolve();
    fake.emit('tarn:video', { id: 1 });
    fake.emit('tarn:chat', { id: 2 });
    fake.emit('tarn:video', { id: 3 });
    expect(got).toEqual([{ id: 1 }, { id: 3 }]);
  });

  it('removes the listener when ended after set-up', async () => {
    const end = ipc.on('video', () => {});
    await Promise.resolve();
    await Promise.resolve();
    expect(fake.listenerCount('tarn:video')).toBe(1);
    end();
    expect(fake.listenerCount('tarn:video')).toBe(0);
  });

  it('a subscription ended before its listener is set up receives nothing and leaves no listener', async () => {
    fake.holdListens = true;
    const handler = vi.fn();
    const end = ipc.on('video', handler);
    end();
    fake.releaseListens();
    await Promise.resolve();
    await Promise.resolve();
    fake.emit('tarn:video', { late: true });
    expect(handler).not.toHaveBeenCalled();
    expect(fake.listenerCount('tarn:video')).toBe(0);
  });
});

describe('outside the application', () => {
  let ipc: Ipc;
  beforeEach(async () => {
    vi.resetModules();
    removeFakeHost();
    ipc = await load();
  });

  it('answers from canned handlers and canned events', async () => {
    expect(ipc.INSIDE).toBe(false);
    ipc.mock('app_info', () => ({ label: 'x' }));
    await expect(ipc.call('app_info')).resolves.toEqual({ label: 'x' });
    await expect(ipc.call('nope')).rejects.toThrow('Command nope not found');
    const got: unknown[] = [];
    const end = ipc.on('update', (p) => got.push(p));
    ipc.mockEmit('update', 1);
    end();
    ipc.mockEmit('update', 2);
    expect(got).toEqual([1]);
  });

  it('installMocks answers settings_all with the thirteen defaults', async () => {
    const { installMocks } = await import('./mocks');
    installMocks();
    const s = await ipc.call<Record<string, string>>('settings_all');
    expect(Object.keys(s)).toHaveLength(13);
    expect(s.APP_THEME).toBe('Light');
  });
});

describe('messageOf', () => {
  it.each([
    [new Error('the message'), 'the message'],
    ['thrown text', 'thrown text'],
    [42, '42'],
    [null, 'null'],
  ])('%s gives %s', async (value, text) => {
    const { messageOf } = await import('./ipc');
    expect(messageOf(value)).toBe(text);
  });
});

describe('the typed map', () => {
  // The type check (tsc) fails when one of these compiles, that is when the map lets a wrong use through.
  it('refuses unknown names, wrong arguments, wrong answers and wrong payloads', async () => {
    const typed = await import('./ipc');
    const refused = [
      // @ts-expect-error no such command
      () => typed.call('nope'),
      // @ts-expect-error settings_set needs both texts
      () => typed.call('settings_set', { name: 'APP_THEME' }),
      // @ts-expect-error setting values are texts
      () => typed.call('settings_set', { name: 'APP_THEME', value: true }),
      // @ts-expect-error the model id is a text or null
      () => typed.call('video_setup', { modelId: 3 }),
      // @ts-expect-error the GPU load is a number
      async () => (await typed.call('runtime_gpu_load')).toUpperCase(),
      // @ts-expect-error no such topic
      () => typed.on('nope', () => {}),
      // @ts-expect-error a "downloads" payload has a source
      () => typed.mockEmit('downloads', { downloads: {} }),
      // @ts-expect-error app_info answers a whole AppInfo
      () => typed.mock('app_info', () => ({ label: 'x' })),
    ];
    void refused;
  });
});
