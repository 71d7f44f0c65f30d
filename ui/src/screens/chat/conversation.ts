import type { Picture, ToolDefinition, WireMessage } from '../../api/chat';

export type ToolName = 'make_video' | 'make_image';
export type ToolStatus = 'asking' | 'downloading' | 'working' | 'done' | 'declined' | 'failed' | 'stopped';

/** One tool call in a reply. Fields never set are left out, so they are not stored either. */
export type ToolRun = {
  callId: string;
  name: string;
  prompt: string;
  status: ToolStatus;
  modelId?: string;
  modelName?: string;
  downloadBytes?: number;
  fits?: boolean | null;
  minVramGb?: number;
  progress?: number;
  clipId?: string;
  picture?: Picture;
  error?: string;
  result?: string;
};

export type Part = { kind: 'text'; text: string } | { kind: 'tool'; run: ToolRun };

export type UserMessage = { id: string; role: 'user'; text: string };
export type AssistantMessage = { id: string; role: 'assistant'; parts: Part[]; error?: string };
export type Message = UserMessage | AssistantMessage;

export type Conversation = { id: string; title: string; updatedAt: number; messages: Message[] };

export const SYSTEM_PROMPT = [
  "You are Tarn, a friendly, capable assistant that runs entirely on this person's own computer. Nothing they say leaves it.",
  '',
  'Answer clearly and concisely. Use Markdown (short paragraphs, lists, code blocks) when it helps.',
  '',
  'You can make things on this computer with tools:',
  '- make_video: a short video clip, about two seconds, from a description.',
  '- make_image: a picture from a description.',
  '',
  "Call a tool only when the person asks you to make, create, draw, generate, render, animate or show a video, clip, picture, image, photo or drawing. Write the tool's prompt as a vivid visual description in English: the subject, what happens, the setting, the light, the style or camera. Never ask the person for permission or about downloads yourself: Tarn asks them when a model has to be downloaded first.",
  '',
  'After a tool has run, the person already sees its result in the chat. Reply in one short sentence, with no links, file names or paths. If the tool failed or the person chose not to download its model, say so briefly and offer another way to help.',
  '',
  'You cannot browse the web, open files or remember other conversations.',
].join('\n');

function tool(name: ToolName, description: string, prompt: string): ToolDefinition {
  return {
    type: 'function',
    function: {
      name,
      description,
      parameters: { type: 'object', properties: { prompt: { type: 'string', description: prompt } }, required: ['prompt'] },
    },
  };
}

export const TOOLS: readonly ToolDefinition[] = [
  tool(
    'make_video',
    "Make a short video clip (about two seconds) on this computer's GPU from a visual description.",
    'What the clip shows: subject, action, setting, light, camera.',
  ),
  tool('make_image', "Make a picture on this computer's GPU from a visual description.", 'What the picture shows: subject, setting, light, style.'),
];

/** A run has ended once the model has something to be told about it. */
export const ended = (run: ToolRun): boolean => run.result !== undefined && run.result !== null;

const isBlank = (s: string) => s.trim() === '';

/** The conversation as the model reads it, system prompt first. */
export function toWire(messages: readonly Message[]): WireMessage[] {
  const out: WireMessage[] = [{ role: 'system', content: SYSTEM_PROMPT }];
  for (const m of messages) {
    if (m.role === 'user') {
      out.push({ role: 'user', content: m.text });
      continue;
    }
    let text = '';
    let runs: ToolRun[] = [];
    const flush = () => {
      if (runs.length > 0) {
        out.push({
          role: 'assistant',
          content: text,
          tool_calls: runs.map((r) => ({
            id: r.callId,
            type: 'function' as const,
            function: { name: r.name, arguments: JSON.stringify({ prompt: r.prompt }) },
          })),
        });
        for (const r of runs) out.push({ role: 'tool', tool_call_id: r.callId, content: r.result ?? 'The tool was stopped.' });
      } else if (!isBlank(text)) {
        out.push({ role: 'assistant', content: text });
      }
      text = '';
      runs = [];
    };
    for (const p of m.parts) {
      if (p.kind === 'text') {
        if (runs.length > 0) flush();
        text += p.text;
      } else {
        runs.push(p.run);
      }
    }
    flush();
  }
  return out;
}

/** What a tool call asks to make, from the arguments text the model wrote. */
export function promptOf(args: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(args);
  } catch {
    return args.trim();
  }
  if (typeof parsed === 'string') return parsed.trim();
  if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
    const o = parsed as Record<string, unknown>;
    for (const key of ['prompt', 'description', 'text']) {
      const v = o[key];
      if (typeof v === 'string' && !isBlank(v)) return v.trim();
    }
  }
  return args.trim();
}

const words = (text: string): string[] => text.toLowerCase().match(/[\p{L}\p{N}']+/gu) ?? [];

/** Whether a reply written after a tool says little more than the tool's prompt again. */
export function echoes(reply: string, prompt: string): boolean {
  const said = words(reply);
  if (said.length === 0) return false;
  const asked = new Set(words(prompt));
  const shared = said.filter((w) => asked.has(w)).length;
  return shared >= 0.6 * said.length;
}

const TITLE_UNITS = 48;

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;

/** A conversation's title, from its first message. */
export function titleOf(text: string): string {
  const line = text.replace(/\s+/g, ' ').trim();
  if (line === '') return 'New chat';
  if (line.length <= TITLE_UNITS) return line;
  // A cut between the two halves of a pair leaves text the back end refuses to store.
  let cut = TITLE_UNITS;
  if (isHighSurrogate(line.charCodeAt(cut - 1))) cut -= 1;
  let head = line.slice(0, cut);
  const space = head.lastIndexOf(' ');
  if (space > 24) head = head.slice(0, space);
  return `${head.trimEnd()}…`;
}

/** A conversation read back from disk: what was under way then is over now. */
export function settled(c: Conversation): Conversation {
  return {
    ...c,
    messages: c.messages.map((m) =>
      m.role !== 'assistant'
        ? m
        : {
            ...m,
            parts: m.parts.map((p) =>
              p.kind === 'tool' && !ended(p.run)
                ? { kind: 'tool' as const, run: { ...p.run, status: 'stopped' as const, result: 'The tool was stopped before it finished.' } }
                : p,
            ),
          },
    ),
  };
}

/** A new id: a version 4 UUID where the page has them, else time and random base 36. */
export function newId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  let tail = '';
  for (let i = 0; i < 8; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}-${tail}`;
}
