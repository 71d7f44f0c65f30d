import { useEffect, useRef } from 'react';

// Floating surfaces (pop-overs, menus) take Escape before anything else, the newest first.
const stack: Array<{ current: () => void }> = [];
let installed = false;

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || stack.length === 0) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  stack[stack.length - 1].current();
}

/** While active, Escape anywhere calls onEscape and goes no further. */
export function useEscapeFirst(active: boolean, onEscape: () => void): void {
  const ref = useRef(onEscape);
  ref.current = onEscape;
  useEffect(() => {
    if (!active) return;
    if (!installed) {
      window.addEventListener('keydown', onKey, true);
      installed = true;
    }
    const entry = ref;
    stack.push(entry);
    return () => {
      const i = stack.lastIndexOf(entry);
      if (i >= 0) stack.splice(i, 1);
    };
  }, [active]);
}

// Dialogs hear Escape last, after fields and floating surfaces had their turn; only the top one acts.
const dialogs: Array<{ current: (() => void) | undefined }> = [];
let dialogsInstalled = false;

function onDialogKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || e.defaultPrevented || dialogs.length === 0) return;
  dialogs[dialogs.length - 1].current?.();
}

export function useDialogEscape(onDismiss: (() => void) | undefined): void {
  const ref = useRef(onDismiss);
  ref.current = onDismiss;
  useEffect(() => {
    if (!dialogsInstalled) {
      window.addEventListener('keydown', onDialogKey);
      dialogsInstalled = true;
    }
    const entry = ref;
    dialogs.push(entry);
    return () => {
      const i = dialogs.lastIndexOf(entry);
      if (i >= 0) dialogs.splice(i, 1);
    };
  }, []);
}
