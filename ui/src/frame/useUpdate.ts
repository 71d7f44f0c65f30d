import { useCallback, useEffect, useRef, useState } from 'react';
import { messageOf } from '../api/ipc';
import {
  onUpdate,
  updateCancel,
  updateCheck,
  updateSetChannel,
  updateSnooze,
  updateStart,
  updateStatus,
  type Release,
  type UpdateChannel,
  type UpdateStatus,
} from '../api/update';

export interface UpdateController {
  status: UpdateStatus | null;
  popupVisible: boolean;
  setPopupVisible: (visible: boolean) => void;
  checkForUpdates: () => void;
  startUpdate: () => void;
  cancelUpdate: () => void;
  snoozeUpdate: () => void;
  chooseUpdateChannel: (channel: UpdateChannel) => void;
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const flag = (v: unknown): boolean => v === true;

function readRelease(raw: unknown): Release | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  return {
    channel: text(r.channel),
    version: text(r.version),
    file: text(r.file),
    url: text(r.url),
    sha256: text(r.sha256),
    size: typeof r.size === 'number' ? r.size : 0,
    commit: text(r.commit),
    notes: text(r.notes),
    published: textOrNull(r.published),
    title: text(r.title),
  };
}

/** A status as the page can draw it: missing or mistyped fields read as nothing offered, nothing running. */
export function readUpdateStatus(raw: unknown): UpdateStatus | null {
  if (!raw || typeof raw !== 'object') return null;
  const s = raw as Record<string, unknown>;
  const progress = typeof s.downloadProgress === 'number' && Number.isFinite(s.downloadProgress) ? s.downloadProgress : 0;
  return {
    enabled: flag(s.enabled),
    currentVersion: text(s.currentVersion),
    buildLabel: text(s.buildLabel),
    channel: s.channel === 'dev' ? 'dev' : 'stable',
    isUpdateAvailable: flag(s.isUpdateAvailable),
    latestVersionInfo: readRelease(s.latestVersionInfo),
    checking: flag(s.checking),
    isDownloading: flag(s.isDownloading),
    downloadProgress: progress,
    updateError: textOrNull(s.updateError),
    lastCheckError: textOrNull(s.lastCheckError),
    waitingNote: textOrNull(s.waitingNote),
    snoozed: flag(s.snoozed),
  };
}

/** An update is offered while one is available and was not put off with "Later". */
export const isOffered = (status: UpdateStatus | null): boolean => !!status && status.isUpdateAvailable && !status.snoozed;

const warnOnFail = (what: string) => (e: unknown) => console.warn(`${what}: ${messageOf(e)}`);

/** The update state for the life of the shell, and when the update dialog shows. */
export function useUpdate(): UpdateController {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [popupVisible, setPopupVisible] = useState(false);
  const wasOffered = useRef(false);

  const take = useCallback((raw: unknown) => {
    const next = readUpdateStatus(raw);
    if (!next) return;
    const offered = isOffered(next);
    // Only a new offer raises the dialog; later statuses of the same offer leave it as the person left it.
    if (offered && !wasOffered.current) setPopupVisible(true);
    wasOffered.current = offered;
    setStatus(next);
  }, []);

  useEffect(() => {
    let alive = true;
    let heard = false;
    const stop = onUpdate((s) => {
      heard = true;
      take(s);
    });
    updateStatus().then(
      (s) => {
        // An event that came first is newer than this answer.
        if (alive && !heard) take(s);
      },
      (e) => {
        if (alive) warnOnFail('Update status unavailable')(e);
      },
    );
    return () => {
      alive = false;
      stop();
    };
  }, [take]);

  const checkForUpdates = useCallback(() => void updateCheck().catch(warnOnFail('Update check failed')), []);
  const startUpdate = useCallback(() => void updateStart().catch(warnOnFail('Update failed')), []);
  const cancelUpdate = useCallback(() => void updateCancel().catch(warnOnFail('Update cancel failed')), []);
  const snoozeUpdate = useCallback(() => {
    setPopupVisible(false);
    void updateSnooze().catch(warnOnFail('Update snooze failed'));
  }, []);
  const chooseUpdateChannel = useCallback((channel: UpdateChannel) => {
    setStatus((s) => (s ? { ...s, channel } : s));
    void updateSetChannel(channel).catch(warnOnFail('Update channel not saved'));
  }, []);

  return { status, popupVisible, setPopupVisible, checkForUpdates, startUpdate, cancelUpdate, snoozeUpdate, chooseUpdateChannel };
}
