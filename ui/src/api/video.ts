import { host } from './host';
import { call, on } from './ipc';

export type Status = 'QUEUED' | 'RUNNING' | 'DONE' | 'FAILED' | 'CANCELLED';
/** What the engine does while a clip is RUNNING. */
export type Stage = 'LOADING' | 'SAMPLING' | 'DECODING' | 'RECONSTRUCTING' | 'SAVING';
export type Resolution = '720p' | '1080p' | '4k';

/** One clip, queued, running or finished; instants in ms since 1970 (UTC). */
export type Clip = {
  id: string;
  prompt: string;
  modelId: string | null;
  // older clips were made without one and keep the engine's size
  resolution?: Resolution | null;
  sourceWidth?: number;
  sourceHeight?: number;
  reconstruction?: string | null;
  status: Status;
  stage: Stage | null;
  done: number;
  total: number;
  file: string | null;
  width: number;
  height: number;
  frames: number;
  fps: number;
  seed: number;
  elapsedMs: number;
  error: string | null;
  createdAt: number;
  startedAt: number | null;
};

/** An installed video model or a kept look that can make a clip. */
export type VideoModel = { id: string; name: string };

/** A video model the catalogue offers, installed or not. */
export type VideoChoice = {
  id: string;
  name: string;
  description: string;
  bytes: number;
  minVramGb: number;
  installed: boolean;
  fits: boolean | null;
};

/** What Studio needs to know before a clip can be asked for. */
export type VideoSetup = {
  problem: string | null;
  modelId: string | null;
  modelName: string;
  downloadBytes: number;
  width: number;
  height: number;
  frames: number;
  fps: number;
  models: VideoModel[];
  choices: VideoChoice[];
  minVramGb: number;
  fits: boolean | null;
  gpuGb: number | null;
  folder: string;
};

/** Where the download of one model stands. */
export type DownloadState = {
  offered: boolean;
  downloading: boolean;
  paused: boolean;
  progress: number | null;
  error?: string | null;
};

export type ResolutionRow = { value: Resolution; label: string; width: number; height: number };

export const RESOLUTIONS: readonly ResolutionRow[] = [
  { value: '720p', label: '720p', width: 1280, height: 720 },
  { value: '1080p', label: '1080p', width: 1920, height: 1080 },
  { value: '4k', label: '4K', width: 3840, height: 2160 },
];

export const isResolution = (value: unknown): value is Resolution => RESOLUTIONS.some((r) => r.value === value);

export const resolutionSize = (value: Resolution): ResolutionRow => RESOLUTIONS.find((r) => r.value === value) ?? RESOLUTIONS[0];

export const NO_DOWNLOAD: DownloadState = { offered: false, downloading: false, paused: false, progress: null };

export const EXAMPLE_PROMPT = 'A fox runs through fresh snow at dawn, slow motion, soft light';

export const videoClips = () => call('video_clips');
export const videoSubmit = (prompt: string, modelId: string | null, resolution: Resolution = '720p') =>
  call('video_submit', { prompt, modelId, resolution });
export const videoCancel = (id: string) => call('video_cancel', { id });
export const videoDelete = (id: string) => call('video_delete', { id });
/** The setup for a model; null asks for the preferred installed one. */
export const videoSetup = (modelId: string | null) => call('video_setup', { modelId });
export const videoDownloadState = (modelId: string) => call('video_download_state', { modelId });
export const videoDownload = (modelId: string) => call('video_download', { modelId });
export const videoDownloadPause = (modelId: string) => call('video_download_pause', { modelId });
export const videoDownloadResume = (modelId: string) => call('video_download_resume', { modelId });
export const videoDownloadCancel = (modelId: string) => call('video_download_cancel', { modelId });
export const videoOpenFolder = () => call('video_open_folder');
export const videoOpen = (id: string) => call('video_open', { id });
export const videoReveal = (id: string) => call('video_reveal', { id });

/** Every "video" event: the whole clip list, or null when it could not be written. */
export const onVideo = (handler: (clips: Clip[] | null) => void) => on('video', handler);

/** The address a clip file is fetched from: the host's asset address inside the window, the path outside. */
export function clipSrc(path: string): string {
  const bridge = host();
  return bridge ? bridge.assetUrl(path) : path;
}

export const clipSeconds = (clip: Pick<Clip, 'frames' | 'fps'>): number => (clip.fps > 0 ? clip.frames / clip.fps : 0);

export const clipFinished = (clip: Pick<Clip, 'status'>): boolean =>
  clip.status === 'DONE' || clip.status === 'FAILED' || clip.status === 'CANCELLED';

const STAGE_SHARE: Record<Stage, (inStage: number) => number> = {
  LOADING: (s) => 0.12 * s,
  SAMPLING: (s) => 0.12 + 0.56 * s,
  DECODING: (s) => 0.68 + 0.17 * s,
  RECONSTRUCTING: (s) => 0.85 + 0.14 * s,
  SAVING: () => 0.99,
};

/** The share of a clip's work done, 0 to 1, for its progress bar. */
export function clipProgress(clip: Pick<Clip, 'status' | 'stage' | 'done' | 'total'>): number {
  if (clip.status === 'DONE') return 1;
  if (clip.status !== 'RUNNING' || !clip.stage) return 0;
  const inStage = clip.total > 0 ? Math.min(1, clip.done / clip.total) : 0;
  return STAGE_SHARE[clip.stage]?.(inStage) ?? 0;
}

export const fitText = (fits: boolean | null, minVramGb: number): string => (fits === true ? 'Fits your GPU' : `Needs a ${minVramGb} GB GPU`);
