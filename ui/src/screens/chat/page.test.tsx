import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatSetup, Reply } from '../../api/chat';
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost';
import { held } from '../../test/held';
import type { ToolRun } from './conversation';

let fake: FakeHost;
const READY: ChatSetup = { state: 'READY', progress: 1, bytes: 1.1e9, modelName: 'Qwen3 1.7B', error: null };
const sent = (command: string) => fake.calls.filter((c) => c.command === command).map((c) => c.args);

beforeEach(() => {
  vi.resetModules();
  fake = installFakeHost();
  fake.answers.set('chat_setup', () => READY);
  fake.answers.set('chat_list', () => []);
  for (const c of ['chat_save', 'chat_prepare', 'chat_stop', 'video_open', 'video_reveal', 'picture_open', 'picture_reveal']) fake.answers.set(c, () => null);
  fake.answers.set('chat_delete', () => true);
});
afterEach(removeFakeHost);

describe('useChatSetup', () => {
  it('drops a chat_setup answer that arrives after a setup event', async () => {
    const answer = held<ChatSetup>();
    fake.answers.set('chat_setup', () => answer.promise);
    const { useChatSetup } = await import('./ChatPage');
    const hook = renderHook(() => useChatSetup());
    await act(async () => {});
    expect(hook.result.current).toBeNull();
    await act(async () => fake.emit('tarn:chat', { kind: 'setup', setup: READY }));
    await act(async () => answer.release({ ...READY, state: 'DOWNLOADING', progress: 0.5 }));
    expect(hook.result.current).toEqual(READY);
    hook.unmount();
    expect(fake.listenerCount('tarn:chat')).toBe(0);
  });

  it('takes the answer while no event has come, and every event after it', async () => {
    fake.answers.set('chat_setup', () => ({ ...READY, state: 'MISSING' }));
    const { useChatSetup } = await import('./ChatPage');
    const hook = renderHook(() => useChatSetup());
    await waitFor(() => expect(hook.result.current?.state).toBe('MISSING'));
    await act(async () => fake.emit('tarn:chat', { kind: 'setup', setup: { ...READY, state: 'FAILED', error: 'gone' } }));
    expect(hook.result.current?.state).toBe('FAILED');
  });
});

const ENGINE_MISSING =
  "Chat needs llama.cpp's llama-server on this computer, and Tarn found none: put it on PATH or in the folder that TARN_RS_ENGINES names.";

describe('the setup line', () => {
  it.each<[string, ChatSetup | null, string | null]>([
    ['nothing before the setup is known', null, null],
    ['nothing once ready', READY, null],
    ['the missing model', { ...READY, state: 'MISSING' }, 'Getting Tarn ready…'],
    [
      'the download',
      { ...READY, state: 'DOWNLOADING', progress: 0.426 },
      "Getting Tarn ready · downloading Qwen3 1.7B, 43% of 1.1 GB. You can type now; it answers once it's in.",
    ],
    ['the failure', { ...READY, state: 'FAILED', error: 'disk full' }, "Tarn's chat model did not download: disk full Try again"],
    [
      'the missing engine program: its sentence as it stands',
      { ...READY, state: 'FAILED', engineMissing: true, error: ENGINE_MISSING },
      `${ENGINE_MISSING} Try again`,
    ],
    // Told apart by the field alone: the same sentence without it is a failed download.
    ['the same sentence without the field', { ...READY, state: 'FAILED', error: ENGINE_MISSING }, `Tarn's chat model did not download: ${ENGINE_MISSING} Try again`],
  ])('%s', async (_name, setup, text) => {
    const { SetupLine } = await import('./ChatPage');
    const { container } = render(<SetupLine setup={setup} />);
    expect(container.textContent || null).toBe(text);
  });

  it('"Try again" asks for the preparation again', async () => {
    const { SetupLine } = await import('./ChatPage');
    render(<SetupLine setup={{ ...READY, state: 'FAILED', error: 'x' }} />);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(sent('chat_prepare')).toHaveLength(1);
  });
});

async function page() {
  const { ChatScreen, ChatSidebar } = await import('./ChatPage');
  const view = render(
    <>
      <ChatSidebar isCollapsed={false} />
      <ChatScreen />
    </>,
  );
  await act(async () => {});
  return view;
}
const box = () => screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement;

