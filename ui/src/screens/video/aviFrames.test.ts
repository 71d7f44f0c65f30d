import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { DEFAULT_FPS, parseAvi } from './aviFrames';

// Hand-built files: a chunk is its id, a 32-bit size (the body's unless given) and the body, padded to even.
type Part = Uint8Array;
const ascii = (s: string) => new Uint8Array([...s].map((c) => c.charCodeAt(0)));
const u32 = (n: number) => new Uint8Array(new Uint32Array([n]).buffer);
const join8 = (...parts: Part[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const chunk = (id: string, body: Part, size = body.length, pad = body.length % 2 === 1) =>
  join8(ascii(id), u32(size), body, pad ? new Uint8Array(1) : new Uint8Array(0));
const list = (type: string, ...children: Part[]) => chunk('LIST', join8(ascii(type), ...children));
const riff = (body: Part, size = body.length + 4) => join8(ascii('RIFF'), u32(size), ascii('AVI '), body);
const avih = (micros: number, width = 64, height = 48, length = 56) => {
  const body = new Uint8Array(length);
  const view = new DataView(body.buffer);
  view.setUint32(0, micros, true);
  if (length >= 40) {
    view.setUint32(32, width, true);
    view.setUint32(36, height, true);
  }
  return chunk('avih', body);
};
const frame = (...bytes: number[]) => chunk('00dc', new Uint8Array(bytes));
const frames = (data: Uint8Array) => {
  const avi = parseAvi(data);
  return Array.from({ length: avi.count }, (_, i) => [...avi.jpeg(i)]);
};

describe('parseAvi on hand-built files', () => {
  it.each<[string, Uint8Array]>([
    ['11 bytes', ascii('RIFF\0\0\0\0AVI')],
    ['12 bytes that do not start with RIFF', ascii('RIFX\0\0\0\0AVI ')],
    ['RIFF of another form', ascii('RIFF\x04\0\0\0WAVE')],
  ])('%s is not an AVI file', (_name, data) => {
    expect(() => parseAvi(data)).toThrow('Not an AVI file.');
  });

  it.each<[string, Uint8Array]>([
    ['only "01wb" stream chunks', riff(list('movi', chunk('01wb', new Uint8Array([1, 2])), chunk('idx1', new Uint8Array(16))))],
    ['an empty "00dc"', riff(list('movi', frame()))],
    ['a header and nothing else', riff(list('hdrl', avih(62_500)))],
  ])('%s has no video frames', (_name, data) => {
    expect(() => parseAvi(data)).toThrow('The AVI file has no video frames.');
  });

  it.each<[string, Part[], number, number, number]>([
    ['62,500 µs a frame', [list('hdrl', avih(62_500, 832, 480))], 16, 832, 480],
    ['125,000 µs a frame', [list('hdrl', avih(125_000, 64, 64))], 8, 64, 64],
    ['0 µs a frame', [list('hdrl', avih(0, 0, 0))], DEFAULT_FPS, 0, 0],
    ['no "avih" at all', [], DEFAULT_FPS, 0, 0],
    ['a later "avih" wins', [list('hdrl', avih(125_000, 64, 64)), list('hdrl', avih(40_000, 1280, 720))], 25, 1280, 720],
    ['an "avih" too short to read is skipped', [list('hdrl', avih(125_000, 64, 64), avih(40_000, 1, 1, 36))], 8, 64, 64],
  ])('the header: %s', (_name, head, fps, width, height) => {
    const avi = parseAvi(riff(join8(...head, list('movi', frame(0xff, 0xd8)))));
    expect([avi.fps, avi.width, avi.height, avi.count]).toEqual([fps, width, height, 1]);
  });

  it('takes "00dc" and "00db" in file order and skips other chunks, empty frames and the index', () => {
    const data = riff(
      join8(
        list('hdrl', avih(62_500), list('strl', chunk('strh', new Uint8Array(56)))),
        chunk('JUNK', new Uint8Array(10)),
        list('movi', frame(1, 2), chunk('01wb', new Uint8Array([9])), frame(), chunk('00db', new Uint8Array([3, 4, 5, 6])), frame(7)),
        chunk('idx1', new Uint8Array(32)),
      ),
    );
    expect(frames(data)).toEqual([[1, 2], [3, 4, 5, 6], [7]]);
  });

  it('an odd-sized chunk is followed by a pad byte', () => {
    expect(frames(riff(list('movi', frame(1, 2, 3), frame(4))))).toEqual([[1, 2, 3], [4]]);
    // without the pad the next chunk is misread: the walk takes the pad's byte as the id's first
    const unpadded = riff(list('movi', chunk('00dc', new Uint8Array([1, 2, 3]), 3, false), frame(4)));
    expect(frames(unpadded)).toEqual([[1, 2, 3]]);
  });

  it('a RIFF size past the data stops the walk at its end and keeps the frames before', () => {
    const whole = riff(list('movi', frame(1, 2), frame(3, 4), frame(5, 6, 7, 8)), 1 << 30);
    const cut = whole.subarray(0, whole.length - 3);
    expect(frames(cut)).toEqual([[1, 2], [3, 4], [5]]);
  });

  it('a chunk past the end of its list is cut at the list end, and that list stops there', () => {
    const movi = list('movi', frame(1, 2), chunk('00dc', new Uint8Array([3, 4]), 1000), frame(5, 6));
    const data = riff(join8(movi, list('movi', frame(7, 8))));
    // the second list still counts: only the list that held the long chunk stops
    expect(frames(data)).toEqual([[1, 2], [3, 4, 0x30, 0x30, 0x64, 0x63, 2, 0, 0, 0, 5, 6], [7, 8]]);
  });

  it('frames are views into the one buffer, also when given a view of a larger one', () => {
    const file = riff(list('movi', frame(1, 2), frame(3, 4)));
    const bigger = new Uint8Array(file.length + 20);
    bigger.set(file, 10);
    const avi = parseAvi(bigger.subarray(10, 10 + file.length));
    expect(avi.jpeg(1).buffer).toBe(bigger.buffer);
    expect([...avi.jpeg(1)]).toEqual([3, 4]);
    bigger[10 + file.length - 2] = 9;
    expect([...avi.jpeg(1)]).toEqual([9, 4]);
  });
});

describe('parseAvi on real files, against ffprobe', () => {
  const probe = (path: string) => {
    const out = JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries', 'stream=nb_read_frames,width,height,r_frame_rate', '-of', 'json', path], {
        encoding: 'utf8',
      }),
    ).streams[0];
    const [num, den] = String(out.r_frame_rate).split('/').map(Number);
    return { count: Number(out.nb_read_frames), width: out.width, height: out.height, fps: num / den };
  };

  it.each([
    // ffmpeg's muxer (testsrc, 64×48 at 8 fps) adds JUNK, INFO, vprp and an index; some frames have odd sizes
    ['ffmpeg-testsrc.avi'],
    // six 96×64 JPEG frames at 16 fps through our own AviWriter
    ['writer-clip.avi'],
  ])('%s', (name) => {
    // Vitest runs from ui/
    const path = `src/screens/video/fixtures/${name}`;
    const avi = parseAvi(readFileSync(path));
    const want = probe(path);
    expect({ count: avi.count, width: avi.width, height: avi.height }).toEqual({ count: want.count, width: want.width, height: want.height });
    expect(avi.fps).toBeCloseTo(want.fps, 6);
    for (let i = 0; i < avi.count; i++) {
      const jpeg = avi.jpeg(i);
      // every frame is a whole JPEG picture: start and end markers
      expect([jpeg[0], jpeg[1], jpeg[jpeg.length - 2], jpeg[jpeg.length - 1]]).toEqual([0xff, 0xd8, 0xff, 0xd9]);
    }
  });
});
