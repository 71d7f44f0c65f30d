// The glass pane each hub page draws itself in.
import type { CSSProperties, ReactNode } from 'react';

export function PagePane({ children, className, style }: { children?: ReactNode; className?: string; style?: CSSProperties }) {
  return (
    <div className={className ? `tq-page-pane ${className}` : 'tq-page-pane'} style={style}>
      {children}
    </div>
  );
}
