// The Train page's wording and numbers. `gigabytes` and `fitText` differ from Studio's on purpose:
// sizes below a gigabyte read in megabytes here, and the fit speaks of the card.
import { MAX_LOOK_FILES, isLookFile, type Run, type Thumb } from '../../api/train';

// A half goes up: Math.round does that, toFixed rounds the binary value instead, so decimals go through it.
const fixed = (value: number, places: number): string => {
  const scale = 10 ** places;
  return (Math.round(value * scale) / scale).toFixed(places);
};

export const twoDecimals = (value: number): string => fixed(value, 2);

export function gigabytes(bytes: number): string {
  // tenths straight from the bytes, so that 1,450,000,000 is exactly 14.5 tenths
  if (bytes >= 1e9) return `${(Math.round(bytes / 1e8) / 10).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / 1e6))} MB`;
}

export function timeLeft(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `about ${Math.max(5, Math.round(s / 5) * 5)} s`;
  const m = Math.round(s / 60);
  if (m < 60) return `about ${m} min`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `about ${h} h` : `about ${h} h ${r} min`;
}

export const fitText = ({ fits, minVramGb }: { fits: boolean | null; minVramGb: number }): string =>
  fits === true ? 'Fits your card' : `Needs a ${minVramGb} GB card`;

const counted = (run: Run): string =>
  run.fetchTotal > 0 ? ` · ${Math.min(run.fetchDone, run.fetchTotal)} of ${run.fetchTotal}` : '';

/** What a look run's stage is doing, or null when the stage says nothing of its own. */
export function lookText(run: Run): string | null {
  if (!run.look) return null;
  switch (run.look.stage) {
    case 'base':
      return `Getting ${run.baseName} ready to train (once)`;
    case 'prepare':
      return `Cutting the clips into 2-second pieces${counted(run)}`;
    case 'caption':
      return `Describing each piece and photo${counted(run)}`;
    case 'cache':
      return 'Reading the pieces in for training';
    case 'train':
      return run.status === 'loading' ? 'Loading the model onto the graphics card' : null;
    case 'sample':
      return 'Making a sample clip with the look';
    default:
      return null;
  }
}

export const isWorking = (run: Pick<Run, 'status'>): boolean =>
  run.status !== 'ready' && run.status !== 'failed' && run.status !== 'stopped';

export function statusText(run: Run): string {
  if (isWorking(run)) {
    const own = lookText(run);
    if (own) return own;
  }
  switch (run.status) {
    case 'waiting':
      return 'Getting ready';
    case 'fetching':
      return `Getting ${run.baseName} ready`;
    case 'loading':
      return 'Loading the model onto the graphics card';
    case 'training': {
      let text = run.step > 0 && run.totalSteps > 0 ? `Training · step ${run.step} of ${run.totalSteps}` : 'Training';
      if (run.secondsLeft !== null && run.step > 0) text += ` · ${timeLeft(run.secondsLeft)} left`;
      return text;
    }
    case 'exporting':
      return 'Keeping the look for Studio';
    case 'ready':
      return 'Ready in Studio';
    case 'failed':
      return 'It did not finish';
    case 'stopped':
      return 'Stopped';
    default:
      return '';
  }
}

/** The run's bar: a share, or null for the bar that moves by itself. */
export function progressOf(run: Run): number | null {
  if (run.status === 'fetching') return run.fetchTotal > 0 ? Math.min(1, run.fetchDone / run.fetchTotal) : null;
  if (run.status === 'training') return run.totalSteps > 0 ? Math.min(1, run.step / run.totalSteps) : null;
  return run.status === 'ready' ? 1 : null;
}

/** The sidebar's second line of a run. */
export function runLine(run: Run): string {
  if (run.status === 'training' && run.totalSteps > 0) return `Training · ${Math.round((run.step / run.totalSteps) * 100)}%`;
  const what = `${run.baseName} · ${run.source}`;
  if (run.status === 'ready') return what;
  if (run.status === 'failed') return `Failed · ${what}`;
  if (run.status === 'stopped') return `Stopped · ${what}`;
  return statusText(run);
}

/** Passes that make about 600 steps, from 3 to 40. */
export function lookEpochs(items: number): number {
  const n = Math.max(1, items);
  return Math.min(40, Math.max(3, Math.floor((600 + Math.floor(n / 2)) / n)));
}

/** Minutes a look takes: every clip counts as four pieces, a photo as one. */
export function lookMinutes(clips: number, photos: number, stepSeconds: number, firstTime: boolean, epochs: number | null): number {
  const items = clips * 4 + photos;
  if (items === 0) return 0;
  const steps = (epochs ?? lookEpochs(items)) * items;
  return Math.round((steps * stepSeconds) / 60 + items / 30 + 4 + (firstTime ? 2 : 0));
}

