// Chat's store, outside the component tree: a reply and the clip or picture it makes go on while
// another conversation or page shows.
import { useSyncExternalStore } from 'react';
import { chatComplete, chatDelete, chatGet, chatList, chatSave, chatStop, onChat, type ChatEvent, type ChatSummary } from '../../api/chat';
import { messageOf } from '../../api/ipc';
import { cell } from '../cell';
import {
  echoes,
  newId,
  promptOf,
  settled,
  titleOf,
  toWire,
  TOOLS,
  type AssistantMessage,
  type Conversation,
  type Message,
  type Part,
  type ToolRun,
} from './conversation';
import { answerQuestion, runTool, type ToolTurn } from './engineTools';

export const MAX_STEPS = 2;
export const MAX_CALLS = 2;
export const SAVE_AFTER_MS = 400;
export const STREAM_SAVE_MS = 1500;

type Turn = ToolTurn & { convId: string; msgId: string };

export type ChatView = {
  summaries: ChatSummary[];
  shown: string | null;
  conversation: Conversation | null;
  busy: boolean;
  working: ReadonlySet<string>;
};

const conversations = new Map<string, Conversation>();
const turns = new Map<string, Turn>();
const live = new Map<string, Turn>();
const saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
// A delete waits for these: a save landing after it would bring the conversation back.
const savesInFlight = new Map<string, Set<Promise<void>>>();
let summaries: ChatSummary[] = [];
let shown: string | null = null;
let listening = false;

function viewNow(): ChatView {
  return {
    summaries,
    shown,
    conversation: shown !== null ? conversations.get(shown) ?? null : null,
    busy: shown !== null && turns.has(shown),
    working: new Set(turns.keys()),
  };
}

const view = cell<ChatView>(viewNow());

function notify(): void {
  view.set(viewNow());
}

function save(conv: Conversation): void {
  const id = conv.id;
  const p = chatSave(conv).then(
    () => {},
    (e) => console.warn(`Conversation not saved: ${messageOf(e)}`),
  );
  let set = savesInFlight.get(id);
  if (!set) savesInFlight.set(id, (set = new Set()));
  set.add(p);
  void p.then(() => {
    set.delete(p);
    if (set.size === 0 && savesInFlight.get(id) === set) savesInFlight.delete(id);
  });
}

// The first change schedules the save; later ones ride on it, so it is never pushed back.
function scheduleSave(id: string, delay: number): void {
  if (saveTimers.has(id)) return;
  saveTimers.set(
    id,
    setTimeout(() => {
      saveTimers.delete(id);
      const conv = conversations.get(id);
      if (!conv || conv.messages.length === 0) return;
      save(conv);
    }, delay),
  );
}

const copyParts = (parts: readonly Part[]): Part[] =>
  parts.map((p) => (p.kind === 'tool' ? { kind: 'tool', run: { ...p.run } } : { ...p }));

/** One change of a conversation; dropped when the conversation is no longer held. */
function change(convId: string, delay: number, edit: (c: Conversation) => void, msgId?: string): void {
  const old = conversations.get(convId);
  if (!old) return;
  const conv: Conversation = { ...old, messages: [...old.messages] };
  if (msgId !== undefined) {
    const at = conv.messages.findIndex((m) => m.id === msgId);
    if (at < 0) return;
    const m = conv.messages[at];
    conv.messages[at] = m.role === 'assistant' ? { ...m, parts: copyParts(m.parts) } : { ...m };
  }
  edit(conv);
  conversations.set(convId, conv);
  scheduleSave(convId, delay);
  notify();
}

function changeReply(turn: Turn, delay: number, edit: (m: AssistantMessage) => void): void {
  change(
    turn.convId,
    delay,
    (c) => {
      const m = c.messages.find((x) => x.id === turn.msgId);
      if (m && m.role === 'assistant') edit(m);
    },
    turn.msgId,
  );
}

