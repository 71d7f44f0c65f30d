// The Train page's data, kept for as long as the page is loaded: the state, the runs and the last
// failed read, fed by the train commands and the "train" events.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { messageOf } from '../../api/ipc';
import { onTrain, trainRuns, trainState, type Run, type TrainEvent, type TrainState } from '../../api/train';
import { cell } from '../cell';
import { latest } from '../latest';

/** The id of the run the page shows, or null for the new look's form. */
export const TrainMemory = cell<string | null>(null);

export type LookDraft = { name: string; fromRun: { id: string; source: string } };

/** A form filled from an earlier run, taken by the next form that opens. */
export const LookDraftMemory = cell<LookDraft | null>(null);

export type TrainData = { state: TrainState | null; runs: Run[]; error: string | null };

const data = cell<TrainData>({ state: null, runs: [], error: null });
let started = false;

// Task commands answer in no fixed order. Every read is numbered and an answer never replaces one from
// a later read: at the end of the setup an older "installing" could otherwise land last and stay.
const stateReads = latest();
const runsReads = latest();
// Run events heard, numbered, so that a run list asked for before one of them cannot undo it.
let eventCount = 0;
const heard = new Map<string, { at: number; run: Run | null }>();

function change(next: Partial<TrainData>) {
  data.set({ ...data.get(), ...next });
}

export function refreshTrainState(): Promise<void> {
  const n = stateReads.ask();
  return trainState().then(
    (state) => {
      if (!stateReads.take(n)) return;
      change({ state, error: null });
    },
    (e) => change({ error: messageOf(e) }),
  );
}

function withEvent(runs: Run[], id: string, run: Run | null): Run[] {
  if (run === null) return runs.filter((r) => r.id !== id);
  const at = runs.findIndex((r) => r.id === id);
  if (at < 0) return [run, ...runs];
  const out = [...runs];
  out[at] = run;
  return out;
}

function refreshRuns(): Promise<void> {
  const n = runsReads.ask();
  const since = eventCount;
  return trainRuns().then(
    (list) => {
      if (!runsReads.take(n)) return;
      let runs = list;
      for (const [id, e] of heard) {
        if (e.at > since) runs = withEvent(runs, id, e.run);
        else heard.delete(id);
      }
      change({ runs });
    },
    (e) => change({ error: messageOf(e) }),
  );
}

function heardRun(id: string, run: Run | null) {
  heard.set(id, { at: ++eventCount, run });
  change({ runs: withEvent(data.get().runs, id, run) });
}

function onEvent(event: TrainEvent) {
  if (!event || typeof event !== 'object') return;
  if ('kind' in event) {
    void refreshTrainState();
    if (event.kind === 'runs') {
      TrainMemory.set(null);
      void refreshRuns();
    }
  } else if ('run' in event && event.run) {
    heardRun(event.run.id, event.run);
  } else if ('removed' in event) {
    heardRun(event.removed, null);
    if (TrainMemory.get() === event.removed) TrainMemory.set(null);
  }
}

function start() {
  if (started) return;
  started = true;
  onTrain(onEvent);
  void refreshTrainState();
  void refreshRuns();
}

/** Coming back to the page reads the state again: a base model got in Studio sends no "train" event. */
export function revisitTrain() {
  if (started) void refreshTrainState();
}

function subscribe(fn: () => void): () => void {
  const leave = data.subscribe(fn);
  start();
  return leave;
}

export function useTrain(): TrainData {
  return useSyncExternalStore(subscribe, data.get, data.get);
}

export function useShownRun(): string | null {
  return useSyncExternalStore(TrainMemory.subscribe, TrainMemory.get, TrainMemory.get);
}

/** The draft waiting when the form mounted; it is cleared then, so it is taken once. */
export function useLookDraft(): LookDraft | null {
  const [draft] = useState(() => LookDraftMemory.get());
  useEffect(() => {
    if (draft !== null && LookDraftMemory.get() === draft) LookDraftMemory.set(null);
  }, [draft]);
  return draft;
}

/** A card's actions: each clears the card's error, runs, shows its failure and then does `after`. */
export function useActions(after?: () => Promise<unknown>) {
  const [error, setError] = useState<string | null>(null);
  const act = (work: () => Promise<unknown>) => async () => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(messageOf(e));
    }
    await after?.();
  };
  return { error, act };
}

/** Opens the form filled from an earlier run: its name and its pieces. */
export function trainAgain(run: Pick<Run, 'id' | 'name' | 'source'>) {
  LookDraftMemory.set({ name: run.name, fromRun: { id: run.id, source: run.source } });
  TrainMemory.set(null);
}
