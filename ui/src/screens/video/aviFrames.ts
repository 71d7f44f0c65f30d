/** The frame rate used when the file's header gives none. */
export const DEFAULT_FPS = 16;

export interface AviFrames {
  fps: number;
  width: number;
  height: number;
  count: number;
  /** Frame `index`'s JPEG bytes: a view into the file's one buffer, never a copy. */
  jpeg(index: number): Uint8Array;
}

const NOT_AVI = 'Not an AVI file.';
const NO_FRAMES = 'The AVI file has no video frames.';

const fourcc = (bytes: Uint8Array, at: number) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);

/** Finds the frames of an MJPEG AVI file by walking its chunks; the file's own index is never read. */
export function parseAvi(data: ArrayBuffer | Uint8Array): AviFrames {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 12 || fourcc(bytes, 0) !== 'RIFF' || fourcc(bytes, 8) !== 'AVI ') throw new Error(NOT_AVI);
  const u32 = (at: number) => view.getUint32(at, true);

  let microsPerFrame = 0;
  let width = 0;
  let height = 0;
  const starts: number[] = [];
  const lengths: number[] = [];

  const walk = (from: number, end: number) => {
    let p = from;
    while (p + 8 <= end) {
      const id = fourcc(bytes, p);
      const size = u32(p + 4);
      const body = p + 8;
      const bodyEnd = Math.min(end, body + size);
      if (id === 'LIST') {
        if (bodyEnd - body >= 4) walk(body + 4, bodyEnd);
      } else if (id === 'avih') {
        if (bodyEnd - body >= 40) {
          microsPerFrame = u32(body);
          width = u32(body + 32);
          height = u32(body + 36);
        }
      } else if (id === '00dc' || id === '00db') {
        if (bodyEnd > body) {
          starts.push(body);
          lengths.push(bodyEnd - body);
        }
      }
      const next = body + size + (size % 2);
      if (next > end) return;
      p = next;
    }
  };
  walk(12, Math.min(bytes.length, 8 + u32(4)));

  if (starts.length === 0) throw new Error(NO_FRAMES);
  return {
    fps: microsPerFrame > 0 ? 1_000_000 / microsPerFrame : DEFAULT_FPS,
    width,
    height,
    count: starts.length,
    jpeg: (index) => bytes.subarray(starts[index], starts[index] + lengths[index]),
  };
}
