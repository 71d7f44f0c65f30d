import { cloneElement, isValidElement, useEffect, useLayoutEffect, useRef, useState, type ReactElement, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { placeTooltip } from './place';

export interface TooltipProps {
  text: string;
  children: ReactNode;
  placement?: 'top' | 'bottom';
  delay?: number;
  maxWidth?: number;
  disabled?: boolean;
  roomy?: boolean;
}

export function Tooltip({ text, children, placement = 'top', delay = 400, maxWidth = 340, disabled = false, roomy = false }: TooltipProps) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const wrap = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const hide = () => {
    cancel();
    setOpen(false);
    setPos(null);
  };
  useEffect(() => {
    if (disabled) hide();
  }, [disabled]);
  useEffect(() => cancel, []);

  useLayoutEffect(() => {
    if (!open || !wrap.current || !tip.current) return;
    const target = (wrap.current.firstElementChild as HTMLElement | null) ?? wrap.current;
    const r = target.getBoundingClientRect();
    const t = tip.current.getBoundingClientRect();
    setPos(placeTooltip(r, t.width, t.height, placement, window.innerWidth, window.innerHeight));
  }, [open, placement, text]);

  const child = isValidElement(children) ? (children as ReactElement) : <span>{children}</span>;
  return (
    <span
      ref={wrap}
      className="tq-tooltip-anchor"
      onPointerEnter={() => {
        if (disabled) return;
        cancel();
        timer.current = setTimeout(() => setOpen(true), delay);
      }}
      onPointerLeave={hide}
      onMouseDown={hide}
    >
      {cloneElement(child)}
      {open &&
        createPortal(
          <div
            ref={tip}
            role="tooltip"
            className={roomy ? 'tq-tooltip tq-tooltip--roomy' : 'tq-tooltip'}
            style={{ maxWidth, left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? 'visible' : 'hidden' }}
          >
            {text}
          </div>,
          document.body,
        )}
    </span>
  );
}
