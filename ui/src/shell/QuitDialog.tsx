import { Button } from '../components/Button';
import { Dialog } from '../components/Dialog';
import type { BusyKey } from './busy';

export function reasonText(reason: string): string {
  return reason ? reason[0].toUpperCase() + reason.slice(1) : reason;
}

/** The quit dialog's sentence about busy keys; the named download lines come with the download watch. */
export function quitMessage(busy: BusyKey[]): string {
  const updating = busy.includes('update');
  const downloading = busy.some((k) => k !== 'update');
  if (!downloading) return 'A version update is being downloaded. If you quit now, the download will be stopped.';
  const first = 'A model is still downloading.';
  const rest = 'stops, and picks up where it left off the next time you open Tarn.';
  return updating
    ? `${first} So is a version update. If you quit now, the update is cancelled. The model ${rest}`
    : `${first} If you quit now, it ${rest}`;
}

export interface QuitDialogProps {
  busy: BusyKey[];
  reasons?: string[];
  onDismiss: () => void;
  onConfirm: () => void;
}

export function QuitDialog({ busy, reasons = [], onDismiss, onConfirm }: QuitDialogProps) {
  return (
    <Dialog
      title="Quit Tarn?"
      onDismiss={onDismiss}
      actions={
        <>
          <Button variant="ghost" text="Cancel" onClick={onDismiss} />
          {reasons.length > 0 ? <Button variant="danger" text="Quit anyway" onClick={onConfirm} /> : <Button variant="primary" text="Quit" onClick={onConfirm} />}
        </>
      }
    >
      {reasons.length > 0 && (
        <>
          <div>If you quit now:</div>
          <ul className="tq-quit__reasons">
            {reasons.map((r, i) => (
              <li key={i}>{reasonText(r)}.</li>
            ))}
          </ul>
        </>
      )}
      {busy.length > 0 && <div>{quitMessage(busy)}</div>}
    </Dialog>
  );
}
