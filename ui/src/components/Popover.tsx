import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { useEscapeFirst } from './layers';
import { placePopover, type PopoverPlacement } from './place';

export type { PopoverPlacement };
export type PopoverAnchor = HTMLElement | RefObject<HTMLElement | null> | null | undefined;

export interface PopoverProps {
  anchor: PopoverAnchor;
  open: boolean;
  onClose: () => void;
  placement?: PopoverPlacement;
  offset?: number;
  matchAnchorWidth?: boolean;
  className?: string;
  role?: string;
  children?: ReactNode;
}

function anchorElement(anchor: PopoverAnchor): HTMLElement | null {
  if (!anchor) return null;
  if (anchor instanceof HTMLElement) return anchor;
  return anchor.current ?? null;
}

export function Popover({ anchor, open, onClose, placement = 'bottom-start', offset = 4, matchAnchorWidth = false, className, role, children }: PopoverProps) {
  const surface = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number; minWidth?: number } | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEscapeFirst(open, () => closeRef.current());

  useLayoutEffect(() => {
    if (!open) {
      setPos(null);
      return;
    }
    const place = () => {
      const a = anchorElement(anchor);
      const s = surface.current;
      if (!a || !s) return;
      const r = a.getBoundingClientRect();
      const box = s.getBoundingClientRect();
      const w = matchAnchorWidth ? Math.max(box.width, r.width) : box.width;
      const p = placePopover(r, w, box.height, placement, offset, window.innerWidth, window.innerHeight);
      setPos({ ...p, minWidth: matchAnchorWidth ? r.width : undefined });
    };
    place();
    window.addEventListener('resize', place);
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver !== 'undefined' && surface.current) {
      observer = new ResizeObserver(place);
      observer.observe(surface.current);
    }
    return () => {
      window.removeEventListener('resize', place);
      observer?.disconnect();
    };
  }, [open, anchor, placement, offset, matchAnchorWidth]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node | null;
      if (t && (surface.current?.contains(t) || anchorElement(anchor)?.contains(t))) return;
      closeRef.current();
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  }, [open, anchor]);

  if (!open) return null;
  return createPortal(
    <div
      ref={surface}
      role={role}
      className={className ? `tq-popover ${className}` : 'tq-popover'}
      style={{ left: pos?.left ?? 0, top: pos?.top ?? 0, minWidth: pos?.minWidth, visibility: pos ? 'visible' : 'hidden' }}
    >
      {children}
    </div>,
    document.body,
  );
}

export function DropdownMenu(props: PopoverProps) {
  return <Popover {...props} className={props.className ? `tq-dropdown ${props.className}` : 'tq-dropdown'} />;
}
