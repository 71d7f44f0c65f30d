import { host } from './host';
import { call, on } from './ipc';

/** Where Chat's own model is. */
export type SetupState = 'MISSING' | 'DOWNLOADING' | 'READY' | 'FAILED';

export type ChatSetup = {
  state: SetupState;
  progress: number;
  bytes: number;
  modelName: string;
  error: string | null;
  /** Set when the error says this computer lacks Chat's engine program: the error then stands alone. */
  engineMissing?: boolean;
};

export type ToolCall = { id: string; name: string; arguments: string };

export type Reply = { content: string; toolCalls: ToolCall[]; stopped: boolean };

/** One message of a request, in the OpenAI chat format. */
export type WireMessage =
  | { role: 'system' | 'user'; content: string }
  | {
      role: 'assistant';
      content: string;
      tool_calls?: Array<{ id: string; type: 'function'; function: { name: string; arguments: string } }>;
    }
  | { role: 'tool'; tool_call_id: string; content: string };

export type ToolDefinition = {
  type: 'function';
  function: { name: string; description: string; parameters: Record<string, unknown> };
};

/** One conversation as the sidebar lists it. */
export type ChatSummary = { id: string; title: string; updatedAt: number };

export type PictureSetup = {
  problem: string | null;
  modelId: string | null;
  modelName: string;
  downloadBytes: number;
  minVramGb: number;
  fits: boolean | null;
  gpuGb: number | null;
};

export type Picture = { id: string; prompt: string; file: string; width: number; height: number; elapsedMs: number };

export type ChatEvent = { kind: 'setup'; setup: ChatSetup } | { kind: 'delta'; requestId: string; text: string };

export const chatSetup = () => call('chat_setup');
/** Starts Chat's model and engine getting ready in the background; answers at once. */
export const chatPrepare = () => call('chat_prepare');
/** The whole reply; its pieces arrive meanwhile as "chat" deltas under the request id. */
export const chatComplete = (requestId: string, messages: WireMessage[], tools: readonly ToolDefinition[]) =>
  call('chat_complete', { requestId, messages, tools });
export const chatStop = (requestId: string) => call('chat_stop', { requestId });
export const chatList = () => call('chat_list');
export const chatGet = (id: string) => call('chat_get', { id });
export const chatSave = (chat: unknown) => call('chat_save', { chat });
export const chatDelete = (id: string) => call('chat_delete', { id });
export const pictureSetup = () => call('picture_setup');
export const pictureMake = (id: string, prompt: string) => call('picture_make', { id, prompt });
export const pictureCancel = (id: string) => call('picture_cancel', { id });
export const pictureOpen = (id: string) => call('picture_open', { id });
export const pictureReveal = (id: string) => call('picture_reveal', { id });

export const onChat = (handler: (event: ChatEvent) => void) => on('chat', handler);

/** The address the web view shows a picture file from. */
export function pictureSrc(file: string): string {
  const bridge = host();
  return bridge ? bridge.assetUrl(file) : file;
}
