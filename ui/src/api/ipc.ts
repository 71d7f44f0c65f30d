import type { AppInfo, SettingsMap } from './app';
import type { ChatEvent, ChatSetup, ChatSummary, Picture, PictureSetup, Reply, ToolDefinition, WireMessage } from './chat';
import { endable, host, type TarnHost } from './host';
import type { DownloadsEvent, GpuSnapshot, ProgressMap, RuntimeEvent, RuntimeInit, RuntimeStatus } from './runtime';
import type { LookRequest, Run, Thumb, TrainEvent, TrainState } from './train';
import type { UpdateStatus } from './update';
import type { UsageOverview } from './usage';
import type { Clip, DownloadState, Resolution, VideoSetup } from './video';

export type Args = Record<string, unknown>;
type NoArgs = Record<string, never>;

/** Every command the page sends: the arguments it takes and the answer it gives. */
export type Commands = {
  app_info: { args: NoArgs; result: AppInfo };
  app_quit: { args: NoArgs; result: null };
  app_eula: { args: NoArgs; result: string };
  app_notices: { args: NoArgs; result: string };
  app_quit_check: { args: NoArgs; result: string[] };
  app_erase_everything: { args: NoArgs; result: null };
  settings_all: { args: NoArgs; result: SettingsMap };
  settings_set: { args: { name: string; value: string }; result: null };
  runtime_gpu_load: { args: NoArgs; result: number };
  runtime_downloads: { args: NoArgs; result: ProgressMap };
  runtime_init: { args: NoArgs; result: RuntimeInit };
  runtime_refresh_models: { args: NoArgs; result: null };
  runtime_status: { args: NoArgs; result: RuntimeStatus };
  gpu_snapshot: { args: NoArgs; result: GpuSnapshot };
  update_status: { args: NoArgs; result: UpdateStatus };
  update_check: { args: NoArgs; result: null };
  update_start: { args: NoArgs; result: null };
  update_cancel: { args: NoArgs; result: null };
  update_snooze: { args: NoArgs; result: null };
  update_set_channel: { args: { channel: string }; result: null };
  usage_overview: { args: NoArgs; result: UsageOverview };
  usage_set: { args: { enabled: boolean }; result: null };
  usage_notice_seen: { args: NoArgs; result: null };
  chat_setup: { args: NoArgs; result: ChatSetup };
  chat_prepare: { args: NoArgs; result: null };
  chat_complete: { args: { requestId: string; messages: WireMessage[]; tools: readonly ToolDefinition[] }; result: Reply };
  chat_stop: { args: { requestId: string }; result: null };
  chat_list: { args: NoArgs; result: ChatSummary[] };
  chat_get: { args: { id: string }; result: unknown };
  chat_save: { args: { chat: unknown }; result: null };
  chat_delete: { args: { id: string }; result: boolean };
  picture_setup: { args: NoArgs; result: PictureSetup };
  picture_make: { args: { id: string; prompt: string }; result: Picture };
  picture_cancel: { args: { id: string }; result: null };
  picture_open: { args: { id: string }; result: null };
  picture_reveal: { args: { id: string }; result: null };
  video_clips: { args: NoArgs; result: Clip[] };
  video_submit: { args: { prompt: string; modelId: string | null; resolution: Resolution }; result: Clip };
  video_cancel: { args: { id: string }; result: null };
  video_delete: { args: { id: string }; result: boolean };
  video_open: { args: { id: string }; result: null };
  video_reveal: { args: { id: string }; result: null };
  video_open_folder: { args: NoArgs; result: null };
  video_setup: { args: { modelId?: string | null }; result: VideoSetup };
  video_download_state: { args: { modelId: string }; result: DownloadState };
  video_download: { args: { modelId: string }; result: null };
  video_download_pause: { args: { modelId: string }; result: null };
  video_download_resume: { args: { modelId: string }; result: null };
  video_download_cancel: { args: { modelId: string }; result: null };
  train_state: { args: NoArgs; result: TrainState };
  train_runs: { args: NoArgs; result: Run[] };
  train_start_look: { args: { request: LookRequest }; result: Run };
  train_stop: { args: { id: string }; result: null };
  train_delete: { args: { id: string }; result: null };
  train_log: { args: { id: string }; result: string };
  train_open_folder: { args: { id: string }; result: null };
  train_set_folder: { args: { folder: string }; result: null };
  train_look_thumbs: { args: { paths: string[] }; result: Thumb[] };
  train_reveal_model: { args: { id: string }; result: null };
  train_install_video: { args: NoArgs; result: null };
  train_install_video_cancel: { args: NoArgs; result: null };
  train_install_video_clear: { args: NoArgs; result: null };
};
export type Command = keyof Commands;
export type ArgsOf<C extends Command> = Commands[C]['args'];
export type ResultOf<C extends Command> = Commands[C]['result'];
// Commands whose arguments may all be left out take no second argument at all.
type ArgsParam<C extends Command> = {} extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

