import { useEffect, useRef, useState } from 'react';
import { endable, host } from '../api/host';

/** Whether files are dragged over the window; dropped paths go to the latest handler given. */
export function useFilesDrop(enabled: boolean, onDrop: (paths: string[]) => void): { hover: boolean } {
  const [hover, setHover] = useState(false);
  const latest = useRef(onDrop);
  latest.current = onDrop;
  useEffect(() => {
    const w = host()?.window;
    if (!enabled || !w) {
      setHover(false);
      return;
    }
    let alive = true;
    const end = endable(
      w.onDragDrop((e) => {
        if (!alive) return;
        const { type, paths } = e.payload;
        if (type === 'enter' || type === 'over') setHover(true);
        else if (type === 'leave') setHover(false);
        else if (type === 'drop') {
          setHover(false);
          if (paths && paths.length > 0) latest.current(paths);
        }
      }),
      (err) => console.warn('file drops unavailable', err),
    );
    return () => {
      alive = false;
      end();
      setHover(false);
    };
  }, [enabled]);
  return { hover };
}
