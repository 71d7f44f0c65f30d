import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';
import { drawMark, IRIDESCENT, parseHex, SHUTTER } from './FanMark';
import { FanMotor, MAX } from './fanMotor';

interface Fill {
  style: unknown;
  alpha: number;
  op: string;
  rotate: number[];
  scale: number[];
}

/** A 2D context that records what is filled, with which transform steps. */
class Recorder {
  fillStyle: unknown = '';
  globalAlpha = 1;
  globalCompositeOperation = 'source-over';
  fills: Fill[] = [];
  gradients: Array<{ at: number[]; stops: Array<[number, string]> }> = [];
  images = 0;
  private turns: number[] = [];
  private scales: number[] = [];
  setTransform() {
    this.turns = [];
    this.scales = [];
  }
  rotate(r: number) {
    this.turns.push((r * 180) / Math.PI);
  }
  scale(x: number) {
    this.scales.push(x);
  }
  clearRect() {}
  beginPath() {}
  moveTo() {}
  arcTo() {}
  closePath() {}
  save() {}
  restore() {}
  clip() {}
  translate() {}
  fillRect() {
    this.fill();
  }
  drawImage() {
    this.images++;
  }
  fill() {
    this.fills.push({ style: this.fillStyle, alpha: this.globalAlpha, op: this.globalCompositeOperation, rotate: this.turns, scale: this.scales });
  }
  createRadialGradient(...at: number[]) {
    const g = { at, stops: [] as Array<[number, string]>, addColorStop: (o: number, c: string) => g.stops.push([o, c]) };
    this.gradients.push(g);
    return g;
  }
}

// Two polls are a second apart at best; a busy machine can take far longer.
const TWO_POLLS = { timeout: 20_000 };

let contexts: Map<HTMLCanvasElement, Recorder>;
const ctx = (c: HTMLCanvasElement) => contexts.get(c)!;

beforeEach(() => {
  contexts = new Map();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    if (!contexts.has(this)) contexts.set(this, new Recorder());
    return contexts.get(this) as never;
  });
  (globalThis as { Path2D?: unknown }).Path2D = class {};
});
afterEach(() => {
  for (const p of ['--fan-tile', '--fan-tile-warm', '--fan-blade', '--fan-tile-iridescent']) document.documentElement.style.removeProperty(p);
  document.documentElement.removeAttribute('data-theme');
  Object.defineProperty(window, 'devicePixelRatio', { value: 1, configurable: true });
});

function setColours(c: Partial<Record<'tile' | 'warm' | 'blade' | 'iridescent', string>>) {
  const root = document.documentElement.style;
  if (c.tile !== undefined) root.setProperty('--fan-tile', c.tile);
  if (c.warm !== undefined) root.setProperty('--fan-tile-warm', c.warm);
  if (c.blade !== undefined) root.setProperty('--fan-blade', c.blade);
  if (c.iridescent !== undefined) root.setProperty('--fan-tile-iridescent', c.iridescent);
}

function frame(motor = new FanMotor(), size = 24) {
  const canvas = document.createElement('canvas');
  const scratch = document.createElement('canvas');
  drawMark(canvas, scratch, size, motor);
  return { canvas, scratch, main: ctx(canvas), glyph: ctx(scratch) };
}

