import { INSIDE } from '../api/ipc';
import { onDownloads, runtimeDownloads } from '../api/runtime';
import { videoSetup } from '../api/video';
import { setBusy } from './busy';

export interface DownloadLine {
  name: string;
  progress: number;
}

export interface DownloadsNow {
  lines: DownloadLine[];
  // catalogue downloads pick up by themselves when the app starts again
  resumes: true;
}

let started = false;
let libraryIds: string[] = [];
let libraryProgress: Record<string, number> = {};
let runtimeMap: Record<string, number> = {};
let names = new Map<string, string>();

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function progressMap(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (!isObject(v)) return out;
  // an entry without a usable number still downloads
  for (const [id, p] of Object.entries(v)) out[id] = typeof p === 'number' && Number.isFinite(p) ? p : 0;
  return out;
}

function recompute(): void {
  setBusy('downloads', libraryIds.length > 0 || Object.keys(runtimeMap).length > 0);
}

function take(payload: unknown): void {
  if (!isObject(payload) || !('source' in payload)) return;
  if (payload.source === 'library') {
    libraryIds = Array.isArray(payload.downloadingModels) ? payload.downloadingModels.map(String) : [];
    libraryProgress = progressMap(payload.downloadingProgress);
  } else if (payload.source === 'runtime') {
    runtimeMap = progressMap(payload.downloads);
  }
  recompute();
}

/** Starts the page-wide watch of model downloads; later calls do nothing, and so does a page outside the window. */
export function watchDownloadsBusy(): void {
  if (started || !INSIDE) return;
  started = true;
  videoSetup(null).then(
    (setup) => {
      const map = new Map<string, string>();
      for (const c of Array.isArray(setup?.choices) ? setup.choices : []) {
        if (c && typeof c.id === 'string' && typeof c.name === 'string') map.set(c.id, c.name);
      }
      names = map;
    },
    () => {},
  );
  onDownloads(take);
  setTimeout(() => {
    runtimeDownloads().then(
      (map) => {
        runtimeMap = progressMap(map);
        recompute();
      },
      () => {},
    );
  }, 0);
}

/** What downloads now, the library's downloads first, each by its display name when known. */
export function downloadingNow(): DownloadsNow {
  const nameOf = (id: string) => names.get(id) ?? id;
  const lines: DownloadLine[] = libraryIds.map((id) => ({ name: nameOf(id), progress: libraryProgress[id] ?? 0 }));
  for (const [id, progress] of Object.entries(runtimeMap)) {
    if (!libraryIds.includes(id)) lines.push({ name: nameOf(id), progress });
  }
  return { lines, resumes: true };
}
