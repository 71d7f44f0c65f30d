import { call, on } from './ipc';

/** A model the library can download (`availableModels`). */
export type AvailableModel = {
  model: string;
  fullName: string | null;
  description: string | null;
  tasks: string[];
  requiredVramInGB: number | null;
  modelRegistry: string | null;
  sizeInGB: number | null;
  type: string | null;
  contextTokens: number | null;
};

/** A model file on disk (`installedModels`). */
export type LibraryModel = {
  name: string;
  modifiedAt: string;
  digest: string | null;
  useCase: string | null;
  sizeInGB: number | null;
  shortDescription: string | null;
  aiModelRegistry: string;
};

/** The model library's state; progress that is not a finite number arrives as null. */
export type LibraryState = {
  availableModels: AvailableModel[];
  installedModels: LibraryModel[];
  installedModelNames: string[];
  isLoading: boolean;
  downloadingModels: string[];
  textDownloadingCount: number;
  pausedModels: string[];
  downloadingProgress: Record<string, number | null>;
  deletingModels: string[];
  stoppingModels: string[];
  failed: Record<string, string>;
};

/** Model id to progress, 0 to 1. */
export type ProgressMap = Record<string, number>;

/** "downloads" from the model library: its whole state. */
export type LibraryDownloadsEvent = { source: 'library' } & LibraryState;
/** "downloads" from the runtime manager's own queue. */
export type RuntimeDownloadsEvent = { source: 'runtime'; downloads: ProgressMap };
/** "downloads" from a look run that kept its look ("look:<slug>"). */
export type TrainDownloadsEvent = { source: 'train'; installed: string };
export type DownloadsEvent = LibraryDownloadsEvent | RuntimeDownloadsEvent | TrainDownloadsEvent;

/** The load the brand mark spins with, 0 to 1. */
export const runtimeGpuLoad = () => call('runtime_gpu_load');

/** The downloads the runtime manager runs itself: model id to progress, 0 to 1. */
export const runtimeDownloads = () => call('runtime_downloads');

/** Every "downloads" event, whichever service sent it. */
export const onDownloads = (handler: (payload: DownloadsEvent) => void) => on('downloads', handler);

/** The backend the engines run with. */
export type Backend = 'CUDA' | 'VULKAN' | 'CPU';

export const BACKEND_LABELS: Record<Backend, string> = { CUDA: 'NVIDIA CUDA 12', VULKAN: 'Vulkan', CPU: 'CPU' };

/** `runtime_init`: the label of the backend the engines run with; `systemEngines` true only in the build that takes
 * the engines from the computer's own programs. */
export type RuntimeInit = { backendLabel: string; systemEngines?: boolean };

/** One step the runtime manager took; also the payload of "runtime". */
export type RuntimeEvent = {
  kind: string;
  modelId: string | null;
  detail: string | null;
  at: string;
};

export type GpuDevice = {
  index: number;
  name: string;
  totalBytes: number;
  freeBytes: number;
  driverVersion: string | null;
  computeCapability: string | null;
  vendor: string;
  integrated: boolean;
};

export type GpuMetrics = { index: number; usagePercent: number | null; temperatureC: number | null };

export type GpuSnapshot = { devices: GpuDevice[]; metrics: GpuMetrics[] };

/** `runtime_status`: what Settings › Runtime draws. */
export type RuntimeStatus = {
  backend: Backend | string;
  videoEngineVersion: string;
  videoEngineInstalled: boolean;
  captionEngineVersion: string;
  captionEngineInstalled: boolean;
  devices: GpuDevice[];
  budgetBytes: number;
  videoBusy: boolean;
  installedModels: string[];
  downloads: ProgressMap;
  recentEvents: RuntimeEvent[];
  /** Only with the computer's own programs: where each was found, or null. */
  programs?: EnginePrograms;
};

/** The computer's own programs the engines run as: the absolute path found, or null. */
export type EnginePrograms = { 'llama-server': string | null; 'sd-cli': string | null; uv: string | null };

export const runtimeInit = () => call('runtime_init');
export const runtimeRefreshModels = () => call('runtime_refresh_models');
export const runtimeStatus = () => call('runtime_status');
export const gpuSnapshot = () => call('gpu_snapshot');

/** Every step the runtime manager records. */
export const onRuntime = (handler: (event: RuntimeEvent) => void) => on('runtime', handler);
