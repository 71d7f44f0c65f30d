import { useEffect, useRef, useState } from 'react';
import { endable, host, type HostCloseEvent, type HostWindow } from '../api/host';

let handle: HostWindow | null | undefined;
let shown = false;

function pageWindow(): HostWindow | null {
  if (handle === undefined) handle = host()?.window ?? null;
  return handle;
}

const warn = (e: unknown) => console.warn('window call failed', e);

export async function minimizeWindow(): Promise<void> {
  await pageWindow()?.minimize().catch(warn);
}

export async function toggleMaximizeWindow(): Promise<void> {
  await pageWindow()?.toggleMaximize().catch(warn);
}

/** Sizes and centres the window and shows it the first time; never fails. */
export async function applyWindowMode(resizable: boolean, width: number, height: number): Promise<void> {
  const w = pageWindow();
  if (!w) return;
  try {
    if (await w.isMaximized()) await w.unmaximize();
    await w.setResizable(true);
    await w.setSize(width, height);
    await w.setResizable(resizable);
    await w.center();
  } catch (e) {
    warn(e);
  }
  if (!shown) {
    shown = true;
    try {
      await w.show();
      await w.setFocus();
    } catch (e) {
      warn(e);
    }
  }
}

export function useIsMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const w = pageWindow();
    if (!w) return;
    let alive = true;
    const read = () => {
      w.isMaximized().then(
        (m) => {
          if (alive) setMaximized(Boolean(m));
        },
        warn,
      );
    };
    read();
    const end = endable(w.onResized(read), warn);
    return () => {
      alive = false;
      end();
    };
  }, []);
  return maximized;
}

/** Turns every close request of the window away from closing and hands it to the handler. */
export function useCloseRequest(onClose: () => void): void {
  const latest = useRef(onClose);
  latest.current = onClose;
  useEffect(() => {
    const w = pageWindow();
    if (!w) return;
    return endable(
      w.onCloseRequested((event: HostCloseEvent) => {
        event.preventDefault();
        latest.current();
      }),
      warn,
    );
  }, []);
}
