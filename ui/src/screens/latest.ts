// Numbered reads of one thing, answered in no fixed order: an answer never replaces a later read's.
export type Latest = {
  /** Numbers a new read. */
  ask(): number;
  /** Whether the answer to read n is to be shown; if so, it is now the one shown. */
  take(n: number): boolean;
  /** Whether the answer to read n would still be taken, leaving the one shown as it is. */
  fresh(n: number): boolean;
};

export function latest(): Latest {
  let asked = 0;
  let shown = 0;
  return {
    ask: () => ++asked,
    take(n) {
      if (n < shown) return false;
      shown = n;
      return true;
    },
    fresh: (n) => n >= shown,
  };
}