/** Every event topic the back end publishes, with its payload. */
export type Events = {
  chat: ChatEvent;
  downloads: DownloadsEvent;
  settings: { name: string };
  runtime: RuntimeEvent;
  train: TrainEvent;
  update: UpdateStatus;
  video: Clip[] | null;
};
export type Topic = keyof Events;

type Handler = (args: Args) => unknown;

/** True inside the application's window; fixed for the life of the page. */
export const INSIDE: boolean = host() !== undefined;
const bridge: TarnHost | undefined = host();

const canned = new Map<string, Handler>();
const cannedListeners = new Map<string, Set<(payload: unknown) => void>>();

function toError(value: unknown): Error {
  if (typeof value === 'string') return new Error(value);
  if (value instanceof Error) return new Error(value.message);
  let text: string;
  try {
    text = JSON.stringify(value) ?? String(value);
  } catch {
    text = String(value);
  }
  return new Error(text);
}

/** Sends a command and answers its result; rejects with an Error carrying the back end's message. */
export function call<C extends Command>(command: C, ...args: ArgsParam<C>): Promise<ResultOf<C>>;
export async function call(command: string, args: Args = {}): Promise<unknown> {
  if (bridge) {
    try {
      return await bridge.invoke(command, args);
    } catch (e) {
      throw toError(e);
    }
  }
  const handler = canned.get(command);
  if (!handler) throw new Error(`Command ${command} not found`);
  try {
    return await handler(args);
  } catch (e) {
    throw toError(e);
  }
}

/** Listens to "tarn:<topic>"; the returned function ends the subscription, even before it is set up. */
export function on<T extends Topic>(topic: T, handler: (payload: Events[T]) => void): () => void {
  const name = `tarn:${topic}`;
  if (bridge) {
    let ended = false;
    const end = endable(
      bridge.listen(name, (event) => {
        if (!ended) handler(event.payload as Events[T]);
      }),
      (err) => console.warn(`Could not listen to ${name}`, err),
    );
    return () => {
      ended = true;
      end();
    };
  }
  const fn = handler as (payload: unknown) => void;
  let set = cannedListeners.get(name);
  if (!set) cannedListeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    cannedListeners.get(name)?.delete(fn);
  };
}

/** The text a snackbar shows for a caught value. */
export function messageOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  return String(value);
}

/** Registers a canned answer for use outside the application. */
export function mock<C extends Command>(command: C, handler: (args: ArgsOf<C>) => ResultOf<C> | Promise<ResultOf<C>>): void {
  canned.set(command, handler as Handler);
}

/** Pushes an event to the canned listeners. */
export function mockEmit<T extends Topic>(topic: T, payload: Events[T]): void {
  for (const fn of [...(cannedListeners.get(`tarn:${topic}`) ?? [])]) fn(payload);
}
