export const MAX = 3.4;
export const TAU = 1100;
export const FRICTION = 0.0008;
export const SETTLE = 0.25;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Turns the GPU load into a fan's speed and angle: spins up, settles, coasts, stops upright. */
export class FanMotor {
  speed = 0;
  angle = 0;
  warmth = 0;
  switchedOn = 0;
  throttle = 0;
  rest: number | null = null;
  brake = 0;

  get atRest(): boolean {
    return this.throttle === 0 && this.speed === 0 && this.angle === 0 && this.rest === null && this.switchedOn === 0;
  }

  step(dt: number, throttle: number): void {
    this.throttle = clamp(Number.isFinite(throttle) ? throttle : 0, 0, 1);
    const drag = (MAX / TAU) * (this.speed / MAX) ** 2;
    if (this.throttle > 0) {
      this.speed = clamp(this.speed + ((MAX / TAU) * this.throttle ** 2 - drag) * dt, 0, MAX);
      this.rest = null;
    } else if (this.rest === null) {
      this.speed = Math.max(0, this.speed - (drag + FRICTION) * dt);
      if (this.speed <= SETTLE) {
        this.angle = this.angle % 180;
        this.rest = this.angle <= 90 ? 180 : 360;
        this.brake = this.speed ** 2 / (2 * (this.rest - this.angle));
      }
    } else if (this.speed > 0) {
      this.speed = Math.max(0, this.speed - this.brake * dt);
    } else {
      this.angle += (this.rest - this.angle) * Math.min(1, dt / 220);
    }
    this.angle += this.speed * dt;
    const on = this.throttle > 0 ? 1 : 0;
    this.switchedOn += (on - this.switchedOn) * Math.min(1, dt / 300);
    if (on === 0 && this.switchedOn < 0.005) this.switchedOn = 0;
    if (this.rest !== null && (this.angle >= this.rest || (this.speed === 0 && Math.abs(this.rest - this.angle) <= 0.05))) {
      this.speed = 0;
      this.angle = 0;
      this.rest = null;
    } else if (this.rest === null) {
      this.angle = this.angle % 180;
    }
    this.warmth = Math.max(this.switchedOn, 1 - (1 - this.speed / MAX) ** 2);
  }
}
