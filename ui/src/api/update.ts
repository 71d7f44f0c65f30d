import { call, on } from './ipc';

export type UpdateChannel = 'stable' | 'dev';

/** A build on offer in the release feed. */
export type Release = {
  channel: string;
  version: string;
  file: string;
  url: string;
  sha256: string;
  size: number;
  commit: string;
  notes: string;
  published: string | null;
  title: string;
};

/** The updater's whole state: the answer of `update_status` and the payload of "update". */
export type UpdateStatus = {
  enabled: boolean;
  currentVersion: string;
  buildLabel: string;
  channel: UpdateChannel;
  isUpdateAvailable: boolean;
  latestVersionInfo: Release | null;
  checking: boolean;
  isDownloading: boolean;
  downloadProgress: number;
  updateError: string | null;
  lastCheckError: string | null;
  waitingNote: string | null;
  snoozed: boolean;
};

export const updateStatus = () => call('update_status');
export const updateCheck = () => call('update_check');
export const updateStart = () => call('update_start');
export const updateCancel = () => call('update_cancel');
export const updateSnooze = () => call('update_snooze');
export const updateSetChannel = (channel: UpdateChannel) => call('update_set_channel', { channel });

/** Every status the updater publishes. */
export const onUpdate = (handler: (status: UpdateStatus) => void) => on('update', handler);
