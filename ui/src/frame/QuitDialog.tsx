import { Button } from '../components/Button';
import { Dialog } from '../components/Dialog';
import type { BusyKey } from './busy';
import { downloadingNow, type DownloadsNow } from './downloadsBusy';

export function reasonText(reason: string): string {
  return reason ? reason[0].toUpperCase() + reason.slice(1) : reason;
}

function listed(parts: string[]): string {
  if (parts.length <= 1) return parts.join('');
  return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

/** The quit dialog's sentence about what downloads now. */
export function quitMessage(busy: BusyKey[], now: DownloadsNow = { lines: [], resumes: true }): string {
  const updating = busy.includes('update');
  const downloading = busy.some((k) => k !== 'update');
  if (!downloading) return 'A version update is being downloaded. If you quit now, the download will be stopped.';
  const several = now.lines.length > 1;
  const what = now.lines.length > 0 ? listed(now.lines.map((l) => `${l.name} (${Math.round(l.progress * 100)}%)`)) : 'A model';
  const first = `${what} ${several ? 'are' : 'is'} still downloading.`;
  const rest = several
    ? 'stop, and pick up where they left off the next time you open Tarn.'
    : 'stops, and picks up where it left off the next time you open Tarn.';
  return updating
    ? `${first} So is a version update. If you quit now, the update is cancelled. ${several ? 'The models' : 'The model'} ${rest}`
    : `${first} If you quit now, ${several ? 'they' : 'it'} ${rest}`;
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
      {busy.length > 0 && <div>{quitMessage(busy, downloadingNow())}</div>}
    </Dialog>
  );
}
