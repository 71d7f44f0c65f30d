// The cell store: a set tells every subscriber, and one that left hears nothing.
import { describe, expect, it } from 'vitest';
import { cell } from './cell';

describe('cell', () => {
  it('tells every subscriber of a set until it unsubscribes', () => {
    const c = cell(1);
    const heard: number[] = [];
    const off = c.subscribe(() => heard.push(c.get()));
    c.set(2);
    off();
    c.set(3);
    expect([heard, c.get()]).toEqual([[2], 3]);
  });
});
