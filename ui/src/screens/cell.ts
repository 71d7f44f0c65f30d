/** A tiny store: a value, its reader and setter, and subscribers told of every set. */
export function cell<T>(initial: T) {
  let value = initial;
  const subscribers = new Set<() => void>();
  return {
    get: (): T => value,
    set(next: T): void {
      value = next;
      for (const fn of [...subscribers]) fn();
    },
    subscribe(fn: () => void): () => void {
      subscribers.add(fn);
      return () => {
        subscribers.delete(fn);
      };
    },
  };
}