describe('the page', () => {
  it('greets, takes the caret, and a suggestion sends its own text whatever the composer holds', async () => {
    const answer = held<Reply>();
    fake.answers.set('chat_complete', () => answer.promise);
    await page();
    expect(screen.getByText('What can I help with?')).toBeInTheDocument();
    expect(box()).toHaveFocus();
    expect(box().placeholder).toBe('Message Tarn');
    fireEvent.change(box(), { target: { value: 'something else' } });
    fireEvent.click(screen.getByRole('button', { name: 'Draw a cosy wooden cabin by a lake at dusk' }));
    expect(screen.getByText('Draw a cosy wooden cabin by a lake at dusk', { selector: '.ct-user__bubble' })).toBeInTheDocument();
    expect(box().value).toBe('');
    expect(box()).toHaveFocus();
    expect(screen.getByRole('status', { name: 'Tarn is writing' })).toBeInTheDocument();
    await act(async () => answer.release({ content: 'Sure.', toolCalls: [], stopped: false }));
    await waitFor(() => expect(screen.queryByRole('status', { name: 'Tarn is writing' })).toBeNull());
  });

  it('Enter sends, Shift+Enter and a running composition do not, and nothing goes while busy or blank', async () => {
    const answer = held<Reply>();
    fake.answers.set('chat_complete', () => answer.promise);
    await page();
    const enter = (init: Partial<KeyboardEventInit> & { isComposing?: boolean } = {}) => fireEvent.keyDown(box(), { key: 'Enter', ...init });
    fireEvent.change(box(), { target: { value: '   ' } });
    expect(enter()).toBe(false);
    fireEvent.change(box(), { target: { value: 'hello' } });
    expect(enter({ shiftKey: true })).toBe(true);
    expect(enter({ isComposing: true })).toBe(true);
    expect(sent('chat_complete')).toHaveLength(0);
    enter();
    expect(sent('chat_complete')).toHaveLength(1);
    fireEvent.change(box(), { target: { value: 'while busy' } });
    expect(enter()).toBe(false);
    expect(box().value).toBe('while busy');
    expect(sent('chat_complete')).toHaveLength(1);
    // The disc is the stop button meanwhile.
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(sent('chat_stop')).toHaveLength(1);
    await act(async () => answer.release({ content: 'part', toolCalls: [], stopped: true }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Send' })).toBeEnabled());
  });

  it('Copy puts the reply\'s texts on the clipboard, one empty line between them', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    fake.answers.set('chat_complete', () => ({ content: '  First part.  ', toolCalls: [], stopped: false }));
    await page();
    fireEvent.change(box(), { target: { value: 'hi' } });
    fireEvent.keyDown(box(), { key: 'Enter' });
    fireEvent.click(await screen.findByRole('button', { name: 'Copy' }));
    expect(writeText).toHaveBeenCalledWith('First part.');
  });

  it('the sidebar: New chat, rows shown by click, Enter or Space, a live dot while working, and the bin on the others', async () => {
    fake.answers.set('chat_list', () => [
      { id: 'a', title: 'Alpha chat', updatedAt: 2 },
      { id: 'b', title: 'Beta chat', updatedAt: 1 },
    ]);
    fake.answers.set('chat_get', (args) => {
      const id = (args as { id: string }).id;
      return { id, title: id === 'a' ? 'Alpha chat' : 'Beta chat', updatedAt: 1, messages: [{ id: 'u', role: 'user', text: `stored ${id}` }] };
    });
    await page();
    const row = (title: string) => screen.getByText(title).closest('.ct-session') as HTMLElement;
    await waitFor(() => expect(row('Alpha chat')).toBeInTheDocument());
    expect(screen.getByRole('button', { name: 'New chat' })).toHaveAttribute('aria-current', 'page');
    fireEvent.keyDown(row('Alpha chat'), { key: 'Enter' });
    await screen.findByText('stored a');
    expect(row('Alpha chat')).toHaveAttribute('aria-current', 'page');
    fireEvent.keyDown(row('Beta chat'), { key: ' ' });
    await screen.findByText('stored b');
    // The bin removes at once, without showing the conversation first.
    const bins = screen.getAllByRole('button', { name: 'Delete this conversation' });
    fireEvent.click(bins[0]);
    await waitFor(() => expect(sent('chat_delete')).toEqual([{ id: 'a' }]));
    expect(screen.queryByText('Alpha chat')).toBeNull();
    expect(screen.getByText('stored b')).toBeInTheDocument();

    fake.answers.set('chat_complete', () => new Promise(() => {}));
    fireEvent.change(box(), { target: { value: 'more' } });
    fireEvent.keyDown(box(), { key: 'Enter' });
    expect(row('Beta chat').querySelector('.tq-live-dot')).not.toBeNull();
    expect(row('Beta chat').querySelector('.ct-session__bin')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'New chat' }));
    expect(screen.getByText('What can I help with?')).toBeInTheDocument();
  });

  it('on its first showing leaves a focus held elsewhere (the switcher\'s pill); a conversation shown later takes the caret', async () => {
    const pill = document.createElement('button');
    document.body.append(pill);
    pill.focus();
    fake.answers.set('chat_list', () => [{ id: 'a', title: 'Alpha chat', updatedAt: 2 }]);
    fake.answers.set('chat_get', () => ({ id: 'a', title: 'Alpha chat', updatedAt: 2, messages: [{ id: 'u', role: 'user', text: 'stored a' }] }));
    await page();
    expect(pill).toHaveFocus();
    fireEvent.click(await screen.findByText('Alpha chat'));
    await screen.findByText('stored a');
    expect(box()).toHaveFocus();
    pill.remove();
  });

  it('folded, the sidebar shows only New chat', async () => {
    const { ChatSidebar } = await import('./ChatPage');
    fake.answers.set('chat_list', () => [{ id: 'a', title: 'Alpha chat', updatedAt: 2 }]);
    render(<ChatSidebar isCollapsed />);
    await act(async () => {});
    expect(screen.getByRole('button', { name: 'New chat' })).toBeInTheDocument();
    expect(screen.queryByText('Recents')).toBeNull();
    expect(screen.queryByText('Alpha chat')).toBeNull();
  });
});

