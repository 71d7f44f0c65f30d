// The one clip list every video card shares, with its one "video" listener.
import { useSyncExternalStore } from 'react';
import { onVideo, videoClips, type Clip } from '../../api/video';

let list: Clip[] | null = null;
const subscribers = new Set<() => void>();
let unlisten: (() => void) | null = null;
let asked = 0;
let applied = 0;

// Reads are answered in no fixed order: an answer never replaces that of a later read.
function read(): void {
  const n = ++asked;
  videoClips().then(
    (clips) => {
      if (n < applied || !Array.isArray(clips)) return;
      applied = n;
      list = clips;
      for (const s of [...subscribers]) s();
    },
    () => {},
  );
}

function subscribe(listener: () => void): () => void {
  subscribers.add(listener);
  if (subscribers.size === 1) {
    unlisten = onVideo(() => read());
    read();
  }
  return () => {
    subscribers.delete(listener);
    if (subscribers.size === 0) {
      unlisten?.();
      unlisten = null;
    }
  };
}

const current = () => list;

/** Studio's clips, or null before the first read. */
export function useClipList(): Clip[] | null {
  return useSyncExternalStore(subscribe, current, current);
}