function replyOf(turn: Turn): AssistantMessage | null {
  const m = conversations.get(turn.convId)?.messages.find((x) => x.id === turn.msgId);
  return m && m.role === 'assistant' ? m : null;
}

const runsOf = (m: AssistantMessage | null): ToolRun[] =>
  (m?.parts ?? []).flatMap((p) => (p.kind === 'tool' ? [p.run] : []));

function updateRun(turn: Turn, callId: string, fields: Partial<ToolRun>): void {
  changeReply(turn, SAVE_AFTER_MS, (m) => {
    for (const p of m.parts) if (p.kind === 'tool' && p.run.callId === callId) Object.assign(p.run, fields);
  });
}

async function runSteps(turn: Turn): Promise<void> {
  for (let step = 0; step < MAX_STEPS && !turn.stopped; step++) {
    const conv = conversations.get(turn.convId);
    if (!conv) return;
    const requestId = newId();
    const messages = toWire(conv.messages);
    changeReply(turn, STREAM_SAVE_MS, (m) => m.parts.push({ kind: 'text', text: '' }));
    live.set(requestId, turn);
    turn.cancel = () => {
      chatStop(requestId).catch(() => {});
    };
    let reply;
    try {
      reply = await chatComplete(requestId, messages, step === 0 ? TOOLS : []);
    } catch (e) {
      const error = messageOf(e);
      changeReply(turn, SAVE_AFTER_MS, (m) => {
        m.error = error;
      });
      return;
    } finally {
      live.delete(requestId);
      turn.cancel = null;
    }
    const content = typeof reply?.content === 'string' ? reply.content : '';
    const runs = runsOf(replyOf(turn));
    let text = content;
    if (step === 1 && runs.some((r) => echoes(content, r.prompt))) {
      text = runs.some((r) => r.status === 'done') ? 'Here it is. Want me to try another version?' : '';
    }
    changeReply(turn, SAVE_AFTER_MS, (m) => {
      const last = m.parts[m.parts.length - 1];
      if (last && last.kind === 'text') last.text = text;
    });
    const calls = Array.isArray(reply?.toolCalls) ? reply.toolCalls : [];
    if (reply?.stopped || turn.stopped || calls.length === 0) return;
    for (const call of calls.slice(0, MAX_CALLS)) {
      if (turn.stopped) return;
      const run: ToolRun = { callId: call.id, name: call.name, prompt: promptOf(String(call.arguments ?? '')), status: 'working' };
      changeReply(turn, SAVE_AFTER_MS, (m) => m.parts.push({ kind: 'tool', run }));
      const fields = await runTool(turn, run, (f) => updateRun(turn, call.id, f));
      updateRun(turn, call.id, fields);
    }
  }
}

async function runTurn(turn: Turn): Promise<void> {
  try {
    await runSteps(turn);
  } finally {
    changeReply(turn, SAVE_AFTER_MS, (m) => {
      m.parts = m.parts.filter((p) => p.kind !== 'text' || p.text.trim() !== '');
    });
    if (turns.get(turn.convId) === turn) turns.delete(turn.convId);
    if (conversations.has(turn.convId)) {
      change(turn.convId, SAVE_AFTER_MS, (c) => {
        c.updatedAt = Date.now();
      });
    } else {
      notify();
    }
  }
}

function onPiece(event: ChatEvent): void {
  if (!event || event.kind !== 'delta') return;
  const turn = live.get(event.requestId);
  if (!turn || typeof event.text !== 'string') return;
  changeReply(turn, STREAM_SAVE_MS, (m) => {
    const last = m.parts[m.parts.length - 1];
    if (last && last.kind === 'text') last.text += event.text;
    else m.parts.push({ kind: 'text', text: event.text });
  });
}

function looksLikeConversation(v: unknown): v is Conversation {
  if (!v || typeof v !== 'object') return false;
  const c = v as Record<string, unknown>;
  return typeof c.id === 'string' && Array.isArray(c.messages);
}

