import type { HostEvent, HostWindow, TarnHost } from '../api/host';

type Listener = (e: HostEvent) => void;

/** A stand-in bridge: records calls and lets a test decide when listeners finish setting up. */
export class FakeHost {
  calls: Array<{ command: string; args: unknown }> = [];
  windowCalls: string[] = [];
  answers = new Map<string, (args: unknown) => unknown>();
  failWindow = new Set<string>();
  maximized = false;
  listeners = new Map<string, Set<Listener>>();
  pendingListens: Array<() => void> = [];
  holdListens = false;
  closeHandlers = new Set<(e: { preventDefault(): void; readonly defaultPrevented: boolean }) => void | Promise<void>>();
  closedByShell = 0;
  // The open dialog's answers, taken in turn; none left answers a cancel.
  dialogAnswers: unknown[] = [];
  dialogCalls: Array<Record<string, unknown> | undefined> = [];

  emit(name: string, payload: unknown) {
    for (const l of [...(this.listeners.get(name) ?? [])]) l({ event: name, payload });
  }

  listenerCount(name: string) {
    return this.listeners.get(name)?.size ?? 0;
  }

  releaseListens() {
    const p = this.pendingListens;
    this.pendingListens = [];
    p.forEach((f) => f());
  }

  async requestClose() {
    let prevented = false;
    const event = { preventDefault: () => (prevented = true), get defaultPrevented() { return prevented; } };
    for (const h of [...this.closeHandlers]) await h(event);
    if (!prevented) this.closedByShell++;
  }

  private win(name: string, result: unknown = null) {
    this.windowCalls.push(name);
    if (this.failWindow.has(name)) return Promise.reject(`window ${name} refused`);
    return Promise.resolve(result);
  }

  bridge(): TarnHost {
    const self = this;
    const window: HostWindow = {
      label: 'main',
      minimize: () => self.win('minimize'),
      maximize: () => self.win('maximize'),
      unmaximize: () => {
        self.maximized = false;
        return self.win('unmaximize');
      },
      toggleMaximize: () => self.win('toggle_maximize'),
      isMaximized: () => self.win('is_maximized', self.maximized) as Promise<boolean>,
      setSize: (w, h) => self.win(`set_size ${w}x${h}`),
      setResizable: (v) => self.win(`set_resizable ${v}`),
      center: () => self.win('center'),
      show: () => self.win('show'),
      setFocus: () => self.win('set_focus'),
      close: () => self.win('close'),
      startDragging: () => self.win('start_dragging'),
      onCloseRequested: (h) => {
        self.closeHandlers.add(h);
        return Promise.resolve(() => self.closeHandlers.delete(h));
      },
      onResized: (h) => self.bridge().listen('tarn-shell:resized', h),
      onDragDrop: (h) => self.bridge().listen('tarn-shell:drop', (e) => h({ payload: e.payload as never })),
    };
    return {
      ready: Promise.resolve(),
      assetUrl: (p) => `/__asset/${encodeURIComponent(p)}`,
      invoke: async (command, args) => {
        self.calls.push({ command, args });
        const answer = self.answers.get(command);
        if (!answer) throw `Command ${command} not found`;
        return answer(args);
      },
      listen: (name, handler) =>
        new Promise((resolve) => {
          const done = () => {
            let set = self.listeners.get(name);
            if (!set) self.listeners.set(name, (set = new Set()));
            set.add(handler);
            resolve(() => set!.delete(handler));
          };
          if (self.holdListens) self.pendingListens.push(done);
          else done();
        }),
      window,
      dialog: {
        open: async (options) => {
          self.dialogCalls.push(options);
          const answer = self.dialogAnswers.shift();
          if (answer instanceof Error) throw answer.message;
          return answer ?? null;
        },
      },
      opener: {
        openUrl: async (url) => self.calls.push({ command: 'open_url', args: url }),
        openPath: async (path) => self.calls.push({ command: 'open_path', args: path }),
        revealItemInDir: async () => null,
      },
    };
  }
}

/** Installs a fresh fake bridge and loads the page's modules anew so they see it. */
export function installFakeHost(): FakeHost {
  const fake = new FakeHost();
  Object.defineProperty(window, '__TARN_HOST__', { value: fake.bridge(), configurable: true, writable: true });
  return fake;
}

export function removeFakeHost() {
  delete (window as { __TARN_HOST__?: unknown }).__TARN_HOST__;
}
