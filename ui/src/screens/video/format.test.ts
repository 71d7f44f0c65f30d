import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Clip } from '../../api/video';
import { clipText, clock, doneText, gigabytes, seconds, shortTime, stageText } from './format';
import { VideoPick } from './pick';
import { saveResolution, savedResolution } from './resolution';

describe('the wording', () => {
  it.each<[number, string]>([
    [2.0625, '2.1 s'],
    [3, '3 s'],
    [12.4, '12 s'],
    [10, '10 s'],
    [0, '0 s'],
    [0.5, '0.5 s'],
  ])('seconds(%s) is %s', (s, text) => expect(seconds(s)).toBe(text));

  it.each<[number, string]>([
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [36_061_000, '10:01:01'],
    [-5_000, '0:00'],
  ])('clock(%s) is %s', (ms, text) => expect(clock(ms)).toBe(text));

  it.each<[number, string]>([
    [1.5e9, '1.5 GB'],
    [0, '0.0 GB'],
    [18_740_000_000, '18.7 GB'],
    // decimal units: 2^30 bytes is 1.1 GB, not 1.0
    [2 ** 30, '1.1 GB'],
  ])('gigabytes(%s) is %s', (bytes, text) => expect(gigabytes(bytes)).toBe(text));

  it.each<[Partial<Clip>, string]>([
    [{ stage: 'LOADING', done: 0, total: 0 }, 'Reading the prompt'],
    [{ stage: 'SAMPLING', done: 3, total: 20 }, 'Rendering · step 3 of 20'],
    [{ stage: 'SAMPLING', done: 3, total: 0 }, 'Rendering'],
    [{ stage: 'DECODING', done: 1, total: 4 }, 'Decoding the frames'],
    [{ stage: 'RECONSTRUCTING', done: 12, total: 33 }, 'Reconstructing · frame 12 of 33'],
    [{ stage: 'RECONSTRUCTING', done: 0, total: 0 }, 'Reconstructing the output'],
    [{ stage: 'SAVING', done: 1, total: 1 }, 'Saving'],
    [{ stage: null, done: 0, total: 0 }, 'Starting'],
  ])('stageText(%o) is %s', (clip, text) => expect(stageText(clip as Clip)).toBe(text));

  it('clipText gives the size and the length of a clip, 0 s without a frame rate', () => {
    expect(clipText({ width: 832, height: 480, frames: 33, fps: 16 })).toBe('832×480 · 2.1 s clips');
    expect(clipText({ width: 64, height: 64, frames: 8, fps: 0 })).toBe('64×64 · 0 s clips');
  });
});

describe('times in local time', () => {
  // Node reads TZ again whenever it changes
  const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
  const zone = env.TZ;
  afterEach(() => {
    if (zone === undefined) delete env.TZ;
    else env.TZ = zone;
  });

  it('shortTime and doneText read the instant in the local zone', () => {
    env.TZ = 'Asia/Kolkata';
    // 2026-03-04 21:35 UTC is 5 March, 03:05 in India (UTC+5:30)
    const at = Date.UTC(2026, 2, 4, 21, 35);
    expect(shortTime(at)).toBe('5 Mar, 03:05');
    expect(shortTime(Date.UTC(2026, 11, 30, 1, 2))).toBe('30 Dec, 06:32');
    const clip = { frames: 33, fps: 16, width: 1280, height: 720, elapsedMs: 83_500, seed: 42, createdAt: at } as Clip;
    expect(doneText(clip)).toBe('2.1 s · 1280×720 · made in 1:23 · seed 42 · 5 Mar, 03:05');
  });
});

describe('the stored resolution', () => {
  afterEach(() => window.localStorage.clear());

  it.each<[string, string | null, string]>([
    ['8k is none of the three', '8k', '720p'],
    ['4K in capitals is none of the three', '4K', '720p'],
    ['4k reads back', '4k', '4k'],
    ['1080p reads back', '1080p', '1080p'],
    ['nothing stored', null, '720p'],
  ])('%s', (_name, stored, read) => {
    if (stored !== null) window.localStorage.setItem('tarn.video.resolution', stored);
    expect(savedResolution()).toBe(read);
  });

  it('a storage that throws reads 720p and saving into it is ignored', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    expect(savedResolution()).toBe('720p');
    expect(() => saveResolution('4k')).not.toThrow();
  });

  it('a saved choice is what the next page reads', () => {
    saveResolution('1080p');
    expect(window.localStorage.getItem('tarn.video.resolution')).toBe('1080p');
    expect(savedResolution()).toBe('1080p');
  });
});

describe('VideoPick', () => {
  it('hands a model over once and tells every subscriber until it leaves', () => {
    const heard: Array<string | null> = [];
    const leave = VideoPick.subscribe(() => heard.push('one'));
    VideoPick.subscribe(() => heard.push(VideoPick.take()))();
    VideoPick.set('look:snow');
    expect(heard).toEqual(['one']);
    expect(VideoPick.take()).toBe('look:snow');
    expect(VideoPick.take()).toBeNull();
    leave();
    VideoPick.set('wan');
    expect(heard).toEqual(['one']);
    expect(VideoPick.take()).toBe('wan');
  });
});
