import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from './Icon';
import { moveFocus } from './listKeys';
import { useEscapeFirst } from './layers';
import { placeMenu } from './place';

export interface MenuItem {
  label: string;
  icon?: string;
  danger?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}

export interface MenuProps {
  x: number;
  y: number;
  items: Array<MenuItem | 'divider'>;
  onClose: () => void;
  header?: ReactNode;
}

export function Menu({ x, y, items, onClose, header }: MenuProps) {
  const root = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEscapeFirst(true, () => closeRef.current());
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (root.current && e.target instanceof Node && root.current.contains(e.target)) return;
      closeRef.current();
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  }, []);
  // The first row takes the focus so the keys can work the menu.
  useEffect(() => {
    const id = requestAnimationFrame(() => moveFocus('Home', rows()));
    return () => cancelAnimationFrame(id);
  }, []);
  const rows = () => [...(root.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
  const pos = placeMenu(x, y, items.length, window.innerWidth, window.innerHeight);
  return createPortal(
    <div
      ref={root}
      className="tq-menu"
      role="menu"
      style={{ left: pos.left, top: pos.top }}
      onKeyDown={(e) => {
        if (moveFocus(e.key, rows())) e.preventDefault();
      }}
    >
      {header}
      {items.map((item, i) =>
        item === 'divider' ? (
          <div key={i} className="tq-menu__divider" role="separator" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            className={item.danger ? 'tq-menu__item tq-menu__item--danger' : 'tq-menu__item'}
            disabled={item.disabled}
            onClick={() => {
              if (item.disabled) return;
              onClose();
              item.onSelect();
            }}
          >
            {item.icon && <Icon name={item.icon} size={16} />}
            <span>{item.label}</span>
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}
