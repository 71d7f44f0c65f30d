import { describe, expect, it } from 'vitest';
import type { BusyKey } from './busy';
import type { DownloadLine } from './downloadsBusy';
import { quitMessage, reasonText } from './QuitDialog';

const line = (name: string, progress: number): DownloadLine => ({ name, progress });

describe('quitMessage', () => {
  it.each<[string, BusyKey[], DownloadLine[], string]>([
    ['only the installer', ['update'], [], 'A version update is being downloaded. If you quit now, the download will be stopped.'],
    [
      'one model at 0.426',
      ['downloads'],
      [line('Wan 2.2', 0.426)],
      'Wan 2.2 (43%) is still downloading. If you quit now, it stops, and picks up where it left off the next time you open Tarn.',
    ],
    [
      'a model with no line yet',
      ['downloads'],
      [],
      'A model is still downloading. If you quit now, it stops, and picks up where it left off the next time you open Tarn.',
    ],
    [
      'two models and the installer',
      ['downloads', 'update'],
      [line('Alpha', 0.1), line('Beta', 0.995)],
      'Alpha (10%) and Beta (100%) are still downloading. So is a version update. If you quit now, the update is cancelled. ' +
        'The models stop, and pick up where they left off the next time you open Tarn.',
    ],
    [
      'three models, a half rounds up',
      ['downloads'],
      [line('A', 0.5), line('B', 0.125), line('C', 0)],
      'A (50%), B (13%) and C (0%) are still downloading. If you quit now, they stop, and pick up where they left off the next time you open Tarn.',
    ],
    [
      'one model and the installer',
      ['downloads', 'update'],
      [line('Alpha', 1)],
      'Alpha (100%) is still downloading. So is a version update. If you quit now, the update is cancelled. ' +
        'The model stops, and picks up where it left off the next time you open Tarn.',
    ],
  ])('%s', (_, busy, lines, text) => {
    expect(quitMessage(busy, { lines, resumes: true })).toBe(text);
  });

  it('without what downloads it speaks of a model', () => {
    expect(quitMessage(['downloads'])).toMatch(/^A model is still downloading\./);
  });

  it.each([
    ['a clip is rendering', 'A clip is rendering'],
    ['', ''],
    ['Already upper', 'Already upper'],
  ])('reasonText(%j)', (reason, text) => {
    expect(reasonText(reason)).toBe(text);
  });
});
