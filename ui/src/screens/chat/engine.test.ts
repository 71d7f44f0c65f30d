import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Reply, ToolCall } from '../../api/chat';
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost';
import { held } from '../../test/held';
import type { AssistantMessage, ToolRun } from './conversation';

type Engine = typeof import('./engine');
type CompleteArgs = { requestId: string; messages: Array<{ role: string; content: string }>; tools: unknown[] };

let fake: FakeHost;
let engine: Engine;
// The answers chat_complete gives, one per request, in order.
let replies: Array<(args: CompleteArgs) => Reply | Promise<Reply>>;

const reply = (content: string, toolCalls: ToolCall[] = [], stopped = false): Reply => ({ content, toolCalls, stopped });
const call = (id: string, name: string, prompt: string): ToolCall => ({ id, name, arguments: JSON.stringify({ prompt }) });
const requests = () => fake.calls.filter((c) => c.command === 'chat_complete').map((c) => c.args as CompleteArgs);
const sent = (command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);

const CLIP = { id: 'vid_1', status: 'QUEUED', frames: 33, fps: 16, error: null, file: null as string | null };
const noDownload = { offered: true, downloading: false, paused: false, progress: null, error: null };

beforeEach(async () => {
  vi.resetModules();
  fake = installFakeHost();
  replies = [];
  fake.answers.set('chat_complete', (a) => {
    const next = replies.shift();
    if (!next) throw 'no reply scripted';
    return next(a as CompleteArgs);
  });
  for (const c of ['chat_save', 'chat_stop', 'video_cancel', 'picture_cancel', 'video_download', 'video_download_resume']) {
    fake.answers.set(c, () => null);
  }
  fake.answers.set('chat_delete', () => true);
  fake.answers.set('chat_list', () => []);
  engine = await import('./engine');
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeHost();
});

// A view of the store, as the page holds it.
async function viewed() {
  const hook = renderHook(() => engine.useChats());
  await act(async () => {});
  return hook;
}

const replyOf = (view: { conversation: { messages: unknown[] } | null }) => view.conversation?.messages.at(-1) as AssistantMessage;
const runs = (view: { conversation: { messages: unknown[] } | null }) =>
  replyOf(view).parts.flatMap((p) => (p.kind === 'tool' ? [p.run] : []));
const runOf = (hook: { result: { current: Parameters<typeof runs>[0] } }, callId: string) =>
  runs(hook.result.current).find((r) => r.callId === callId) as ToolRun;

async function turnEnds(hook: { result: { current: { busy: boolean } } }) {
  await vi.waitFor(() => expect(hook.result.current.busy).toBe(false), { timeout: 10000 });
}

