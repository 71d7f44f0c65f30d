// Studio's data while the page shows: the clips, the setup of the picked model and where its download
// stands, fed by the video commands and the "video" and "downloads" events.
import { useLayoutEffect, useSyncExternalStore } from 'react';
import { messageOf } from '../../api/ipc';
import { onDownloads } from '../../api/runtime';
import {
  NO_DOWNLOAD,
  onVideo,
  videoCancel,
  videoClips,
  videoDelete,
  videoDownload,
  videoDownloadCancel,
  videoDownloadPause,
  videoDownloadResume,
  videoDownloadState,
  videoOpen,
  videoOpenFolder,
  videoReveal,
  videoSetup,
  videoSubmit,
  type Clip,
  type DownloadState,
  type Resolution,
  type VideoSetup,
} from '../../api/video';
import { cell } from '../cell';
import { latest } from '../latest';
import { VideoPick } from './pick';

export type Say = (message: string, long?: boolean) => void;

/** What the page can ask for; each returns at once and the work happens in the back end. */
export interface VideoActions {
  submit: (prompt: string, modelId: string | null, resolution: Resolution) => void;
  cancel: (id: string) => void;
  delete: (id: string) => void;
  open: (id: string) => void;
  reveal: (id: string) => void;
  openFolder: () => void;
  download: () => void;
  pause: () => void;
  resume: () => void;
  cancelDownload: () => void;
}

export type StudioData = { clips: Clip[]; setup: VideoSetup | null; download: DownloadState; picked: string | null };

const EMPTY: StudioData = { clips: [], setup: null, download: NO_DOWNLOAD, picked: null };
const data = cell<StudioData>(EMPTY);

// Each time the page is shown is numbered, 0 while it is not: answers and failures that come back
// after the showing that asked for them ended are dropped.
let showing = 0;
let showings = 0;
let say: Say = () => {};
let watchers = 0;
let stopListening: (() => void) | null = null;

// Answers come in no fixed order: reads are numbered and an answer never replaces a later read's.
const clipReads = latest();
const setupReads = latest();
// A download state carries the number of the setup read it follows.
const downloadReads = latest();

function change(next: Partial<StudioData>) {
  data.set({ ...data.get(), ...next });
}

const failIn = (asked: number) => (e: unknown) => {
  if (asked === showing) say(messageOf(e));
};

function readClips() {
  const asked = showing;
  const n = clipReads.ask();
  videoClips().then((clips) => {
    if (asked !== showing || !clipReads.take(n)) return;
    change({ clips });
  }, failIn(asked));
}

function readSetup() {
  const asked = showing;
  const n = setupReads.ask();
  videoSetup(data.get().picked).then((setup) => {
    if (asked !== showing || !setupReads.take(n)) return;
    change({ setup });
    const shown = (download: DownloadState) => {
      if (asked !== showing || !setupReads.fresh(n) || !downloadReads.take(n)) return;
      change({ download });
    };
    if (setup.modelId === null) shown(NO_DOWNLOAD);
    else videoDownloadState(setup.modelId).then(shown, failIn(asked));
  }, failIn(asked));
}

/** Makes a model the picked one and reads its setup. */
export function pickModel(id: string) {
  if (data.get().picked === id) return;
  change({ picked: id });
  readSetup();
}

function start() {
  showing = ++showings;
  // A pick is taken only once the page is on screen: a first render can be thrown away and done again.
  const handed = VideoPick.take();
  if (handed !== null) change({ picked: handed });
  const stops = [
    VideoPick.subscribe(() => {
      const id = VideoPick.take();
      if (id !== null) pickModel(id);
    }),
    onVideo(() => readClips()),
    onDownloads(() => readSetup()),
  ];
  readClips();
  readSetup();
  stopListening = () => stops.forEach((stop) => stop());
}

function stop() {
  stopListening?.();
  stopListening = null;
  showing = 0;
  data.set(EMPTY);
}

function subscribe(fn: () => void): () => void {
  const leave = data.subscribe(fn);
  if (++watchers === 1 && stopListening === null) start();
  return () => {
    leave();
    // React may leave and come back at once (StrictMode does): the page is gone only if no one came back.
    if (--watchers === 0) queueMicrotask(() => watchers === 0 && stop());
  };
}

/** Studio's data for the page on screen; failures go to `sayTo`. */
export function useStudio(sayTo: Say): StudioData {
  useLayoutEffect(() => {
    say = sayTo;
  }, [sayTo]);
  return useSyncExternalStore(subscribe, data.get, data.get);
}

const quiet = () => {};

// The download belongs to the setup's catalogue model, never to the picked id (a look's base model).
const onModel = (act: (modelId: string) => Promise<unknown>) => () => {
  const id = data.get().setup?.modelId;
  if (id) act(id).catch(failIn(showing));
};

export const studioActions: VideoActions = {
  submit: (prompt, modelId, resolution) => void videoSubmit(prompt, modelId, resolution).catch(failIn(showing)),
  cancel: (id) => void videoCancel(id).catch(failIn(showing)),
  delete: (id) => void videoDelete(id).catch(failIn(showing)),
  open: (id) => void videoOpen(id).catch(quiet),
  reveal: (id) => void videoReveal(id).catch(quiet),
  openFolder: () => void videoOpenFolder().catch(quiet),
  download: onModel(videoDownload),
  pause: onModel(videoDownloadPause),
  resume: onModel(videoDownloadResume),
  cancelDownload: onModel(videoDownloadCancel),
};
