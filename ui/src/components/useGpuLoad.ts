import { useEffect, useState } from 'react';
import { runtimeGpuLoad } from '../api/runtime';

export const POLL_MS = 500;

/** The GPU load, 0 to 1, polled while the caller is on screen. */
export function useGpuLoad(): number {
  const [load, setLoad] = useState(0);
  useEffect(() => {
    let alive = true;
    const ask = () => {
      runtimeGpuLoad().then(
        (v) => {
          if (alive) setLoad(typeof v === 'number' && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
        },
        () => {
          if (alive) setLoad(0);
        },
      );
    };
    ask();
    const timer = setInterval(ask, POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return load;
}
