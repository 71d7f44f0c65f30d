import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useDialogEscape } from './layers';

export interface DialogProps {
  title: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  onDismiss?: () => void;
  width?: number;
}

export function Dialog({ title, children, actions, onDismiss, width = 440 }: DialogProps) {
  useDialogEscape(onDismiss);
  return createPortal(
    <div
      className="tq-scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDismiss?.();
      }}
    >
      <div className="tq-dialog" role="dialog" aria-modal="true" style={{ width }}>
        <div className="tq-dialog__title h6">{title}</div>
        <div className="tq-dialog__body body2">{children}</div>
        {actions && <div className="tq-dialog__actions">{actions}</div>}
      </div>
    </div>,
    document.body,
  );
}