describe('a turn', () => {
  it('streams pieces into the reply, and the reply\'s whole text takes their place', async () => {
    const answer = held<Reply>();
    replies.push(() => answer.promise);
    const hook = await viewed();
    act(() => void engine.Chats.send('  hello there  '));
    const { requestId } = requests()[0];
    expect(requests()[0].messages.at(-1)).toEqual({ role: 'user', content: 'hello there' });
    expect(hook.result.current.conversation?.title).toBe('hello there');
    await act(async () => {
      fake.emit('tarn:chat', { kind: 'delta', requestId, text: 'Hel' });
      fake.emit('tarn:chat', { kind: 'delta', requestId: 'another', text: 'XX' });
      fake.emit('tarn:chat', { kind: 'delta', requestId, text: 'lo' });
    });
    expect(replyOf(hook.result.current).parts).toEqual([{ kind: 'text', text: 'Hello' }]);
    await act(async () => answer.release(reply('Hello!')));
    await turnEnds(hook);
    expect(replyOf(hook.result.current).parts).toEqual([{ kind: 'text', text: 'Hello!' }]);
    expect(requests()[0].tools).toHaveLength(2);
  });

  it('runs the first two of three calls, in order, and tells the model about those two only', async () => {
    replies.push(() => reply('', [call('c1', 'make_gif', 'one'), call('c2', 'paint', 'two'), call('c3', 'make_gif', 'three')]));
    replies.push(() => reply('Sorry, I could not.'));
    const hook = await viewed();
    act(() => void engine.Chats.send('make things'));
    await turnEnds(hook);
    expect(runs(hook.result.current).map((r) => [r.callId, r.status, r.error])).toEqual([
      ['c1', 'failed', 'Tarn has no tool called make_gif.'],
      ['c2', 'failed', 'Tarn has no tool called paint.'],
    ]);
    const second = requests()[1];
    expect(second.tools).toEqual([]);
    expect(second.messages.filter((m) => m.role === 'tool').map((m) => m.content)).toEqual([
      'There is no tool called make_gif.',
      'There is no tool called paint.',
    ]);
    expect(requests()).toHaveLength(2);
  });

  it('a rejected request sets the error under what was written, and the turn ends', async () => {
    replies.push(() => {
      throw "Tarn's chat model did not download: disk full";
    });
    const hook = await viewed();
    act(() => void engine.Chats.send('hi'));
    await turnEnds(hook);
    expect(replyOf(hook.result.current)).toMatchObject({ parts: [], error: "Tarn's chat model did not download: disk full" });
  });

  it('sends nothing while a turn is under way, nor for blank text', async () => {
    const answer = held<Reply>();
    replies.push(() => answer.promise);
    const hook = await viewed();
    let id: string | null = null;
    act(() => void (id = engine.Chats.send('first')));
    expect(engine.Chats.send('   ')).toBeNull();
    expect(engine.Chats.send('second')).toBe(id);
    expect(hook.result.current.conversation?.messages).toHaveLength(2);
    await act(async () => answer.release(reply('ok')));
    await turnEnds(hook);
  });
});

describe('the video tool', () => {
  function videoReady() {
    fake.answers.set('video_setup', () => ({ problem: null, modelId: 'wan', modelName: 'Wan' }));
    fake.answers.set('video_submit', () => CLIP);
  }

  it('makes the clip at the saved resolution; at step 1 an echo of the prompt becomes "Here it is…"', async () => {
    videoReady();
    window.localStorage.setItem('tarn.video.resolution', '1080p');
    let clips = [{ ...CLIP, status: 'RUNNING' }];
    fake.answers.set('video_clips', () => clips);
    replies.push(() => reply('', [call('c1', 'make_video', 'a fox in snow')]));
    replies.push(() => reply('A fox in the snow!'));
    const hook = await viewed();
    act(() => void engine.Chats.send('make a fox'));
    await vi.waitFor(() => expect(runOf(hook, 'c1')?.clipId).toBe('vid_1'));
    expect(sent('video_submit')).toEqual([{ prompt: 'a fox in snow', modelId: null, resolution: '1080p' }]);
    clips = [{ ...CLIP, status: 'DONE', file: '/v/vid_1.avi' }];
    await act(async () => fake.emit('tarn:video', clips));
    await turnEnds(hook);
    expect(runOf(hook, 'c1').status).toBe('done');
    expect(requests()[1].messages.at(-1)?.content).toContain('Done: a 2.1-second video is made');
    expect(replyOf(hook.result.current).parts.at(-1)).toEqual({ kind: 'text', text: 'Here it is. Want me to try another version?' });
    window.localStorage.removeItem('tarn.video.resolution');
  });

  it('a stop while the clip renders cancels it, ends the run stopped and asks the model nothing more', async () => {
    videoReady();
    fake.answers.set('video_clips', () => [{ ...CLIP, status: 'RUNNING' }]);
    replies.push(() => reply('', [call('c1', 'make_video', 'a boat')]));
    const hook = await viewed();
    let id = '';
    act(() => void (id = engine.Chats.send('a boat') ?? ''));
    await vi.waitFor(() => expect(runOf(hook, 'c1')?.clipId).toBe('vid_1'));
    await vi.waitFor(() => expect(sent('video_clips').length).toBeGreaterThan(0));
    act(() => engine.Chats.stop(id));
    await turnEnds(hook);
    expect(sent('video_cancel')).toEqual([{ id: 'vid_1' }]);
    expect(runOf(hook, 'c1')).toMatchObject({ status: 'stopped', result: 'The person stopped it before it finished.' });
    expect(requests()).toHaveLength(1);
  });

  it.each([
    ['cancelled in Studio', [{ ...CLIP, status: 'CANCELLED' }]],
    ['deleted in Studio', []],
  ])('a clip %s ends the run stopped, and the turn goes on to its second request', async (_name, after) => {
    videoReady();
    let clips: unknown[] = [{ ...CLIP, status: 'RUNNING' }];
    fake.answers.set('video_clips', () => clips);
    replies.push(() => reply('', [call('c1', 'make_video', 'a boat')]));
    replies.push(() => reply('It was stopped.'));
    const hook = await viewed();
    act(() => void engine.Chats.send('a boat'));
    await vi.waitFor(() => expect(sent('video_clips').length).toBeGreaterThan(0));
    clips = after;
    await act(async () => fake.emit('tarn:video', after));
    await turnEnds(hook);
    expect(runOf(hook, 'c1').status).toBe('stopped');
    expect(requests()).toHaveLength(2);
    expect(requests()[1].messages.at(-1)?.content).toBe('The person stopped it before it finished.');
  });
});

