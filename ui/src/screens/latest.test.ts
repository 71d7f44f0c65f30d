// Numbered reads: only the newest read's answer is taken, whatever order answers come in.
import { describe, expect, it } from 'vitest';
import { latest } from './latest';

describe('latest', () => {
  // Each case asks `reads` reads, then answers them in `order`; `taken` is what each answer did.
  it.each<[string, number, number[], boolean[]]>([
    ['answers in order each replace the one before', 3, [1, 2, 3], [true, true, true]],
    ['an older answer landing last is dropped', 2, [2, 1], [true, false]],
    ['an answer skipped over by a later one stays dropped', 3, [1, 3, 2], [true, true, false]],
    ['a read answered twice is taken twice while nothing later was', 2, [1, 1, 2, 1], [true, true, true, false]],
  ])('%s', (_name, reads, order, taken) => {
    const l = latest();
    const asked = Array.from({ length: reads }, () => l.ask());
    expect(asked).toEqual(Array.from({ length: reads }, (_, i) => i + 1));
    expect(order.map((n) => l.take(n))).toEqual(taken);
  });

  it('fresh looks without taking', () => {
    const l = latest();
    const [a, b] = [l.ask(), l.ask()];
    expect([l.fresh(a), l.fresh(b)]).toEqual([true, true]);
    expect(l.take(b)).toBe(true);
    expect([l.fresh(a), l.fresh(b)]).toEqual([false, true]);
    // looking did not take: a read asked after b is still taken
    const c = l.ask();
    expect([l.fresh(c), l.take(c), l.fresh(b)]).toEqual([true, true, false]);
  });
});
