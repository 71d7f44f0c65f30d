import { clipSeconds, type Clip, type Stage, type VideoSetup } from '../../api/video';

export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'] as const;

const pad2 = (n: number) => String(n).padStart(2, '0');

/** "2.1 s" below ten seconds unless whole, else "12 s". */
export function seconds(s: number): string {
  return s >= 10 || Number.isInteger(s) ? `${Math.round(s)} s` : `${s.toFixed(1)} s`;
}

/** "m:ss" below an hour, "h:mm:ss" from an hour on; negative times read 0:00. */
export function clock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

/** Bytes in decimal gigabytes with one decimal. */
export const gigabytes = (bytes: number): string => `${(bytes / 1e9).toFixed(1)} GB`;

/** "d MMM, HH:mm" in local time. */
export function shortTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]}, ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** "832×480 · 2.1 s clips". */
export function clipText(setup: Pick<VideoSetup, 'width' | 'height' | 'frames' | 'fps'>): string {
  return `${setup.width}×${setup.height} · ${seconds(setup.fps > 0 ? setup.frames / setup.fps : 0)} clips`;
}

const STAGES: Record<Stage, (done: number, total: number) => string> = {
  LOADING: () => 'Reading the prompt',
  SAMPLING: (done, total) => (total > 0 ? `Rendering · step ${done} of ${total}` : 'Rendering'),
  DECODING: () => 'Decoding the frames',
  RECONSTRUCTING: (done, total) => (total > 0 ? `Reconstructing · frame ${done} of ${total}` : 'Reconstructing the output'),
  SAVING: () => 'Saving',
};

export function stageText(clip: Pick<Clip, 'stage' | 'done' | 'total'>): string {
  return clip.stage ? STAGES[clip.stage]?.(clip.done, clip.total) ?? 'Starting' : 'Starting';
}

/** A finished clip's caption: length, size, time taken, seed and when it was asked for. */
export function doneText(clip: Clip): string {
  return [
    seconds(clipSeconds(clip)),
    `${clip.width}×${clip.height}`,
    `made in ${clock(clip.elapsedMs)}`,
    `seed ${clip.seed}`,
    shortTime(clip.createdAt),
  ].join(' · ');
}
