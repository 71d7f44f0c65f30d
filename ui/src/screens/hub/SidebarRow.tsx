// One row of a page's list in the hub's sidebar: a click, Enter or Space opens it; the shown one is marked.
import type { ReactNode } from 'react';

export interface SidebarRowProps {
  active: boolean;
  onOpen: () => void;
  /** The page's own class beside the row's. */
  className?: string;
  title?: string;
  children: ReactNode;
}

export function SidebarRow({ active, onOpen, className, title, children }: SidebarRowProps) {
  const classes = ['tc-session-item', className, active ? 'tc-session-item--active' : null].filter(Boolean).join(' ');
  return (
    <div
      className={classes}
      role="button"
      tabIndex={0}
      aria-current={active ? 'page' : undefined}
      title={title}
      onClick={onOpen}
      onKeyDown={(e) => {
        // A key pressed on a control inside the row belongs to that control.
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen();
        }
      }}
    >
      {children}
    </div>
  );
}