describe('getting a tool\'s model', () => {
  let setupProblem: string | null;
  let state: Record<string, unknown>;
  beforeEach(() => {
    setupProblem = 'No picture model is downloaded yet.';
    state = { ...noDownload };
    fake.answers.set('picture_setup', () => ({
      problem: setupProblem, modelId: 'pic', modelName: 'Picture Model', downloadBytes: 2.5e9, minVramGb: 8, fits: false, gpuGb: 6,
    }));
    fake.answers.set('video_download_state', () => ({ ...state }));
    fake.answers.set('picture_make', (a) => ({ id: (a as { id: string }).id, prompt: 'p', file: '/p.png', width: 1024, height: 768, elapsedMs: 4200 }));
  });

  async function asking() {
    replies.push(() => reply('', [call('c1', 'make_image', 'a cabin')]));
    const hook = await viewed();
    let id = '';
    act(() => void (id = engine.Chats.send('draw a cabin') ?? ''));
    await vi.waitFor(() => expect(runOf(hook, 'c1')?.status).toBe('asking'));
    return { hook, id };
  }

  it('asks with what the download brings; "Not now" declines, and the second request has no tools', async () => {
    const { hook } = await asking();
    expect(runOf(hook, 'c1')).toMatchObject({ modelId: 'pic', modelName: 'Picture Model', downloadBytes: 2.5e9, fits: false, minVramGb: 8 });
    replies.push(() => reply('No problem.'));
    act(() => engine.Chats.answer('c1', false));
    await turnEnds(hook);
    expect(runOf(hook, 'c1').status).toBe('declined');
    expect(requests()[1].tools).toEqual([]);
    expect(requests()[1].messages.at(-1)?.content).toMatch(/^The person chose not to download Picture Model now, so no picture was made\./);
    expect(sent('video_download')).toEqual([]);
  });

  it('a stop while asking answers no, ends the run stopped rather than declined, and asks nothing more', async () => {
    const { hook, id } = await asking();
    act(() => engine.Chats.stop(id));
    await turnEnds(hook);
    expect(runOf(hook, 'c1').status).toBe('stopped');
    expect(requests()).toHaveLength(1);
  });

  it('a paused download: yes resumes it, the card follows it, and the picture is made once the model is in', async () => {
    state = { ...noDownload, paused: true, progress: 0.3 };
    const { hook } = await asking();
    state = { ...noDownload, downloading: true, progress: 0.5 };
    replies.push(() => reply('Here you go.'));
    act(() => engine.Chats.answer('c1', true));
    await vi.waitFor(() => expect(runOf(hook, 'c1')).toMatchObject({ status: 'downloading', progress: 0.5 }));
    expect(sent('video_download_resume')).toEqual([{ modelId: 'pic' }]);
    expect(sent('video_download')).toEqual([]);
    state = { ...noDownload, progress: 1 };
    setupProblem = null;
    await act(async () => fake.emit('tarn:downloads', { source: 'library' }));
    await turnEnds(hook);
    expect(runOf(hook, 'c1')).toMatchObject({ status: 'done', picture: { file: '/p.png', width: 1024 } });
    expect(requests()[1].messages.at(-1)?.content).toMatch(/^Done: the picture is made/);
  });

  it('a model downloading already is followed without a question', async () => {
    state = { ...noDownload, downloading: true, progress: 0.2 };
    replies.push(() => reply('', [call('c1', 'make_image', 'a cabin')]));
    const hook = await viewed();
    act(() => void engine.Chats.send('draw a cabin'));
    await vi.waitFor(() => expect(runOf(hook, 'c1')?.status).toBe('downloading'));
    expect(runOf(hook, 'c1').progress).toBe(0.2);
    replies.push(() => reply('Done.'));
    state = { ...noDownload };
    setupProblem = null;
    await act(async () => fake.emit('tarn:downloads', { source: 'library' }));
    await turnEnds(hook);
    expect(runOf(hook, 'c1').status).toBe('done');
    expect(sent('video_download')).toEqual([]);
  });

  it('a download that fails fails the run with its error', async () => {
    state = { ...noDownload, downloading: true };
    replies.push(() => reply('', [call('c1', 'make_image', 'a cabin')]));
    replies.push(() => reply('It failed.'));
    const hook = await viewed();
    act(() => void engine.Chats.send('draw a cabin'));
    await vi.waitFor(() => expect(runOf(hook, 'c1')?.status).toBe('downloading'));
    state = { ...noDownload, error: 'Could not download pic: disk full' };
    await act(async () => fake.emit('tarn:downloads', { source: 'library' }));
    await turnEnds(hook);
    expect(runOf(hook, 'c1')).toMatchObject({
      status: 'failed', error: 'Could not download pic: disk full', result: 'The tool failed: Could not download pic: disk full',
    });
  });
});

