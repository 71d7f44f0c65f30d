// What Chat's cards take from the Studio page. Studio's page is being built beside this one: until its
// `screens/video` modules export these, they are held here, and this file becomes re-exports of them.
import type { Clip, Resolution } from '../../api/video';
import { LiveDot, ProgressBar } from '../../components';

/** Bytes in decimal gigabytes, one decimal. */
export const gigabytes = (bytes: number) => `${(bytes / 1e9).toFixed(1)} GB`;

const RESOLUTIONS: readonly Resolution[] = ['720p', '1080p', '4k'];

/** Studio's chosen output resolution, "720p" when none is stored. */
export function savedResolution(): Resolution {
  try {
    const v = window.localStorage.getItem('tarn.video.resolution');
    return RESOLUTIONS.includes(v as Resolution) ? (v as Resolution) : '720p';
  } catch {
    return '720p';
  }
}

const seconds = (s: number) => (s >= 10 || Number.isInteger(s) ? `${Math.round(s)} s` : `${s.toFixed(1)} s`);

function clock(ms: number): string {
  const all = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(all / 3600);
  const m = Math.floor((all % 3600) / 60);
  const s = String(all % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
function shortTime(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getDate()} ${MONTHS[d.getMonth()]}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** A finished clip's foot line. */
export function doneText(clip: Clip): string {
  const length = clip.fps > 0 ? clip.frames / clip.fps : 0;
  return [seconds(length), `${clip.width}×${clip.height}`, `made in ${clock(clip.elapsedMs)}`, `seed ${clip.seed}`, shortTime(clip.createdAt)].join(' · ');
}

function stageText(clip: Clip): string {
  switch (clip.stage) {
    case 'LOADING':
      return 'Reading the prompt';
    case 'SAMPLING':
      return clip.total > 0 ? `Rendering · step ${clip.done} of ${clip.total}` : 'Rendering';
    case 'DECODING':
      return 'Decoding the frames';
    case 'RECONSTRUCTING':
      return clip.total > 0 ? `Reconstructing · frame ${clip.done} of ${clip.total}` : 'Reconstructing the output';
    case 'SAVING':
      return 'Saving';
    default:
      return 'Starting';
  }
}

function clipProgress(clip: Clip): number {
  if (clip.status === 'DONE') return 1;
  if (clip.status !== 'RUNNING' || !clip.stage) return 0;
  const inStage = clip.total > 0 ? Math.min(1, clip.done / clip.total) : 0;
  const shares = { LOADING: [0, 0.12], SAMPLING: [0.12, 0.56], DECODING: [0.68, 0.17], RECONSTRUCTING: [0.85, 0.14], SAVING: [0.99, 0] };
  const [base, share] = shares[clip.stage];
  return base + share * inStage;
}

/** A running clip's stage and bar. */
export function RenderProgress({ clip }: { clip: Clip }) {
  return (
    <div className="vd-progress">
      <div className="vd-progress__stage">
        <LiveDot />
        <span className="body2">{stageText(clip)}</span>
      </div>
      <ProgressBar progress={clipProgress(clip)} height={8} />
    </div>
  );
}

/** The clip player's place; Studio's in-page player draws into it once it is here. */
export function AviPlayer({ src, aspect }: { src: string; aspect: number; autoPlay?: boolean; loop?: boolean }) {
  return <div className="vd-player" data-src={src} style={{ aspectRatio: String(aspect) }} />;
}
