import { useCallback, useEffect, useRef, useState } from 'react';
import { onRuntime, runtimeStatus, type EnginePrograms, type RuntimeStatus } from '../../../api/runtime';

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** A status as the page can draw it: missing lists read as empty, missing flags as off. */
export function readRuntimeStatus(raw: unknown): RuntimeStatus | null {
  if (!raw || typeof raw !== 'object') return null;
  const s = raw as Record<string, unknown>;
  const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);
  return {
    backend: text(s.backend, ''),
    videoEngineVersion: text(s.videoEngineVersion, '?'),
    videoEngineInstalled: s.videoEngineInstalled === true,
    captionEngineVersion: text(s.captionEngineVersion, '?'),
    captionEngineInstalled: s.captionEngineInstalled === true,
    devices: list<Record<string, unknown>>(s.devices).filter((d) => d && typeof d === 'object') as never,
    budgetBytes: typeof s.budgetBytes === 'number' ? s.budgetBytes : 0,
    videoBusy: s.videoBusy === true,
    installedModels: list<string>(s.installedModels),
    downloads: s.downloads && typeof s.downloads === 'object' && !Array.isArray(s.downloads) ? (s.downloads as Record<string, number>) : {},
    recentEvents: list<Record<string, unknown>>(s.recentEvents).filter((e) => e && typeof e === 'object') as never,
    ...(s.programs && typeof s.programs === 'object' ? { programs: readPrograms(s.programs as Record<string, unknown>) } : {}),
  };
}

function readPrograms(p: Record<string, unknown>): EnginePrograms {
  const path = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  return { 'llama-server': path(p['llama-server']), 'sd-cli': path(p['sd-cli']), uv: path(p.uv) };
}

/** The runtime status, read at once, every interval and on each "runtime" event, never two reads at a time. */
export function useRuntimeStatus(intervalMs: number): { status: RuntimeStatus | null; refresh: () => void } {
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const refreshRef = useRef<() => void>(() => {});

  useEffect(() => {
    let alive = true;
    let inFlight = false;
    let again = false;
    const read = () => {
      if (!alive) return;
      if (inFlight) {
        again = true;
        return;
      }
      inFlight = true;
      runtimeStatus()
        .then(
          (s) => {
            const next = readRuntimeStatus(s);
            if (alive && next) setStatus(next);
          },
          () => {},
        )
        .finally(() => {
          inFlight = false;
          if (again) {
            again = false;
            read();
          }
        });
    };
    refreshRef.current = read;
    read();
    const timer = setInterval(read, intervalMs);
    const stop = onRuntime(() => read());
    return () => {
      alive = false;
      clearInterval(timer);
      stop();
      refreshRef.current = () => {};
    };
  }, [intervalMs]);

  const refresh = useCallback(() => refreshRef.current(), []);
  return { status, refresh };
}