export function lookHint(clips: number, photos: number): string | null {
  const n = clips + photos;
  if (n === 0) return null;
  if (clips === 0 && photos < 10) return 'Photos teach the look of things; add a few clips too for how they move.';
  if (n < 5) return 'Enough to try; 10 to 50 learn it better.';
  if (n > 150) return 'Plenty: a run on this many takes a few hours.';
  return 'Good: steady shots, each a few seconds or more, teach it best.';
}

/** The passes asked for in the Advanced field, or null to let the run pick. */
export function askedPasses(text: string): number | null {
  const trimmed = text.trim();
  const n = trimmed === '' ? NaN : Number(trimmed);
  return Number.isFinite(n) && n > 0 ? Math.min(40, Math.round(n)) : null;
}

const ESTIMATE_TAIL = ', then it makes a sample clip. Studio waits while it trains. You can leave this page.';

/** The words beside Start while nothing holds it back. */
export function estimateText(fromEarlierRun: boolean, minutes: number): string {
  if (fromEarlierRun) return `About as long as the earlier run${ESTIMATE_TAIL}`;
  const lead = minutes > 0 ? `A${timeLeft(minutes * 60).slice(1)} on your card` : '';
  return lead + ESTIMATE_TAIL;
}

/** "1 clip", "2 clips". */
export const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

/** "3 clips and 1 photo": each part only when above 0. */
export function filesText(clips: number, photos: number): string {
  const parts: string[] = [];
  if (clips > 0) parts.push(plural(clips, 'clip'));
  if (photos > 0) parts.push(plural(photos, 'photo'));
  return parts.join(' and ');
}

export type ChartLine = { points: string; min: number; max: number };

/** The loss line in a width × height box: steps along, the lowest loss at the bottom. */
export function chartLine(losses: ReadonlyArray<readonly [number, number]>, width: number, height: number, totalSteps: number): ChartLine {
  if (losses.length === 0) return { points: '', min: 0, max: 0 };
  const values = losses.map(([, loss]) => loss);
  const min = Math.min(...values);
  const max = Math.max(...values);
  const span = max - min === 0 ? 1 : max - min;
  const last = Math.max(totalSteps, losses[losses.length - 1][0], 1);
  const first = Math.min(losses[0][0], last);
  const steps = Math.max(1, last - first);
  const points = losses
    .map(([step, loss]) => `${fixed(((step - first) / steps) * width, 1)},${fixed(height - ((loss - min) / span) * height, 1)}`)
    .join(' ');
  return { points, min, max };
}

/** The losses that can be drawn: a loss that was no finite number arrives as null and is left out. */
export const drawnLosses = (run: Pick<Run, 'losses'>): Array<[number, number]> =>
  (run.losses ?? []).filter((p): p is [number, number] => Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number' && Number.isFinite(p[1]));

export const TOO_MANY_TEXT = (room: number) => `A run takes at most ${MAX_LOOK_FILES} clips and photos; the first ${room} were added.`;
export const NOT_LEARNABLE_TEXT =
  'Those are not clips or photos Tarn can learn from (MP4, MOV, WebM, MKV; JPEG, PNG, WebP), or they are in already.';

/** What adding `incoming` paths to the form sends for pictures, and what the pick line says. */
export function planAdd(thumbs: ReadonlyArray<Pick<Thumb, 'path'>>, incoming: readonly string[]): { send: string[]; pickError: string | null } {
  const known = new Set(thumbs.map((t) => t.path.toLowerCase()));
  const fresh = [...new Set(incoming)].filter((p) => isLookFile(p) && !known.has(p.toLowerCase()));
  const skipped = incoming.length - fresh.length;
  const room = Math.max(0, MAX_LOOK_FILES - thumbs.length);
  const pickError = fresh.length > room ? TOO_MANY_TEXT(room) : skipped > 0 && fresh.length === 0 ? NOT_LEARNABLE_TEXT : null;
  return { send: fresh.slice(0, room), pickError };
}

/** The answered thumbs appended whose exact path is new, never past the most a run takes. */
export function mergeThumbs(thumbs: readonly Thumb[], answered: readonly Thumb[]): Thumb[] {
  const present = new Set(thumbs.map((t) => t.path));
  const out = [...thumbs];
  for (const t of answered) {
    if (out.length >= MAX_LOOK_FILES) break;
    if (present.has(t.path)) continue;
    present.add(t.path);
    out.push(t);
  }
  return out;
}
