import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clipOf } from '../test/clips';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';
import type { Clip } from './video';

const clip = (over: Partial<Clip>) => clipOf({ status: 'RUNNING', ...over });

describe('clipProgress', () => {
  it.each<[string, Partial<Clip>, number]>([
    ['running without a stage', { stage: null }, 0],
    ['loading, half way', { stage: 'LOADING', done: 1, total: 2 }, 0.06],
    ['sampling 10 of 20', { stage: 'SAMPLING', done: 10, total: 20 }, 0.4],
    ['sampling with done above total counts the whole stage', { stage: 'SAMPLING', done: 30, total: 20 }, 0.68],
    ['sampling with total 0 counts none of it', { stage: 'SAMPLING', done: 5, total: 0 }, 0.12],
    ['decoding done', { stage: 'DECODING', done: 4, total: 4 }, 0.85],
    ['reconstructing 0 of 33', { stage: 'RECONSTRUCTING', done: 0, total: 33 }, 0.85],
    ['saving, whatever done and total say', { stage: 'SAVING', done: 0, total: 9 }, 0.99],
    ['queued', { status: 'QUEUED', stage: 'SAMPLING', done: 10, total: 20 }, 0],
    ['failed', { status: 'FAILED', stage: 'SAMPLING', done: 10, total: 20 }, 0],
    ['stopped', { status: 'CANCELLED' }, 0],
    ['done', { status: 'DONE', stage: null }, 1],
  ])('%s', async (_name, over, share) => {
    const { clipProgress } = await import('./video');
    expect(clipProgress(clip(over))).toBeCloseTo(share, 10);
  });
});

describe('the small helpers', () => {
  it('seconds, finished, fit text and the resolution table', async () => {
    const { clipSeconds, clipFinished, fitText, isResolution, resolutionSize, RESOLUTIONS } = await import('./video');
    expect(clipSeconds({ frames: 33, fps: 16 })).toBe(2.0625);
    expect(clipSeconds({ frames: 33, fps: 0 })).toBe(0);
    expect((['QUEUED', 'RUNNING', 'DONE', 'FAILED', 'CANCELLED'] as const).filter((status) => clipFinished({ status }))).toEqual(['DONE', 'FAILED', 'CANCELLED']);
    expect([fitText(true, 12), fitText(false, 12), fitText(null, 24)]).toEqual(['Fits your GPU', 'Needs a 12 GB GPU', 'Needs a 24 GB GPU']);
    expect(RESOLUTIONS.map((r) => [r.value, r.label, r.width, r.height])).toEqual([
      ['720p', '720p', 1280, 720],
      ['1080p', '1080p', 1920, 1080],
      ['4k', '4K', 3840, 2160],
    ]);
    expect(['720p', '1080p', '4k', '4K', '8k', '', null].map(isResolution)).toEqual([true, true, true, false, false, false, false]);
    expect(resolutionSize('4k').label).toBe('4K');
  });
});

describe('the command wrappers', () => {
  let fake: FakeHost;
  beforeEach(() => {
    vi.resetModules();
    fake = installFakeHost();
  });
  afterEach(removeFakeHost);

  it('send exactly the keys of their commands; a submit without a resolution asks for 720p', async () => {
    for (const c of ['video_clips', 'video_submit', 'video_cancel', 'video_delete', 'video_setup', 'video_download_state', 'video_download', 'video_download_pause', 'video_download_resume', 'video_download_cancel', 'video_open_folder', 'video_open', 'video_reveal'])
      fake.answers.set(c, () => null);
    const v = await import('./video');
    await v.videoClips();
    await v.videoSubmit('a fox', null);
    await v.videoSubmit('a fox', 'look:snow', '4k');
    await v.videoCancel('vid_1');
    await v.videoDelete('vid_2');
    await v.videoSetup(null);
    await v.videoDownloadState('wan');
    await v.videoDownload('wan');
    await v.videoDownloadPause('wan');
    await v.videoDownloadResume('wan');
    await v.videoDownloadCancel('wan');
    await v.videoOpenFolder();
    await v.videoOpen('vid_3');
    await v.videoReveal('vid_4');
    expect(fake.calls).toEqual([
      { command: 'video_clips', args: {} },
      { command: 'video_submit', args: { prompt: 'a fox', modelId: null, resolution: '720p' } },
      { command: 'video_submit', args: { prompt: 'a fox', modelId: 'look:snow', resolution: '4k' } },
      { command: 'video_cancel', args: { id: 'vid_1' } },
      { command: 'video_delete', args: { id: 'vid_2' } },
      { command: 'video_setup', args: { modelId: null } },
      { command: 'video_download_state', args: { modelId: 'wan' } },
      { command: 'video_download', args: { modelId: 'wan' } },
      { command: 'video_download_pause', args: { modelId: 'wan' } },
      { command: 'video_download_resume', args: { modelId: 'wan' } },
      { command: 'video_download_cancel', args: { modelId: 'wan' } },
      { command: 'video_open_folder', args: {} },
      { command: 'video_open', args: { id: 'vid_3' } },
      { command: 'video_reveal', args: { id: 'vid_4' } },
    ]);
  });

  it('reject with the back end text', async () => {
    fake.answers.set('video_submit', () => {
      throw 'Write what the video should show.';
    });
    const { videoSubmit } = await import('./video');
    await expect(videoSubmit('  ', null)).rejects.toThrow('Write what the video should show.');
  });

  it('clipSrc is the host asset address inside the window and the path itself outside', async () => {
    const inside = await import('./video');
    expect(inside.clipSrc('/home/me/videos/vid_1.avi')).toBe(`/__asset/${encodeURIComponent('/home/me/videos/vid_1.avi')}`);
    removeFakeHost();
    vi.resetModules();
    const outside = await import('./video');
    expect(outside.clipSrc('/home/me/videos/vid_1.avi')).toBe('/home/me/videos/vid_1.avi');
  });
});
