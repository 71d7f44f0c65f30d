import { host } from './host';
import { call, on } from './ipc';

/** Where the one-time setup of the training tools stands; `error` set once it failed or was stopped. */
export type SetupProgress = { step: string; done: number; total: number; error: string | null };

/** A look kept in the looks folder. */
export type Look = { slug: string; name: string; base: string; strength: number; run: string | null; createdAt: string };

/** The setup, the base model and the kept looks. */
export type LooksState = {
  installed: boolean;
  installing: SetupProgress | null;
  setupBytes: number;
  baseId: string;
  baseName: string;
  baseInstalled: boolean;
  baseBytes: number;
  minVramGb: number;
  fits: boolean | null;
  needsBytes: number;
  stepSeconds: number;
  looks: Look[];
  looksFolder: string;
};

/** Whether this computer can train, the card it would use, the folder and its room. */
export type TrainState = {
  unsupported: string | null;
  folder: string;
  freeBytes: number | null;
  gpuName: string | null;
  gpuGb: number | null;
  working: string | null;
  looks: LooksState;
};

export type RunOptions = { epochs: number; learningRate: number; rank: number; maxLength: number; fourBit: boolean };

export type RunStatus = 'waiting' | 'fetching' | 'loading' | 'training' | 'exporting' | 'ready' | 'failed' | 'stopped';

export type LookStage = 'base' | 'prepare' | 'caption' | 'cache' | 'train' | 'sample';

/** What a look run learns from and where it stands. */
export type LookRun = {
  files: number;
  pieces: number;
  photos: number;
  epochs: number;
  stage: LookStage;
  strength: number;
  look: string | null;
  sample: string | null;
  samplePrompt: string | null;
};

/** One training run; a loss that was no finite number arrives as null. */
export type Run = {
  id: string;
  name: string;
  base: string;
  baseName: string;
  examples: number;
  source: string;
  options: RunOptions;
  status: RunStatus;
  createdAt: string;
  finishedAt: string | null;
  fetchDone: number;
  fetchTotal: number;
  step: number;
  totalSteps: number;
  epoch: number;
  losses: Array<[number, number | null]>;
  secondsLeft: number | null;
  gpuMem: string | null;
  error: string | null;
  modelId: string | null;
  modelFile: string | null;
  modelBytes: number;
  pacedFrom?: [string, number];
  kind: 'look';
  look?: LookRun;
};

/** The new look's request: files, or an earlier run's pieces through `fromRun`. */
export type LookRequest = { name: string; files: string[]; fromRun: string | null; epochs: number | null };

/** A clip or photo as the form shows it; `url` is a photo's small picture. */
export type Thumb = { path: string; name: string; video: boolean; url: string | null; bytes: number; problem: string | null };

export type TrainEvent = { kind: 'state' | 'runs' } | { run: Run } | { removed: string };

export const MAX_LOOK_FILES = 300;

export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v', 'wmv', 'ogv'] as const;
export const PHOTO_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp', 'bmp', 'tif', 'tiff'] as const;

const extensionOf = (path: string): string | null => {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? null : path.slice(dot + 1).toLowerCase();
};

export const isVideoFile = (path: string): boolean => (VIDEO_EXTENSIONS as readonly string[]).includes(extensionOf(path) ?? '');

export const isLookFile = (path: string): boolean =>
  isVideoFile(path) || (PHOTO_EXTENSIONS as readonly string[]).includes(extensionOf(path) ?? '');

export const trainState = () => call('train_state');
export const trainSetFolder = (folder: string) => call('train_set_folder', { folder });
export const trainRuns = () => call('train_runs');
export const trainStop = (id: string) => call('train_stop', { id });
export const trainDelete = (id: string) => call('train_delete', { id });
export const trainLog = (id: string) => call('train_log', { id });
export const trainOpenFolder = (id: string) => call('train_open_folder', { id });
export const trainRevealModel = (id: string) => call('train_reveal_model', { id });
export const trainInstallVideo = () => call('train_install_video');
export const trainInstallVideoCancel = () => call('train_install_video_cancel');
export const trainInstallVideoClear = () => call('train_install_video_clear');
export const trainLookThumbs = (paths: string[]) => call('train_look_thumbs', { paths });
export const trainStartLook = (request: LookRequest) => call('train_start_look', { request });

export const onTrain = (handler: (event: TrainEvent) => void) => on('train', handler);

// Outside the application there is no dialog: the same as a cancel.
const openDialog = async (options: Record<string, unknown>): Promise<unknown> => host()?.dialog.open(options) ?? null;

/** Several clips and photos, no folders; one path becomes a list of one, a cancel []. */
export async function chooseLookFiles(): Promise<string[]> {
  const answer = await openDialog({
    title: 'Choose the clips and photos to learn from',
    multiple: true,
    directory: false,
    filters: [
      { name: 'Clips and photos', extensions: [...VIDEO_EXTENSIONS, ...PHOTO_EXTENSIONS] },
      { name: 'All files', extensions: ['*'] },
    ],
  });
  if (typeof answer === 'string') return [answer];
  return Array.isArray(answer) ? answer.filter((p): p is string => typeof p === 'string') : [];
}

/** One folder, starting at `start`; null when cancelled. */
export async function chooseTrainFolder(start: string): Promise<string | null> {
  const answer = await openDialog({ title: 'Keep the training tools and runs in', directory: true, multiple: false, defaultPath: start });
  if (typeof answer === 'string') return answer;
  if (Array.isArray(answer) && typeof answer[0] === 'string') return answer[0];
  return null;
}
