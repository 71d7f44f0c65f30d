import { call } from './ipc';

/** The load the brand mark spins with, 0 to 1. */
export const runtimeGpuLoad = () => call<number>('runtime_gpu_load');

/** The downloads the runtime manager runs itself: model id to progress, 0 to 1. */
export const runtimeDownloads = () => call<Record<string, number>>('runtime_downloads');
