/*
 * Provides the JavaScript bridge the shell puts into the page, held as one raw string literal with
 * static storage. The script installs window.__TARN_HOST__ once, as a frozen, non-writable and
 * non-configurable property, so a second run returns at once. Commands become POST requests to
 * /__ipc/<command>, and host events arrive through a single EventSource at /__events. On these two
 * paths it builds window, dialog and opener wrappers and gives close requests to page handlers
 * before closing. It also turns presses on drag-strip elements into dragging or maximise toggles,
 * sends left-clicked http, https, mailto and tel links with target _blank or Ctrl/Shift to
 * open_url, and reports "started" and "finished" to /__shell/page.
 */
#include "shell/host.h"

namespace tarn_shell {

// Loaded as a classic script at the top of <head>, so it runs before every module of the page.
std::string_view bridge_script() {
  // invoke resolves with the parsed JSON body on a 2xx status and rejects with it otherwise; an
  // empty body gives null, non-JSON text is kept as the string, and a network failure rejects with
  // its message. listen adds one stream listener per event name and delivers to a copy of the
  // handler set, so a handler removing itself mid-dispatch does no harm. Its unsubscribe function
  // resolves only once the stream has opened. Close handlers are awaited in turn, and the window
  // closes only if none calls preventDefault.
  static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__TARN_HOST__) return;
  const enc = encodeURIComponent;

  async function invoke(command, args) {
    let res;
    try {
      res = await fetch('/__ipc/' + enc(command), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args === undefined ? {} : args),
        credentials: 'same-origin',
      });
    } catch (e) {
      throw String((e && e.message) || e);
    }
    const text = await res.text();
    let value;
    try { value = text === '' ? null : JSON.parse(text); } catch (_) { value = text; }
    if (res.ok) return value;
    throw value;
  }

  const listeners = new Map();
  let source = null;
  let markReady;
  const ready = new Promise((resolve) => { markReady = resolve; });
  function stream() {
    if (source) return;
    source = new EventSource('/__events');
    source.addEventListener('open', () => markReady());
  }
  function deliver(name, data) {
    let payload = null;
    try { payload = JSON.parse(data); } catch (_) { payload = null; }
    for (const h of [...(listeners.get(name) || [])]) {
      try { h({ event: name, payload }); } catch (err) { console.error(err); }
    }
  }
  // Resolves with the function that ends the subscription once the event stream is open.
  function listen(name, handler) {
    stream();
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
      source.addEventListener(name, (e) => deliver(name, e.data));
    }
    set.add(handler);
    return ready.then(() => () => { set.delete(handler); });
  }
  stream();

  const win = (command, args) => invoke('plugin:window|' + command, Object.assign({ label: 'main' }, args || {}));
  const closeHandlers = new Set();
  listen('tarn-shell:close-requested', async () => {
    let prevented = false;
    const event = { preventDefault() { prevented = true; }, get defaultPrevented() { return prevented; } };
    for (const h of [...closeHandlers]) {
      try { await h(event); } catch (err) { console.error(err); }
    }
    if (!prevented) win('close').catch(() => {});
  });
  const windowApi = {
    label: 'main',
    minimize: () => win('minimize'),
    maximize: () => win('maximize'),
    unmaximize: () => win('unmaximize'),
    toggleMaximize: () => win('toggle_maximize'),
    isMaximized: () => win('is_maximized'),
    isMinimized: () => win('is_minimized'),
    isVisible: () => win('is_visible'),
    isFocused: () => win('is_focused'),
    isResizable: () => win('is_resizable'),
    isDecorated: () => win('is_decorated'),
    scaleFactor: () => win('scale_factor'),
    innerSize: () => win('inner_size'),
    outerSize: () => win('outer_size'),
    title: () => win('title'),
    setSize: (width, height) => win('set_size', { width, height }),
    setMinSize: (width, height) => win('set_min_size', { width, height }),
    setResizable: (value) => win('set_resizable', { value }),
    center: () => win('center'),
    show: () => win('show'),
    setFocus: () => win('set_focus'),
    close: () => win('close'),
    startDragging: () => win('start_dragging'),
    onCloseRequested(handler) {
      closeHandlers.add(handler);
      return ready.then(() => () => { closeHandlers.delete(handler); });
    },
    onResized: (handler) => listen('tarn-shell:resized', handler),
    onDragDrop: (handler) => Promise.all([
      listen('tarn-shell:drag', (e) => handler({ payload: { type: (e.payload && e.payload.type) || 'over' } })),
      listen('tarn-shell:drop', (e) => handler({ payload: { type: 'drop', paths: (e.payload && e.payload.paths) || [] } })),
    ]).then((offs) => () => { for (const off of offs) off(); }),
  };

  const host = Object.freeze({
    invoke,
    listen,
    ready,
    assetUrl: (path) => '/__asset/' + enc(path),
    window: Object.freeze(windowApi),
    dialog: Object.freeze({
      open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
      save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
      message: (message, options) => invoke('plugin:dialog|message', Object.assign({ message }, options || {})),
    }),
    opener: Object.freeze({
      openUrl: (url) => invoke('plugin:opener|open_url', { url }),
      openPath: (path) => invoke('plugin:opener|open_path', { path }),
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
    }),
  });
  Object.defineProperty(window, '__TARN_HOST__', { value: host, enumerable: false, configurable: false, writable: false });

  // Presses on the drag strip itself (not its children) move the window; a double press toggles maximised.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-tarn-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) win('internal_toggle_maximize').catch(() => {});
    else win('start_dragging').catch(() => {});
  });

  // Outside links go to the default browser, never into the window.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    if (!/^(https?:|mailto:|tel:)/.test(a.href)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: a.href }).catch((err) => console.warn('open_url failed', err));
  }, true);

  const report = (state) => fetch('/__shell/page', { method: 'POST', body: JSON.stringify({ state }) }).catch(() => {});
  report('started');
  window.addEventListener('load', () => report('finished'));
})();
)JS";
  // The view refers to static storage, so callers may keep it for the whole run.
  return kScript;
}

}  // namespace tarn_shell