describe('drawing the mark', () => {
  it.each([
    ['no colours set: the logo', {}, 'rgb(68, 109, 73)', '#fffdf5'],
    ['Paper', { tile: '#ffe48a', warm: '#c9b6f4', blade: '#141312' }, 'rgb(255, 228, 138)', '#141312'],
    ['hex without "#", capitals, blanks', { tile: ' FFE48A ' }, 'rgb(255, 228, 138)', '#fffdf5'],
    ['a tile that is not six-digit hex falls back', { tile: 'red', blade: 'red' }, 'rgb(68, 109, 73)', 'red'],
    ['a three-digit tile falls back', { tile: '#fff' }, 'rgb(68, 109, 73)', '#fffdf5'],
  ])('%s', (_, colours, tile, blade) => {
    setColours(colours);
    const { main, glyph } = frame();
    expect(main.fills[0].style).toBe(tile);
    expect(main.gradients).toEqual([]);
    // at rest: one sample, full strength, upright, full size
    expect(glyph.fills).toEqual([{ style: blade, alpha: 1, op: 'lighter', rotate: [0], scale: [1] }]);
    expect(main.images).toBe(1);
  });

  it('mixes the tile towards the warm colour by the warmth', () => {
    const motor = new FanMotor();
    motor.warmth = 0.5;
    const { main, glyph } = frame(motor);
    // #446d49 halfway to #9d8fc4
    expect(main.fills[0].style).toBe('rgb(113, 126, 135)');
    expect(glyph.fills[0].scale).toEqual([0.95]);
  });

  it.each([
    ['1', 4],
    ['true', 0],
    ['', 0],
  ])('the Paper wash draws only for exactly "1" (%j)', (value, lights) => {
    setColours({ iridescent: value });
    const { main } = frame();
    expect(main.gradients).toHaveLength(lights);
    if (lights) {
      expect(main.gradients.map((g) => g.at)).toEqual(IRIDESCENT.map(([x, y]) => [x * 24, y * 24, 0, x * 24, y * 24, 0.62 * 24]));
      expect(main.gradients[0].stops).toEqual([
        [0, 'rgba(255, 247, 209, 1)'],
        [1, 'rgba(255, 247, 209, 0)'],
      ]);
    }
  });

  it.each([
    [0.01, 1],
    [0.1, 2],
    [1, 20],
    [MAX, 64],
  ])('at %s degrees per ms the glyph smears over %s samples that add up to full strength', (speed, n) => {
    const motor = new FanMotor();
    motor.speed = speed;
    motor.angle = 30;
    const { glyph } = frame(motor);
    expect(glyph.fills).toHaveLength(n);
    const sum = glyph.fills.reduce((a, f) => a + f.alpha, 0);
    expect(sum).toBeCloseTo(1, 9);
    expect(glyph.fills[0].rotate[0]).toBeCloseTo(30, 9);
    if (n > 1) expect(glyph.fills[0].alpha).toBeGreaterThan(glyph.fills[n - 1].alpha);
    if (n > 1) expect(glyph.fills[1].rotate[0]).toBeCloseTo(30 - (speed * SHUTTER) / n, 9);
  });

  it.each([
    [1, 24, 24],
    [1.5, 24, 36],
    [2, 24, 48],
    [0, 24, 24],
    [1, 0.2, 1],
  ])('at a pixel ratio of %s a %s px mark draws on %s pixels', (ratio, size, px) => {
    Object.defineProperty(window, 'devicePixelRatio', { value: ratio, configurable: true });
    const { canvas, scratch } = frame(new FanMotor(), size);
    expect([canvas.width, canvas.height, scratch.width, scratch.height]).toEqual([px, px, px, px]);
  });

  it.each([
    ['#446d49', [68, 109, 73]],
    ['446D49', [68, 109, 73]],
    ['  #ffe48a ', [255, 228, 138]],
    ['#446d4', null],
    ['#446d49ff', null],
    ['rgb(1, 2, 3)', null],
    ['', null],
    [null, null],
  ])('parseHex(%j)', (value, rgb) => {
    expect(parseHex(value)).toEqual(rgb);
  });
});

describe('FanMark', () => {
  let fake: FakeHost;
  let load: unknown;
  beforeEach(() => {
    vi.resetModules();
    fake = installFakeHost();
    load = 0;
    fake.answers.set('runtime_gpu_load', () => load);
  });
  afterEach(removeFakeHost);

  it('is an image named Tarn, redrawn when the theme changes although it is still, with no frames at rest', async () => {
    const raf = vi.spyOn(window, 'requestAnimationFrame');
    const { FanMark } = await import('./FanMark');
    const { getByRole } = render(<FanMark />);
    const canvas = getByRole('img', { name: 'Tarn' }) as HTMLCanvasElement;
    expect(canvas.tagName).toBe('CANVAS');
    const drawn = () => ctx(canvas).images;
    expect(drawn()).toBe(1);
    setColours({ tile: '#ffe48a' });
    document.documentElement.setAttribute('data-theme', 'paper');
    await vi.waitFor(() => expect(drawn()).toBe(2));
    expect(ctx(canvas).fills[ctx(canvas).fills.length - 1].style).toBe('rgb(255, 228, 138)');
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.command === 'runtime_gpu_load').length).toBeGreaterThanOrEqual(2), TWO_POLLS);
    expect(raf).not.toHaveBeenCalled();
  }, 30_000);

  it.each<[unknown, boolean]>([
    [0.5, true],
    [2, true],
    ['0.5', false],
    [null, false],
    [-1, false],
  ])('a load answered as %j starts the frame loop: %s', async (value, runs) => {
    load = value;
    const raf = vi.spyOn(window, 'requestAnimationFrame');
    const { FanMark } = await import('./FanMark');
    render(<FanMark />);
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.command === 'runtime_gpu_load').length).toBeGreaterThanOrEqual(2), TWO_POLLS);
    if (runs) await vi.waitFor(() => expect(raf).toHaveBeenCalled());
    else expect(raf).not.toHaveBeenCalled();
  }, 30_000);
});