describe('saving', () => {
  it('saves 400 ms after an ordinary change and 1500 ms after a piece, never pushed back by later changes', async () => {
    vi.useFakeTimers();
    const answer = held<Reply>();
    replies.push(() => answer.promise);
    const hook = await viewed();
    act(() => void engine.Chats.send('hello'));
    const saves = () => sent('chat_save').length;
    await act(async () => vi.advanceTimersByTime(300));
    const { requestId } = requests()[0];
    await act(async () => fake.emit('tarn:chat', { kind: 'delta', requestId, text: 'a' }));
    await act(async () => vi.advanceTimersByTime(99));
    expect(saves()).toBe(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(saves()).toBe(1);
    // The first piece after that save schedules one 1500 ms on; more pieces do not move it.
    await act(async () => fake.emit('tarn:chat', { kind: 'delta', requestId, text: 'b' }));
    for (let i = 0; i < 14; i++) {
      await act(async () => vi.advanceTimersByTime(100));
      await act(async () => fake.emit('tarn:chat', { kind: 'delta', requestId, text: 'c' }));
    }
    expect(saves()).toBe(1);
    await act(async () => vi.advanceTimersByTime(100));
    expect(saves()).toBe(2);
    const stored = sent('chat_save')[1] as { chat: { messages: AssistantMessage[] } };
    expect(stored.chat.messages[1].parts).toEqual([{ kind: 'text', text: 'abcccccccccccccc' }]);
    expect(hook.result.current.busy).toBe(true);
    await act(async () => answer.release(reply('done')));
  });

  it('a conversation removed while its save waits writes nothing', async () => {
    vi.useFakeTimers();
    replies.push(() => reply('hi'));
    const hook = await viewed();
    let id = '';
    act(() => void (id = engine.Chats.send('hello') ?? ''));
    await act(async () => engine.Chats.remove(id));
    await act(async () => vi.advanceTimersByTime(5000));
    expect(sent('chat_save')).toEqual([]);
    expect(sent('chat_delete')).toEqual([{ id }]);
    expect(hook.result.current).toMatchObject({ shown: null, conversation: null, summaries: [] });
  });

  it('a remove while a save is under way deletes only once that save has settled', async () => {
    const saving = held();
    fake.answers.set('chat_save', () => saving.promise);
    replies.push(() => reply('hi'));
    const hook = await viewed();
    let id = '';
    act(() => void (id = engine.Chats.send('hello') ?? ''));
    await turnEnds(hook);
    await vi.waitFor(() => expect(sent('chat_save')).toHaveLength(1), { timeout: 5000 });
    let removed = false;
    act(() => void engine.Chats.remove(id).then(() => (removed = true)));
    await act(async () => {});
    expect(sent('chat_delete')).toEqual([]);
    await act(async () => saving.release(null));
    await vi.waitFor(() => expect(removed).toBe(true));
    expect(sent('chat_delete')).toEqual([{ id }]);
    const order = fake.calls.map((c) => c.command).filter((c) => c === 'chat_save' || c === 'chat_delete');
    expect(order).toEqual(['chat_save', 'chat_delete']);
  });
});

describe('changes', () => {
  it('a piece that comes after the reply changes nothing, and a new send leaves earlier messages as they were', async () => {
    replies.push(() => reply('first answer'));
    const hook = await viewed();
    act(() => void engine.Chats.send('one'));
    await turnEnds(hook);
    const before = hook.result.current.conversation!;
    const { requestId } = requests()[0];
    await act(async () => fake.emit('tarn:chat', { kind: 'delta', requestId, text: 'late' }));
    expect(hook.result.current.conversation).toBe(before);

    const answer = held<Reply>();
    replies.push(() => answer.promise);
    act(() => void engine.Chats.send('two'));
    const after = hook.result.current.conversation!;
    expect(after).not.toBe(before);
    expect(after.messages[0]).toBe(before.messages[0]);
    expect(after.messages[1]).toBe(before.messages[1]);
    await act(async () => fake.emit('tarn:chat', { kind: 'delta', requestId: requests()[1].requestId, text: 'x' }));
    expect(hook.result.current.conversation!.messages[1]).toBe(before.messages[1]);
    await act(async () => answer.release(reply('second')));
    await turnEnds(hook);
  });

  it('a stored conversation is read once, settled, and a list read keeps those not yet on disk first by time', async () => {
    fake.answers.set('chat_get', () => ({
      id: 'old', title: 'Old', updatedAt: 5, extra: 'kept',
      messages: [{ id: 'r', role: 'assistant', parts: [{ kind: 'tool', run: { callId: 'c', name: 'make_video', prompt: 'p', status: 'working' } }] }],
    }));
    fake.answers.set('chat_list', () => [{ id: 'old', title: 'Old', updatedAt: 5 }]);
    replies.push(() => reply('hi'));
    const hook = await viewed();
    act(() => void engine.Chats.send('new one'));
    await turnEnds(hook);
    await act(async () => engine.Chats.refresh());
    expect(hook.result.current.summaries.map((s) => s.id)).toEqual([hook.result.current.shown, 'old']);
    await act(async () => engine.Chats.show('old'));
    await act(async () => engine.Chats.show('old'));
    expect(sent('chat_get')).toEqual([{ id: 'old' }]);
    expect(runOf(hook, 'c')).toMatchObject({ status: 'stopped', result: 'The tool was stopped before it finished.' });
  });
});
