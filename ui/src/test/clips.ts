import type { Clip } from '../api/video';

/** A queued 720p clip of 33 frames at 16 fps, with the given fields changed. */
export const clipOf = (over: Partial<Clip> = {}): Clip => ({
  id: 'vid_1',
  prompt: 'a fox in snow',
  modelId: 'wan',
  resolution: '720p',
  status: 'QUEUED',
  stage: null,
  done: 0,
  total: 0,
  file: null,
  width: 1280,
  height: 720,
  frames: 33,
  fps: 16,
  seed: 7,
  elapsedMs: 0,
  error: null,
  createdAt: Date.UTC(2026, 0, 2, 3, 4),
  startedAt: null,
  ...over,
});
