import { describe, expect, it } from 'vitest';
import type { Run } from '../../api/train';
import { runOf, thumbOf } from '../../test/train';
import {
  NOT_LEARNABLE_TEXT,
  askedPasses,
  chartLine,
  drawnLosses,
  estimateText,
  filesText,
  fitText,
  gigabytes,
  lookEpochs,
  lookHint,
  lookMinutes,
  lookText,
  mergeThumbs,
  planAdd,
  progressOf,
  runLine,
  statusText,
  timeLeft,
} from './format';

const TAIL = ', then it makes a sample clip. Studio waits while it trains. You can leave this page.';

describe('sizes and times', () => {
  it.each<[number, string]>([
    [0, '1 MB'],
    [400_000, '1 MB'],
    [1_500_000, '2 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_450_000_000, '1.5 GB'],
    [6_216_149_731, '6.2 GB'],
  ])('gigabytes of %d reads %s', (bytes, text) => {
    expect(gigabytes(bytes)).toBe(text);
  });

  it.each<[number, string]>([
    [3, 'about 5 s'],
    [-4, 'about 5 s'],
    [12.4, 'about 10 s'],
    [12.5, 'about 15 s'],
    [59, 'about 60 s'],
    [90, 'about 2 min'],
    [3420, 'about 57 min'],
    [3590, 'about 1 h'],
    [7200, 'about 2 h'],
    [4980, 'about 1 h 23 min'],
  ])('timeLeft of %d s reads %s', (seconds, text) => {
    expect(timeLeft(seconds)).toBe(text);
  });

  it('fitText speaks of the card; a fit not known reads as not fitting', () => {
    expect([true, false, null].map((fits) => fitText({ fits, minVramGb: 8 }))).toEqual(['Fits your card', 'Needs a 8 GB card', 'Needs a 8 GB card']);
  });
});

describe('how long a look takes', () => {
  it('3 clips and 4 photos at 5 s a step, the first time: 16 items, 38 passes, 608 steps, about 57 min', () => {
    expect(lookEpochs(3 * 4 + 4)).toBe(38);
    // 608 steps × 5 s = 50.7 min, + 16 / 30 + 4 + 2 for the first time
    expect(lookMinutes(3, 4, 5, true, null)).toBe(57);
    expect(lookMinutes(3, 4, 5, true, 38)).toBe(57);
    expect(lookMinutes(3, 4, 5, false, null)).toBe(55);
    expect(estimateText(false, 57)).toBe(`About 57 min on your card${TAIL}`);
  });

  it.each<[number, number]>([
    [0, 40],
    [1, 40],
    [16, 38],
    [150, 4],
    [300, 3],
    [1000, 3],
  ])('%d items take %d passes', (items, passes) => {
    expect(lookEpochs(items)).toBe(passes);
  });

  it('asked passes replace the chosen ones; no files take no time', () => {
    expect(lookMinutes(0, 1, 5, false, 2)).toBe(Math.round((2 * 5) / 60 + 1 / 30 + 4));
    expect(lookMinutes(0, 0, 5, true, null)).toBe(0);
  });

  it('the estimate of an earlier run and of 90 minutes', () => {
    expect(estimateText(true, 0)).toBe(`About as long as the earlier run${TAIL}`);
    expect(estimateText(false, 90)).toBe(`About 1 h 30 min on your card${TAIL}`);
  });

  it.each<[string, string, number | null]>([
    ['50 is cut to 40', '50', 40],
    ['0 lets the run pick', '0', null],
    ['an empty field lets the run pick', '', null],
    ['a text that is no number', 'lots', null],
    ['a negative number', '-3', null],
    ['a fraction is rounded, a half up', '12.5', 13],
    ['spaces around a number', ' 7 ', 7],
  ])('passes: %s', (_name, text, sent) => {
    expect(askedPasses(text)).toBe(sent);
  });
});

describe('the counts line', () => {
  it.each<[number, number, string, string | null]>([
    [0, 0, '', null],
    [0, 1, '1 photo', 'Photos teach the look of things; add a few clips too for how they move.'],
    [0, 12, '12 photos', 'Good: steady shots, each a few seconds or more, teach it best.'],
    [1, 2, '1 clip and 2 photos', 'Enough to try; 10 to 50 learn it better.'],
    [3, 4, '3 clips and 4 photos', 'Good: steady shots, each a few seconds or more, teach it best.'],
    [100, 51, '100 clips and 51 photos', 'Plenty: a run on this many takes a few hours.'],
    [150, 0, '150 clips', 'Good: steady shots, each a few seconds or more, teach it best.'],
  ])('%d clips and %d photos', (clips, photos, counts, hint) => {
    expect(filesText(clips, photos)).toBe(counts);
    expect(lookHint(clips, photos)).toBe(hint);
  });
});

describe('a run in words', () => {
  const plain = (over: Partial<Run>): Run => runOf({ look: undefined, ...over });
  it.each<[string, Run, string]>([
    ['waiting', plain({ status: 'waiting' }), 'Getting ready'],
    ['fetching the base', plain({ status: 'fetching' }), 'Getting Wan 2.1 1.3B ready'],
    ['loading', plain({ status: 'loading' }), 'Loading the model onto the graphics card'],
    ['training with a time left', plain({ secondsLeft: 4980 }), 'Training · step 50 of 200 · about 1 h 23 min left'],
    ['training before the first step', plain({ step: 0, secondsLeft: 600 }), 'Training'],
    ['training with no planned steps', plain({ totalSteps: 0 }), 'Training'],
    ['exporting', plain({ status: 'exporting' }), 'Keeping the look for Studio'],
    ['ready', plain({ status: 'ready' }), 'Ready in Studio'],
    ['failed', plain({ status: 'failed' }), 'It did not finish'],
    ['stopped', plain({ status: 'stopped' }), 'Stopped'],
    ['a look getting its base', runOf({ status: 'fetching' }, { stage: 'base' }), 'Getting Wan 2.1 1.3B ready to train (once)'],
    ['a look cutting, done past total', runOf({ status: 'waiting', fetchDone: 9, fetchTotal: 3 }, { stage: 'prepare' }), 'Cutting the clips into 2-second pieces · 3 of 3'],
    ['a look describing', runOf({ status: 'waiting', fetchDone: 4, fetchTotal: 16 }, { stage: 'caption' }), 'Describing each piece and photo · 4 of 16'],
    ['a look describing with no count', runOf({ status: 'waiting' }, { stage: 'caption' }), 'Describing each piece and photo'],
    ['a look caching', runOf({ status: 'waiting' }, { stage: 'cache' }), 'Reading the pieces in for training'],
    ['a look loading in its train stage', runOf({ status: 'loading' }, { stage: 'train' }), 'Loading the model onto the graphics card'],
    ['a look training says the step', runOf({}, { stage: 'train' }), 'Training · step 50 of 200'],
    ['a look making its sample', runOf({ status: 'exporting' }, { stage: 'sample' }), 'Making a sample clip with the look'],
    ['a failed look in its sample stage', runOf({ status: 'failed' }, { stage: 'sample' }), 'It did not finish'],
  ])('statusText: %s', (_name, run, text) => {
    expect(statusText(run)).toBe(text);
  });

  it('lookText is for look runs only', () => {
    expect(lookText(runOf({ look: undefined }))).toBeNull();
    expect(lookText(runOf({}, { stage: 'train' }))).toBeNull();
  });

  it.each<[string, Partial<Run>, number | null]>([
    ['fetching 3 of 4', { status: 'fetching', fetchDone: 3, fetchTotal: 4 }, 0.75],
    ['fetching past the total', { status: 'fetching', fetchDone: 9, fetchTotal: 4 }, 1],
    ['fetching with total 0', { status: 'fetching', fetchDone: 3, fetchTotal: 0 }, null],
    ['training 50 of 200', {}, 0.25],
    ['training with no planned steps', { totalSteps: 0 }, null],
    ['ready', { status: 'ready' }, 1],
    ['waiting', { status: 'waiting' }, null],
    ['exporting', { status: 'exporting' }, null],
  ])('progressOf: %s', (_name, over, share) => {
    expect(progressOf(runOf(over))).toBe(share);
  });

  it.each<[string, Partial<Run>, string]>([
    ['training at 50 of 200', {}, 'Training · 25%'],
    ['training at 1 of 8, a half up', { step: 1, totalSteps: 8 }, 'Training · 13%'],
    ['ready', { status: 'ready' }, 'Wan 2.1 1.3B · 3 clips and 4 photos'],
    ['failed', { status: 'failed' }, 'Failed · Wan 2.1 1.3B · 3 clips and 4 photos'],
    ['stopped', { status: 'stopped' }, 'Stopped · Wan 2.1 1.3B · 3 clips and 4 photos'],
    ['training with no planned steps', { totalSteps: 0, look: undefined }, 'Training'],
    ['waiting', { status: 'waiting', look: undefined }, 'Getting ready'],
  ])('runLine: %s', (_name, over, text) => {
    expect(runLine(runOf(over))).toBe(text);
  });
});

describe('chartLine', () => {
  it('losses at steps 10 and 20 of 100 planned lie at x 0.0 and 66.7, the lowest at the bottom', () => {
    expect(chartLine([[10, 0.5], [20, 0.25]], 600, 160, 100)).toEqual({ points: '0.0,0.0 66.7,160.0', min: 0.25, max: 0.5 });
  });

  it.each<[string, Array<[number, number]>, number, string, number, number]>([
    ['no losses', [], 100, '', 0, 0],
    ['equal losses lie on the bottom', [[1, 0.3], [2, 0.3]], 0, '0.0,160.0 600.0,160.0', 0.3, 0.3],
    ['no planned steps: the last step ends the line', [[5, 1], [15, 0], [25, 0.5]], 0, '0.0,0.0 300.0,160.0 600.0,80.0', 0, 1],
    ['a step past the planned ones', [[0, 2], [50, 1]], 40, '0.0,0.0 600.0,160.0', 1, 2],
    ['one step at 0', [[0, 1]], 0, '0.0,160.0', 1, 1],
  ])('%s', (_name, losses, total, points, min, max) => {
    expect(chartLine(losses, 600, 160, total)).toEqual({ points, min, max });
  });

  it('losses written null are left out of the drawing', () => {
    expect(drawnLosses(runOf({ losses: [[1, 0.5], [2, null], [3, 0.4]] }))).toEqual([[1, 0.5], [3, 0.4]]);
    expect(drawnLosses(runOf({ losses: [] }))).toEqual([]);
  });
});

describe('adding files to the form', () => {
  const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `/clips/shot-${from + i}.mp4`);

  it('350 paths into an empty form send the first 300 and say so', () => {
    const paths = many(350);
    expect(planAdd([], paths)).toEqual({ send: paths.slice(0, 300), pickError: 'A run takes at most 300 clips and photos; the first 300 were added.' });
  });

  it('at 300 thumbs nothing is sent and the room reads 0', () => {
    const full = many(300).map((p) => thumbOf(p));
    expect(planAdd(full, many(2, 900))).toEqual({ send: [], pickError: 'A run takes at most 300 clips and photos; the first 0 were added.' });
  });

  it('exact repeats go once and a path already in with other letter case stays out', () => {
    expect(planAdd([thumbOf('/a/Beach.JPG')], ['/a/beach.jpg', '/a/sea.png', '/a/sea.png'])).toEqual({ send: ['/a/sea.png'], pickError: null });
  });

  it.each<[string, string[]]>([
    ['only files already in', ['/a/BEACH.jpg', '/a/beach.JPG']],
    ['only files of other kinds', ['/a/notes.txt', '/a/clips', '/a/photo.jpg.bak']],
  ])('%s: nothing sent, and the message says why', (_name, incoming) => {
    expect(planAdd([thumbOf('/a/beach.jpg')], incoming)).toEqual({ send: [], pickError: NOT_LEARNABLE_TEXT });
  });

  it('a file of another kind is never sent, beside good ones, and says nothing', () => {
    expect(planAdd([], ['/a/notes.txt', '/a/clip.MOV', '/a/still.TIFF'])).toEqual({ send: ['/a/clip.MOV', '/a/still.TIFF'], pickError: null });
  });

  it('answered thumbs append when their exact path is new, never past 300', () => {
    const had = [thumbOf('/a/one.jpg')];
    const merged = mergeThumbs(had, [thumbOf('/a/one.jpg'), thumbOf('/a/One.jpg'), thumbOf('/a/two.mp4')]);
    expect(merged.map((t) => t.path)).toEqual(['/a/one.jpg', '/a/One.jpg', '/a/two.mp4']);
    const nearly = many(299).map((p) => thumbOf(p));
    expect(mergeThumbs(nearly, many(3, 500).map((p) => thumbOf(p)))).toHaveLength(300);
  });
});
