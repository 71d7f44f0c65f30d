import type { Release, UpdateStatus } from '../api/update';
import { Button } from '../components/Button';
import { Dialog } from '../components/Dialog';
import { ProgressBar } from '../components/Progress';

/** The offer's sentence for a release (or none). */
export function updateOffer(release: Release | null): string {
  const title = release?.title ?? '';
  const notes = release?.notes ?? '';
  const first = notes.trim() !== '' ? `: ${notes}` : '.';
  return `Tarn ${title} is available${first} Update now? The app closes, installs and starts again.`;
}

export const downloadPercentText = (progress: number) => `Downloading: ${Math.trunc((Number.isFinite(progress) ? progress : 0) * 100)}%`;

// It has no dismiss action: neither Escape nor the scrim closes it.
export function UpdateDialog({ status, onLater, onUpdateNow, onCancel }: { status: UpdateStatus; onLater: () => void; onUpdateNow: () => void; onCancel: () => void }) {
  const error = status.updateError ? <div className="caption tq-update__error">{status.updateError}</div> : null;
  if (status.isDownloading) {
    return (
      <Dialog title="Downloading Update" width={480} actions={<Button variant="ghost" text="Cancel" onClick={onCancel} />}>
        <div>Please wait while the new version of Tarn is being downloaded. The installer will launch automatically once finished.</div>
        <div className="tq-update__bar">
          <ProgressBar progress={status.downloadProgress} height={8} />
        </div>
        <div className="caption tq-update__percent">{downloadPercentText(status.downloadProgress)}</div>
        {error}
      </Dialog>
    );
  }
  return (
    <Dialog
      title="Update Available"
      width={480}
      actions={
        <>
          <Button variant="ghost" text="Later" onClick={onLater} />
          <Button variant="primary" text="Update Now" onClick={onUpdateNow} />
        </>
      }
    >
      <div>{updateOffer(status.latestVersionInfo)}</div>
      {error}
    </Dialog>
  );
}
