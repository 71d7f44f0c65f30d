import { useEffect, useRef, useState } from 'react';
import { messageOf } from '../../api/ipc';
import { usageDescription, usageOverview, usageSentText, usageSet, type UsageOverview } from '../../api/usage';
import { Toggle } from '../../components/Toggle';
import { SettingsAction, SettingsItemRow, SettingsRowDivider } from './components/SettingsRows';

/** The usage statistics switch and the next report, as it would be sent. */
export function UsageSetting() {
  const [overview, setOverview] = useState<UsageOverview | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [showReport, setShowReport] = useState(false);
  const alive = useRef(true);

  const read = async () => {
    try {
      const o = await usageOverview();
      if (alive.current && o && typeof o === 'object') setOverview(o);
    } catch (e) {
      if (alive.current) setMessage(`Could not read the setting: ${messageOf(e)}`);
    }
  };

  useEffect(() => {
    alive.current = true;
    void read();
    return () => {
      alive.current = false;
    };
  }, []);

  // The switch shows the stored value: it moves when the new overview arrives, not on the press.
  const flip = async (wanted: boolean) => {
    setSaving(true);
    try {
      await usageSet(wanted);
      if (!alive.current) return;
      setMessage(null);
      await read();
    } catch (e) {
      if (alive.current) setMessage(`Could not save: ${messageOf(e)}`);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const enabled = overview?.enabled === true;
  return (
    <>
      {overview && (
        <>
          <SettingsItemRow title="Usage statistics" description={usageDescription(enabled)}>
            <Toggle checked={enabled} disabled={saving} label="Usage statistics" onChange={(next) => void flip(next)} />
          </SettingsItemRow>
          <SettingsRowDivider />
          <SettingsItemRow title="What is sent" description={usageSentText({ enabled, sends: overview.sends === true, lastSent: overview.lastSent ?? null })}>
            <SettingsAction text={showReport ? 'Hide' : 'Show'} onClick={() => setShowReport((s) => !s)} />
          </SettingsItemRow>
          {showReport && <pre className="tq-usage-report">{JSON.stringify(overview.next ?? null, null, 2)}</pre>}
        </>
      )}
      {message && <div className="caption tq-usage-error">{message}</div>}
    </>
  );
}
