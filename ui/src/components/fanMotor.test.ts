import { describe, expect, it } from 'vitest';
import { FanMotor, MAX } from './fanMotor';

function run(m: FanMotor, ms: number, load: number, dt = 16) {
  for (let t = 0; t < ms; t += dt) m.step(dt, load);
}

describe('FanMotor', () => {
  it.each([
    [0.5, 1.7],
    [1, 3.4],
    [0.25, 0.85],
  ])('a steady load of %s settles at %s degrees per ms', (load, speed) => {
    const m = new FanMotor();
    run(m, 20000, load);
    expect(m.speed).toBeCloseTo(speed, 2);
  });

  it('a very small load warms the tile within about 300 ms while the glyph barely moves', () => {
    const m = new FanMotor();
    run(m, 1000, 0.01);
    expect(m.warmth).toBeGreaterThan(0.95);
    expect(m.speed).toBeLessThan(0.05);
  });

  // About 2 s of coasting, then 90 to 270 degrees of braking, depending on where the blades stand.
  it('from full speed it comes to rest upright after about 3 s', () => {
    const m = new FanMotor();
    run(m, 20000, 1);
    expect(m.speed).toBeCloseTo(MAX, 2);
    let t = 0;
    while (!m.atRest && t < 10000) {
      m.step(16, 0);
      t += 16;
    }
    expect(m.atRest).toBe(true);
    expect(m.angle).toBe(0);
    expect(m.warmth).toBe(0);
    expect(t).toBeGreaterThan(2700);
    expect(t).toBeLessThan(4400);
  });

  it('a load that comes back while braking cancels the braking at once', () => {
    const m = new FanMotor();
    run(m, 5000, 1);
    while (m.rest === null) m.step(16, 0);
    const speed = m.speed;
    m.step(16, 0.8);
    expect(m.rest).toBeNull();
    expect(m.speed).toBeGreaterThan(speed);
  });

  it.each([NaN, -3])('a throttle of %s counts as none', (load) => {
    const m = new FanMotor();
    run(m, 2000, 1);
    m.step(16, load);
    expect(m.throttle).toBe(0);
    expect(m.speed).toBeLessThan(MAX);
  });

  it('a throttle above 1 is clamped', () => {
    const m = new FanMotor();
    run(m, 20000, 5);
    expect(m.speed).toBeCloseTo(MAX, 5);
    expect(m.throttle).toBe(1);
  });
});
