import { useEffect, useRef, useState } from 'react';
import { messageOf } from '../api/ipc';
import { usageNoticeSeen, usageSet } from '../api/usage';
import { Button } from '../components/Button';

/** The one-time card about the daily usage report. */
export function UsageNotice({ onClose, onOpenSettings }: { onClose: () => void; onOpenSettings: () => void }) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const marked = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    // No report goes before the notice has been on screen.
    if (!marked.current) {
      marked.current = true;
      usageNoticeSeen().catch(() => {});
    }
    return () => {
      alive.current = false;
    };
  }, []);

  // Closing on a refused save would say reporting is off while it still runs: the card stays and says why.
  const turnOff = async () => {
    setSaving(true);
    setError(null);
    try {
      await usageSet(false);
    } catch (e) {
      if (!alive.current) return;
      setError(`Could not save: ${messageOf(e)}`);
      setSaving(false);
      return;
    }
    if (alive.current) onClose();
  };

  return (
    <div className="tq-usage-notice" role="status" aria-label="Usage statistics">
      <div className="tq-usage-notice__title">Anonymous usage statistics</div>
      <div className="body2 tq-usage-notice__text">
        Once a day Tarn tells us which tools were used, how often and whether they worked, with the app version and your graphics card's maker and memory. Never your files, what you type or say, or anything that names you.
      </div>
      {error && <div className="caption tq-usage-notice__error">{error}</div>}
      <div className="tq-usage-notice__actions">
        <Button variant="ghost" text="What is sent" disabled={saving} onClick={onOpenSettings} />
        <Button variant="secondary" text="Turn off" disabled={saving} onClick={() => void turnOff()} />
        <Button variant="primary" text="OK" disabled={saving} onClick={onClose} />
      </div>
    </div>
  );
}
