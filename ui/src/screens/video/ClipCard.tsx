import { useEffect, useState, type ReactNode } from 'react';
import { clipProgress, resolutionSize, type Clip } from '../../api/video';
import { LiveDot, QuietAction } from '../../components/Button';
import { ProgressBar } from '../../components/Progress';
import { AviPlayer } from './AviPlayer';
import { clock, doneText, stageText } from './format';

export const DISARM_MS = 4000;
export const TICK_MS = 1000;

export function Card({ children, className }: { children?: ReactNode; className?: string }) {
  return <div className={className ? `vd-card ${className}` : 'vd-card'}>{children}</div>;
}

export function Meta({ text, error = false }: { text: string; error?: boolean }) {
  return <div className={error ? 'caption text-error' : 'caption text-tertiary'}>{text}</div>;
}

/** A running clip's stage, bar and time so far. */
export function RenderProgress({ clip }: { clip: Clip }) {
  const [now, setNow] = useState(() => Date.now());
  const started = clip.startedAt;
  useEffect(() => {
    if (started === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [started]);
  return (
    <div className="vd-render">
      <div className="vd-render__stage">
        <LiveDot />
        <span className="body2 text-secondary">{stageText(clip)}</span>
      </div>
      <ProgressBar progress={clipProgress(clip)} height={8} />
      {started !== null && <span className="caption text-tertiary">{clock(now - started)}</span>}
    </div>
  );
}

/** "Delete" that asks once more; armed, it disarms by itself after a while. */
export function DeleteAction({ onDelete }: { onDelete: () => void }) {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return;
    const timer = setTimeout(() => setArmed(false), DISARM_MS);
    return () => clearTimeout(timer);
  }, [armed]);
  const click = () => {
    if (!armed) return setArmed(true);
    setArmed(false);
    onDelete();
  };
  return <QuietAction text={armed ? 'Delete the file?' : 'Delete'} icon="trash" onClick={click} />;
}

export interface ClipActions {
  onCancel: () => void;
  onDelete: () => void;
  onRetry: () => void;
  onReuse: () => void;
  onOpen: () => void;
  onReveal: () => void;
}

function statusLine(clip: Clip): { text: string; error?: boolean } | null {
  switch (clip.status) {
    case 'QUEUED': {
      const at = clip.resolution ? ` · ${resolutionSize(clip.resolution).label}` : '';
      return { text: `Queued${at}: starts when the clip before it is done.` };
    }
    case 'DONE':
      return { text: doneText(clip) };
    case 'FAILED':
      return { text: clip.error ?? 'The clip failed.', error: true };
    case 'CANCELLED':
      return { text: 'Stopped.' };
    default:
      return null;
  }
}

export function ClipCard({ clip, autoPlay, actions }: { clip: Clip; autoPlay: boolean; actions: ClipActions }) {
  const aspect = clip.width > 0 && clip.height > 0 ? clip.width / clip.height : 832 / 480;
  const line = statusLine(clip);
  return (
    <Card className="vd-clip">
      {clip.status === 'DONE' && clip.file && <AviPlayer key={clip.file} file={clip.file} autoPlay={autoPlay} aspect={aspect} />}
      {clip.status === 'RUNNING' && (
        <div className="vd-clip__running" style={{ aspectRatio: aspect }}>
          <RenderProgress clip={clip} />
        </div>
      )}
      <div className="vd-clip__body">
        <div className="vd-clip__prompt body2">{clip.prompt}</div>
        {line && <Meta text={line.text} error={line.error} />}
        <div className="vd-clip__actions">
          {clip.status === 'QUEUED' && <QuietAction text="Cancel" icon="close" onClick={actions.onCancel} />}
          {clip.status === 'RUNNING' && <QuietAction text="Stop" icon="stop" onClick={actions.onCancel} />}
          {clip.status === 'DONE' && (
            <>
              <QuietAction text="Open" icon="launch" onClick={actions.onOpen} />
              <QuietAction text="Show in folder" icon="folder-open" onClick={actions.onReveal} />
              <QuietAction text="Reuse prompt" icon="redo" onClick={actions.onReuse} />
              <DeleteAction onDelete={actions.onDelete} />
            </>
          )}
          {(clip.status === 'FAILED' || clip.status === 'CANCELLED') && (
            <>
              <QuietAction text="Try again" icon="refresh" onClick={actions.onRetry} />
              <QuietAction text="Remove" icon="trash" onClick={actions.onDelete} />
            </>
          )}
        </div>
      </div>
    </Card>
  );
}
