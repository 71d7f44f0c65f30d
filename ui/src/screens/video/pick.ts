// A model id handed to Studio from another page; taking it empties the slot so it is used once.
let picked: string | null = null;
const subscribers = new Set<() => void>();

export const VideoPick = {
  set(id: string): void {
    picked = id;
    for (const fn of [...subscribers]) fn();
  },
  take(): string | null {
    const id = picked;
    picked = null;
    return id;
  },
  subscribe(fn: () => void): () => void {
    subscribers.add(fn);
    return () => {
      subscribers.delete(fn);
    };
  },
};
