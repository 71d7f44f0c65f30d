import { call } from './ipc';

/** The load the brand mark spins with, 0 to 1. */
export const runtimeGpuLoad = () => call<number>('runtime_gpu_load');
