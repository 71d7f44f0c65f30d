import type { CSSProperties } from 'react';

export function Spinner({ size = 20, stroke = 2.5, color, trackColor }: { size?: number; stroke?: number; color?: string; trackColor?: string }) {
  const style: CSSProperties = { width: size, height: size, borderWidth: stroke };
  // A given track colour would paint the top quarter too, so the top is always set after it.
  if (trackColor) style.borderColor = trackColor;
  if (color || trackColor) style.borderTopColor = color ?? 'var(--primary-variant)';
  return <span className="tq-spinner" role="progressbar" style={style} />;
}

export function ProgressBar({ progress, height = 4, color, trackColor }: { progress: number | null; height?: number; color?: string; trackColor?: string }) {
  const indeterminate = progress === null || !Number.isFinite(progress);
  const share = indeterminate ? 0 : Math.min(1, Math.max(0, progress as number));
  return (
    <div
      className="tq-progress"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round(share * 100)}
      style={{ height, background: trackColor }}
    >
      <div
        className={indeterminate ? 'tq-progress__fill tq-progress__fill--indeterminate' : 'tq-progress__fill'}
        style={{ width: indeterminate ? '30%' : `${share * 100}%`, background: color }}
      />
    </div>
  );
}