// Stored messages of a shape the page cannot draw are left out rather than breaking the page.
function readable(c: Conversation): Conversation {
  const messages = c.messages.filter(
    (m: Message) =>
      !!m &&
      typeof m.id === 'string' &&
      ((m.role === 'user' && typeof m.text === 'string') ||
        (m.role === 'assistant' &&
          Array.isArray(m.parts) &&
          m.parts.every((p) => (p?.kind === 'text' && typeof p.text === 'string') || (p?.kind === 'tool' && !!p.run && typeof p.run === 'object')))),
  );
  return {
    ...c,
    title: typeof c.title === 'string' ? c.title : 'New chat',
    updatedAt: typeof c.updatedAt === 'number' ? c.updatedAt : 0,
    messages,
  };
}

function summaryOf(c: Conversation): ChatSummary {
  return { id: c.id, title: c.title, updatedAt: c.updatedAt };
}

export const Chats = {
  async refresh(): Promise<void> {
    let list: ChatSummary[];
    try {
      list = await chatList();
    } catch (e) {
      console.warn(`Conversations not read: ${messageOf(e)}`);
      return;
    }
    const listed = Array.isArray(list) ? list.filter((s) => s && typeof s.id === 'string') : [];
    const onDisk = new Set(listed.map((s) => s.id));
    const heldHere = summaries.filter((s) => conversations.has(s.id) && !onDisk.has(s.id));
    summaries = [...heldHere, ...listed].sort((a, b) => b.updatedAt - a.updatedAt);
    notify();
  },

  async show(id: string | null): Promise<void> {
    shown = id;
    notify();
    if (id === null || conversations.has(id)) return;
    try {
      const stored = await chatGet(id);
      if (looksLikeConversation(stored) && !conversations.has(id)) {
        conversations.set(id, settled(readable(stored)));
        notify();
      }
    } catch (e) {
      console.warn(`Conversation ${id} not read: ${messageOf(e)}`);
    }
  },

  send(message: string): string | null {
    const text = message.trim();
    if (text === '') return null;
    const held = shown !== null ? conversations.get(shown) : undefined;
    if (held && turns.has(held.id)) return held.id;
    const conv: Conversation = held ?? { id: newId(), title: titleOf(text), updatedAt: Date.now(), messages: [] };
    const reply: AssistantMessage = { id: newId(), role: 'assistant', parts: [] };
    conversations.set(conv.id, {
      ...conv,
      updatedAt: Date.now(),
      messages: [...conv.messages, { id: newId(), role: 'user', text }, reply],
    });
    scheduleSave(conv.id, SAVE_AFTER_MS);
    summaries = [summaryOf(conversations.get(conv.id)!), ...summaries.filter((s) => s.id !== conv.id)];
    shown = conv.id;
    const turn: Turn = { convId: conv.id, msgId: reply.id, stopped: false, cancel: null };
    turns.set(conv.id, turn);
    notify();
    void runTurn(turn);
    return conv.id;
  },

  stop(id: string): void {
    const turn = turns.get(id);
    if (!turn) return;
    turn.stopped = true;
    turn.cancel?.();
    notify();
  },

  answer(callId: string, yes: boolean): void {
    answerQuestion(callId, yes);
  },

  async remove(id: string): Promise<void> {
    Chats.stop(id);
    conversations.delete(id);
    summaries = summaries.filter((s) => s.id !== id);
    if (shown === id) shown = null;
    notify();
    const pending = savesInFlight.get(id);
    if (pending) await Promise.all([...pending]);
    try {
      await chatDelete(id);
    } catch (e) {
      console.warn(`Conversation not deleted: ${messageOf(e)}`);
    }
  },
};

function subscribe(listener: () => void): () => void {
  if (!listening) {
    listening = true;
    onChat(onPiece);
  }
  return view.subscribe(listener);
}

export function useChats(): ChatView {
  return useSyncExternalStore(subscribe, view.get, view.get);
}
