import { useEffect, useSyncExternalStore } from 'react';

export type BusyKey = 'downloads' | 'update';

const keys = new Set<BusyKey>();
let snapshot: BusyKey[] = [];
const listeners = new Set<() => void>();

export function setBusy(key: BusyKey, busy: boolean): void {
  if (busy === keys.has(key)) return;
  if (busy) keys.add(key);
  else keys.delete(key);
  snapshot = [...keys].sort();
  for (const l of [...listeners]) l();
}

export function busyKeys(): BusyKey[] {
  return snapshot;
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useBusyKeys(): BusyKey[] {
  return useSyncExternalStore(subscribe, busyKeys, busyKeys);
}

export function useBusyReporter(key: BusyKey, busy: boolean): void {
  useEffect(() => {
    setBusy(key, busy);
    return () => setBusy(key, false);
  }, [key, busy]);
}
