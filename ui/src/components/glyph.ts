// The mark's glyph: two blades and a hub in the 24-unit box, the same turned half way round.
export const GLYPH_CENTER = { x: 11.75685, y: 12.0005 } as const;
export const TILE_RADIUS = 5.71831;
export const LOGO_TILE = '#446d49';
export const LOGO_BLADE = '#fffdf5';

// One blade, relative to the centre; the other is the same turned 180 degrees.
const BLADE: Array<[number, number]> = [
  [-1.7, -0.9],
  [-2.3, -3.9], [0.1, -6.7], [3.0, -7.0005],
  [5.5, -7.0005], [7.75685, -5.3], [7.75685, -3.2],
  [7.6, -1.1], [4.7, -0.9], [1.7, 0.6],
];
const HUB_R = 1.8;

function f(n: number) {
  return Number(n.toFixed(5)).toString();
}

function bladePath(sign: 1 | -1): string {
  const p = BLADE.map(([x, y]) => [GLYPH_CENTER.x + sign * x, GLYPH_CENTER.y + sign * y]);
  let d = `M${f(p[0][0])} ${f(p[0][1])}`;
  for (let i = 1; i < p.length; i += 3) {
    d += `C${f(p[i][0])} ${f(p[i][1])} ${f(p[i + 1][0])} ${f(p[i + 1][1])} ${f(p[i + 2][0])} ${f(p[i + 2][1])}`;
  }
  return d + 'Z';
}

function hubPath(): string {
  const { x, y } = GLYPH_CENTER;
  // two half arcs, clockwise like the blades, so the fill stays one shape
  return `M${f(x + HUB_R)} ${f(y)}A${HUB_R} ${HUB_R} 0 0 1 ${f(x - HUB_R)} ${f(y)}A${HUB_R} ${HUB_R} 0 0 1 ${f(x + HUB_R)} ${f(y)}Z`;
}

export const GLYPH_PATH = bladePath(1) + bladePath(-1) + hubPath();
