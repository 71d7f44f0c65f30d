import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  fake = installFakeHost();
});
afterEach(() => removeFakeHost());

describe('the open dialogs', () => {
  it.each<[string, unknown, string[]]>([
    ['several paths', ['/a/one.mp4', '/a/two.jpg'], ['/a/one.mp4', '/a/two.jpg']],
    ['one path becomes a list of one', '/a/one.mp4', ['/a/one.mp4']],
    ['a cancel', null, []],
  ])('chooseLookFiles: %s', async (_name, answer, paths) => {
    const { chooseLookFiles } = await import('./train');
    fake.dialogAnswers.push(answer);
    expect(await chooseLookFiles()).toEqual(paths);
    expect(fake.dialogCalls).toEqual([
      {
        title: 'Choose the clips and photos to learn from',
        multiple: true,
        directory: false,
        filters: [
          { name: 'Clips and photos', extensions: ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v', 'wmv', 'ogv', 'jpg', 'jpeg', 'png', 'webp', 'bmp', 'tif', 'tiff'] },
          { name: 'All files', extensions: ['*'] },
        ],
      },
    ]);
  });

  it.each<[string, unknown, string | null]>([
    ['a folder', '/mnt/big/train', '/mnt/big/train'],
    ['a cancel', null, null],
  ])('chooseTrainFolder: %s, asked from the current folder', async (_name, answer, folder) => {
    const { chooseTrainFolder } = await import('./train');
    fake.dialogAnswers.push(answer);
    expect(await chooseTrainFolder('/home/me/train')).toBe(folder);
    expect(fake.dialogCalls).toEqual([{ title: 'Keep the training tools and runs in', directory: true, multiple: false, defaultPath: '/home/me/train' }]);
  });

  it('outside the application there is no dialog: a cancel', async () => {
    removeFakeHost();
    const { chooseLookFiles, chooseTrainFolder } = await import('./train');
    expect([await chooseLookFiles(), await chooseTrainFolder('/x')]).toEqual([[], null]);
  });
});

describe('files a look learns from', () => {
  it.each<[string, boolean, boolean]>([
    ['/a/clip.MP4', true, true],
    ['/a/clip.ogv', true, true],
    ['/a/photo.JPeG', false, true],
    ['/a/photo.tiff', false, true],
    ['/a/notes.txt', false, false],
    ['/a/mp4', false, false],
    ['/a.mp4/readme', false, false],
    ['/a/clip.mp4.part', false, false],
  ])('%s', async (path, video, look) => {
    const { isVideoFile, isLookFile } = await import('./train');
    expect([isVideoFile(path), isLookFile(path)]).toEqual([video, look]);
  });
});
