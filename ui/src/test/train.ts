import type { LookRun, LooksState, Run, Thumb, TrainState } from '../api/train';
import { installFakeHost, type FakeHost } from './fakeHost';

/** Installed tools, an installed base model that fits an 11.6 GB card, 40 GB free. */
export const looksOf = (over: Partial<LooksState> = {}): LooksState => ({
  installed: true,
  installing: null,
  setupBytes: 6_216_149_731,
  baseId: 'wan2.1-t2v-1.3b',
  baseName: 'Wan 2.1 1.3B',
  baseInstalled: true,
  baseBytes: 18_700_000_000,
  minVramGb: 8,
  fits: true,
  needsBytes: 12_884_901_888,
  stepSeconds: 5,
  looks: [],
  looksFolder: '/home/me/add-ons/looks',
  ...over,
});

export const stateOf = (over: Partial<TrainState> = {}, looks: Partial<LooksState> = {}): TrainState => ({
  unsupported: null,
  folder: '/home/me/train',
  freeBytes: 40_000_000_000,
  gpuName: 'NVIDIA GeForce RTX 3060',
  gpuGb: 11.6,
  working: null,
  looks: looksOf(looks),
  ...over,
});

export const lookOf = (over: Partial<LookRun> = {}): LookRun => ({
  files: 7,
  pieces: 12,
  photos: 4,
  epochs: 38,
  stage: 'train',
  strength: 1,
  look: null,
  sample: null,
  samplePrompt: null,
  ...over,
});

/** A look run training at step 50 of 200, with the given fields changed. */
export const runOf = (over: Partial<Run> = {}, look: Partial<LookRun> = {}): Run => ({
  id: '20260102-030405-ab12',
  name: 'Harbour dusk',
  base: 'wan2.1-t2v-1.3b',
  baseName: 'Wan 2.1 1.3B',
  examples: 7,
  source: '3 clips and 4 photos',
  options: { epochs: 38, learningRate: 0.0002, rank: 32, maxLength: 512, fourBit: false },
  status: 'training',
  createdAt: '2026-01-02T03:04:05Z',
  finishedAt: null,
  fetchDone: 0,
  fetchTotal: 0,
  step: 50,
  totalSteps: 200,
  epoch: 3,
  losses: [],
  secondsLeft: null,
  gpuMem: null,
  error: null,
  modelId: null,
  modelFile: null,
  modelBytes: 0,
  kind: 'look',
  look: lookOf(look),
  ...over,
});

export const thumbOf = (path: string, over: Partial<Thumb> = {}): Thumb => {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const video = /\.(mp4|mov|webm|mkv|avi|m4v|wmv|ogv)$/i.test(name);
  return { path, name, video, url: video ? null : 'data:image/jpeg;base64,AAAA', bytes: 2_500_000, problem: null, ...over };
};

/** A fake host that answers the Train page's first questions: the default state and no runs. */
export function installTrainHost(): FakeHost {
  const fake = installFakeHost();
  fake.answers.set('train_state', () => stateOf());
  fake.answers.set('train_runs', () => []);
  return fake;
}
