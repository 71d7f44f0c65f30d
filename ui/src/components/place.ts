export type PopoverPlacement = 'bottom-start' | 'bottom-end' | 'top-start' | 'top-end';

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

const MARGIN = 8;

/** Where a pop-over of w x h goes beside the anchor rectangle r in a window of winW x winH. */
export function placePopover(r: Rect, w: number, h: number, placement: PopoverPlacement, offset: number, winW: number, winH: number) {
  const above = r.top - h - offset;
  const below = r.bottom + offset;
  let top = placement.startsWith('top-') ? above : below;
  if (placement.startsWith('bottom-')) {
    if (below + h > winH - MARGIN && above >= MARGIN) top = above;
  } else if (above < MARGIN && below + h <= winH - MARGIN) {
    top = below;
  }
  let left = placement.endsWith('-end') ? r.right - w : r.left;
  // the lower bound wins when the window is too small
  left = Math.max(MARGIN, Math.min(left, winW - w - MARGIN));
  top = Math.max(MARGIN, Math.min(top, winH - h - MARGIN));
  return { left, top };
}

/** Where a menu opened at x, y stands, kept inside the window. */
export function placeMenu(x: number, y: number, rows: number, winW: number, winH: number) {
  return { left: Math.min(x, winW - 220), top: Math.min(y, winH - (34 * rows + 16)) };
}

/** Where a tooltip of w x h goes by the element rectangle r. */
export function placeTooltip(r: Rect, w: number, h: number, placement: 'top' | 'bottom', winW: number, winH: number) {
  let top: number;
  if (placement === 'top') {
    top = r.top - 6 - h;
    if (top < 4) top = r.bottom + 4;
  } else {
    top = r.bottom + 4;
  }
  let left = r.left + r.width / 2 - w / 2;
  left = Math.max(4, Math.min(left, winW - w - 4));
  top = Math.max(4, Math.min(top, winH - h - 4));
  return { left, top };
}
