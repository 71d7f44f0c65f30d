import { useCallback, useEffect, useRef } from 'react';
import { FanMotor } from './fanMotor';
import { GLYPH_CENTER, GLYPH_PATH, LOGO_BLADE, LOGO_TILE, TILE_RADIUS } from './glyph';
import { useGpuLoad } from './useGpuLoad';

export const SHUTTER = 40;
export const IRIDESCENT: ReadonlyArray<readonly [number, number, string]> = [
  [0.22, 0.18, '255, 247, 209'],
  [0.88, 0.22, '255, 185, 204'],
  [0.8, 0.92, '169, 213, 255'],
  [0.14, 0.9, '205, 187, 255'],
];
const WARM_FALLBACK = '#9d8fc4';

type Rgb = [number, number, number];

/** A six-digit hex colour, with or without "#", or null. */
export function parseHex(value: string | null | undefined): Rgb | null {
  const m = /^#?([0-9a-f]{6})$/i.exec((value ?? '').trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function mixRgb(a: Rgb, b: Rgb, k: number): string {
  const c = a.map((v, i) => Math.round(v + (b[i] - v) * k));
  return `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
}

let glyphPath: Path2D | null = null;
function glyph(): Path2D | null {
  if (!glyphPath && typeof Path2D !== 'undefined') glyphPath = new Path2D(GLYPH_PATH);
  return glyphPath;
}

function roundedTile(ctx: CanvasRenderingContext2D, px: number, unit: number) {
  const r = TILE_RADIUS * unit;
  ctx.beginPath();
  ctx.moveTo(r, 0);
  ctx.arcTo(px, 0, px, px, r);
  ctx.arcTo(px, px, 0, px, r);
  ctx.arcTo(0, px, 0, 0, r);
  ctx.arcTo(0, 0, px, 0, r);
  ctx.closePath();
}

/** Draws one frame of the mark for the motor as it stands. */
export function drawMark(canvas: HTMLCanvasElement, scratch: HTMLCanvasElement, size: number, motor: FanMotor) {
  const px = Math.max(1, Math.round(size * (window.devicePixelRatio || 1)));
  if (canvas.width !== px) canvas.width = px;
  if (canvas.height !== px) canvas.height = px;
  if (scratch.width !== px) scratch.width = px;
  if (scratch.height !== px) scratch.height = px;
  const ctx = canvas.getContext('2d');
  const gctx = scratch.getContext('2d');
  const path = glyph();
  if (!ctx || !gctx || !path) return;
  const unit = px / 24;

  const css = getComputedStyle(document.documentElement);
  const tile = parseHex(css.getPropertyValue('--fan-tile')) ?? parseHex(LOGO_TILE)!;
  const warm = parseHex(css.getPropertyValue('--fan-tile-warm')) ?? parseHex(WARM_FALLBACK)!;
  const blade = css.getPropertyValue('--fan-blade').trim() || LOGO_BLADE;
  const iridescent = css.getPropertyValue('--fan-tile-iridescent').trim() === '1';
  const k = motor.warmth;

  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, px, px);
  roundedTile(ctx, px, unit);
  ctx.fillStyle = mixRgb(tile, warm, k);
  ctx.fill();
  if (iridescent) {
    ctx.save();
    roundedTile(ctx, px, unit);
    ctx.clip();
    for (const [sx, sy, rgb] of IRIDESCENT) {
      const g = ctx.createRadialGradient(sx * px, sy * px, 0, sx * px, sy * px, 0.62 * px);
      g.addColorStop(0, `rgba(${rgb}, 1)`);
      g.addColorStop(1, `rgba(${rgb}, 0)`);
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, px, px);
    }
    ctx.restore();
  }

  gctx.setTransform(1, 0, 0, 1, 0, 0);
  gctx.globalCompositeOperation = 'source-over';
  gctx.globalAlpha = 1;
  gctx.clearRect(0, 0, px, px);
  gctx.globalCompositeOperation = 'lighter';
  gctx.fillStyle = blade;
  const arc = motor.speed * SHUTTER;
  const n = Math.min(64, Math.max(1, Math.ceil(arc / 2)));
  let total = 0;
  for (let i = 0; i < n; i++) total += 1 - (0.6 * i) / n;
  const s = 1 - 0.1 * k;
  for (let i = 0; i < n; i++) {
    const w = 1 - (0.6 * i) / n;
    gctx.setTransform(unit, 0, 0, unit, 0, 0);
    gctx.translate(GLYPH_CENTER.x, GLYPH_CENTER.y);
    gctx.rotate(((motor.angle - (arc * i) / n) * Math.PI) / 180);
    gctx.scale(s, s);
    gctx.translate(-GLYPH_CENTER.x, -GLYPH_CENTER.y);
    gctx.globalAlpha = w / total;
    gctx.fill(path);
  }
  gctx.setTransform(1, 0, 0, 1, 0, 0);
  gctx.globalAlpha = 1;
  gctx.globalCompositeOperation = 'source-over';
  ctx.drawImage(scratch, 0, 0);
}

export function FanMark({ size = 24, className }: { size?: number; className?: string }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const scratchRef = useRef<HTMLCanvasElement | null>(null);
  const motor = useRef(new FanMotor());
  const load = useGpuLoad();
  const loadRef = useRef(load);
  loadRef.current = load;

  const draw = useCallback(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    if (!scratchRef.current) scratchRef.current = document.createElement('canvas');
    try {
      drawMark(canvas, scratchRef.current, size, motor.current);
    } catch (e) {
      console.warn('brand mark not drawn', e);
    }
  }, [size]);

  useEffect(() => {
    draw();
    const observer = new MutationObserver(draw);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => observer.disconnect();
  }, [draw]);

  const active = load > 0;
  useEffect(() => {
    if (!active && motor.current.atRest) return;
    let raf = 0;
    let last: number | null = null;
    let stopped = false;
    const frame = (t: number) => {
      if (stopped) return;
      const dt = last === null || t <= last ? 16 : Math.min(40, t - last);
      last = t;
      motor.current.step(dt, loadRef.current);
      draw();
      if (!motor.current.atRest) raf = requestAnimationFrame(frame);
    };
    raf = requestAnimationFrame(frame);
    return () => {
      stopped = true;
      cancelAnimationFrame(raf);
    };
  }, [active, draw]);

  return (
    <canvas
      ref={canvasRef}
      className={className ? `tq-fan-mark ${className}` : 'tq-fan-mark'}
      role="img"
      aria-label="Tarn"
      style={{ width: size, height: size, display: 'block', flex: 'none' }}
    />
  );
}

/** The logo: the mark at rest in its own colours. */
export function Logo({ size, className }: { size: number; className?: string }) {
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 24 24" role="img" aria-label="Tarn">
      <rect width="24" height="24" rx={TILE_RADIUS} fill={LOGO_TILE} />
      <path d={GLYPH_PATH} fill={LOGO_BLADE} />
    </svg>
  );
}
