import { call, on } from './ipc';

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

/** The setup for a model; null asks for the preferred installed one. */
export const videoSetup = (modelId: string | null) => call('video_setup', { modelId });

export type Resolution = '720p' | '1080p' | '4k';
export type ClipStatus = 'QUEUED' | 'RUNNING' | 'DONE' | 'FAILED' | 'CANCELLED';
export type ClipStage = 'LOADING' | 'SAMPLING' | 'DECODING' | 'RECONSTRUCTING' | 'SAVING';

/** One clip of Studio's queue. */
export type Clip = {
  id: string;
  prompt: string;
  modelId: string | null;
  resolution: Resolution | null;
  sourceWidth: number;
  sourceHeight: number;
  reconstruction: string | null;
  status: ClipStatus;
  stage: ClipStage | null;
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

/** Where the download of one model is. */
export type DownloadState = {
  offered: boolean;
  downloading: boolean;
  paused: boolean;
  progress: number | null;
  error: string | null;
};

export const videoSubmit = (prompt: string, modelId: string | null, resolution: Resolution | null) =>
  call('video_submit', { prompt, modelId, resolution });
/** Every clip, newest first. */
export const videoClips = () => call('video_clips');
export const videoCancel = (id: string) => call('video_cancel', { id });
export const videoOpen = (id: string) => call('video_open', { id });
export const videoReveal = (id: string) => call('video_reveal', { id });
export const videoDownloadState = (modelId: string) => call('video_download_state', { modelId });
export const videoDownload = (modelId: string) => call('video_download', { modelId });
export const videoDownloadResume = (modelId: string) => call('video_download_resume', { modelId });

/** Every "video" event: the whole clip list. */
export const onVideo = (handler: (clips: Clip[]) => void) => on('video', handler);