const RUN: ToolRun = { callId: 'c1', name: 'make_image', prompt: 'a cabin by a lake', status: 'asking', modelName: 'Picture Model', downloadBytes: 2.5e9, fits: false, minVramGb: 8 };
const CLIP = { id: 'vid_1', status: 'DONE', file: '/v/vid_1.avi', width: 1280, height: 720, frames: 33, fps: 16, seed: 7, elapsedMs: 61000, createdAt: 0, error: null, stage: null, done: 0, total: 0, startedAt: null };

describe('the tool card', () => {
  it.each<[string, Partial<ToolRun>, boolean, string]>([
    ['asking, live', {}, true, 'To make pictures, Tarn needs Picture Model on this computer: a one-time 2.5 GB download. It stays here and works offline.It needs a 8 GB graphics card and this computer\'s is smaller, so it may stop for lack of memory.Download and make itNot now'],
    ['asking, read back: no buttons', { fits: true }, false, 'To make pictures, Tarn needs Picture Model on this computer: a one-time 2.5 GB download. It stays here and works offline.'],
    ['downloading', { status: 'downloading', progress: 0.375 }, true, 'Downloading Picture Model… 38%'],
    ['declined', { status: 'declined' }, false, 'Not downloaded. Ask again whenever you like.'],
    ['failed with an error', { status: 'failed', error: 'disk full' }, false, 'disk full'],
    ['failed without one', { status: 'failed' }, false, 'It could not be made.'],
    ['stopped', { status: 'stopped' }, false, 'Stopped.'],
    ['a clip removed in Studio', { name: 'make_video', status: 'done', clipId: 'gone' }, false, 'The clip was removed in Studio.'],
    ['a clip not listed yet', { name: 'make_video', status: 'working', clipId: 'gone' }, true, 'Starting the clip'],
    ['a finished picture', { status: 'done', picture: { id: 'p', prompt: 'a cabin', file: '/p.png', width: 1024, height: 768, elapsedMs: 4600 } }, false, '1024×768 · made in 5 sOpenShow in folder'],
  ])('%s', async (_name, fields, live, text) => {
    fake.answers.set('video_clips', () => []);
    const { ToolCard } = await import('./ToolCard');
    const { container } = render(<ToolCard run={{ ...RUN, ...fields }} live={live} />);
    await act(async () => {});
    expect(container.querySelector('.ct-tool__body')?.textContent).toBe(text);
  });

  it('the head names the tool and carries the whole prompt as its tooltip', async () => {
    const { ToolCard } = await import('./ToolCard');
    const { container } = render(<ToolCard run={{ ...RUN, name: 'make_sound', status: 'stopped' }} live={false} />);
    expect(container.querySelector('.ct-tool__head')?.textContent).toBe('make_sounda cabin by a lake');
    expect(container.querySelector('.ct-tool__prompt')).toHaveAttribute('title', 'a cabin by a lake');
  });

  it('cards share one clip list and one listener; a later read is never replaced by an earlier answer', async () => {
    const reads: Array<ReturnType<typeof held<unknown[]>>> = [];
    fake.answers.set('video_clips', () => {
      const r = held<unknown[]>();
      reads.push(r);
      return r.promise;
    });
    const { ToolCard } = await import('./ToolCard');
    const video: ToolRun = { callId: 'v', name: 'make_video', prompt: 'fox', status: 'working', clipId: 'vid_1' };
    const view = render(
      <>
        <ToolCard run={video} live />
        <ToolCard run={{ ...video, callId: 'w' }} live />
      </>,
    );
    await act(async () => {});
    expect(reads).toHaveLength(1);
    expect(fake.listenerCount('tarn:video')).toBe(1);
    await act(async () => fake.emit('tarn:video', []));
    expect(reads).toHaveLength(2);
    await act(async () => reads[1].release([CLIP]));
    await act(async () => reads[0].release([{ ...CLIP, status: 'QUEUED', file: null }]));
    expect(screen.getAllByText(/^2\.1 s · 1280×720 · made in 1:01 · seed 7/)).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: 'Show in folder' })[0]);
    expect(sent('video_reveal')).toEqual([{ id: 'vid_1' }]);
    view.unmount();
    expect(fake.listenerCount('tarn:video')).toBe(0);
  });
});
