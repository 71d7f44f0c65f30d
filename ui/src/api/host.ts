// The bridge object the loopback host injects before any module runs.

export type Unlisten = () => void;

/** Ends a subscription whose unlisten function arrives later: ended before then, it is undone on arrival. */
export function endable(pending: Promise<Unlisten>, onError: (err: unknown) => void): Unlisten {
  let ended = false;
  let unlisten: Unlisten | null = null;
  pending.then((fn) => {
    if (ended) fn();
    else unlisten = fn;
  }, onError);
  return () => {
    if (ended) return;
    ended = true;
    const fn = unlisten;
    unlisten = null;
    fn?.();
  };
}

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface HostCloseEvent {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export interface HostDropEvent {
  payload: { type: 'enter' | 'over' | 'leave' | 'drop'; paths?: string[] };
}

export interface HostWindow {
  readonly label: string;
  minimize(): Promise<unknown>;
  maximize(): Promise<unknown>;
  unmaximize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  setSize(width: number, height: number): Promise<unknown>;
  setResizable(value: boolean): Promise<unknown>;
  center(): Promise<unknown>;
  show(): Promise<unknown>;
  setFocus(): Promise<unknown>;
  close(): Promise<unknown>;
  startDragging(): Promise<unknown>;
  onCloseRequested(handler: (event: HostCloseEvent) => void | Promise<void>): Promise<Unlisten>;
  onResized(handler: (event: HostEvent) => void): Promise<Unlisten>;
  onDragDrop(handler: (event: HostDropEvent) => void): Promise<Unlisten>;
}

export interface HostOpener {
  openUrl(url: string): Promise<unknown>;
  openPath(path: string): Promise<unknown>;
  revealItemInDir(path: string): Promise<unknown>;
}

export interface HostDialog {
  /** The chosen path, several paths, or null when cancelled. */
  open(options?: Record<string, unknown>): Promise<unknown>;
}

export interface TarnHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<Unlisten>;
  ready: Promise<void>;
  assetUrl(path: string): string;
  window: HostWindow;
  dialog: HostDialog;
  opener: HostOpener;
}

declare global {
  interface Window {
    __TARN_HOST__?: TarnHost;
  }
}

/** The bridge, or undefined outside the application. */
export function host(): TarnHost | undefined {
  return typeof window !== 'undefined' ? window.__TARN_HOST__ : undefined;
}

/** The marker the host's drag script looks for on a strip. */
export const DRAG_REGION = { 'data-tarn-drag-region': '' } as const;
