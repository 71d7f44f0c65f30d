// The next item the arrow keys and Home/End lead to, wrapping at the ends.
export function nextIndex(key: string, at: number, count: number): number | null {
  switch (key) {
    case 'ArrowDown':
      return (at + 1) % count;
    case 'ArrowUp':
      return (at - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/** Moves the focus among a list's enabled items by the arrow keys and Home/End; true when it did. */
export function moveFocus(key: string, items: Array<HTMLElement | null>): boolean {
  const live = items.filter((el): el is HTMLElement => el !== null && !(el as HTMLButtonElement).disabled);
  if (live.length === 0) return false;
  const at = live.findIndex((el) => el === document.activeElement);
  const to = nextIndex(key, at < 0 ? 0 : at, live.length);
  if (to === null) return false;
  live[to].focus({ preventScroll: true });
  return true;
}
