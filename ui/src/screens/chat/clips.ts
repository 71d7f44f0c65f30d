// The one clip list every video card shares, with its one "video" listener.
import { useSyncExternalStore } from 'react';
import { onVideo, videoClips, type Clip } from '../../api/video';
import { cell } from '../cell';
import { latest } from '../latest';

const list = cell<Clip[] | null>(null);
let watchers = 0;
let unlisten: (() => void) | null = null;
const reads = latest();

// Reads are answered in no fixed order: an answer never replaces that of a later read.
function read(): void {
  const n = reads.ask();
  videoClips().then(
    (clips) => {
      if (!Array.isArray(clips) || !reads.take(n)) return;
      list.set(clips);
    },
    () => {},
  );
}

function subscribe(listener: () => void): () => void {
  const leave = list.subscribe(listener);
  if (++watchers === 1) {
    unlisten = onVideo(() => read());
    read();
  }
  return () => {
    leave();
    if (--watchers === 0) {
      unlisten?.();
      unlisten = null;
    }
  };
}

/** Studio's clips, or null before the first read. */
export function useClipList(): Clip[] | null {
  return useSyncExternalStore(subscribe, list.get, list.get);
}
