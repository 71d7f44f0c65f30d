import type { UpdateStatus } from '../api/update';

/** An updater's status with nothing on offer, changed where a test says. */
export const updateStatusWith = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({
  enabled: true,
  currentVersion: '0.5.52',
  buildLabel: '0.5.52 (abc1234, 2026-12-01)',
  channel: 'stable',
  isUpdateAvailable: false,
  latestVersionInfo: null,
  checking: false,
  isDownloading: false,
  downloadProgress: 0,
  updateError: null,
  lastCheckError: null,
  waitingNote: null,
  snoozed: false,
  ...over,
});
