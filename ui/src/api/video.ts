import { call } from './ipc';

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
