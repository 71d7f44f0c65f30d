import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { messageOf } from '../../api/ipc';
import { clipSrc } from '../../api/video';
import { Icon } from '../../components/Icon';
import { parseAvi, type AviFrames } from './aviFrames';

export const PLAYER_FAILED_TEXT = "This clip can't play here. Use Open to play it in your video player.";

type Loaded = { frames: AviFrames } | { error: string } | null;

const decode = (frames: AviFrames, index: number) => createImageBitmap(new Blob([frames.jpeg(index) as BlobPart], { type: 'image/jpeg' }));

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The canvas is resized only when the picture's size differs (resizing clears it); the bitmap is let go either way.
function draw(canvas: HTMLCanvasElement | null, bitmap: ImageBitmap) {
  const ctx = canvas?.getContext('2d');
  if (canvas && ctx) {
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    ctx.drawImage(bitmap, 0, 0);
  }
  bitmap.close();
}

async function fetchFrames(file: string): Promise<AviFrames> {
  const answer = await fetch(clipSrc(file));
  if (!answer.ok) throw new Error(`The clip file answered status ${answer.status}`);
  return parseAvi(await answer.arrayBuffer());
}

/** Plays an MJPEG AVI clip on a canvas, in a loop; it loads once seen and decodes only while in view. */
export function AviPlayer({ file, autoPlay, aspect }: { file: string; autoPlay: boolean; aspect: number }) {
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [visible, setVisible] = useState(false);
  const [seen, setSeen] = useState(false);
  const [loaded, setLoaded] = useState<Loaded>(null);
  const [playing, setPlaying] = useState(autoPlay);
  const [drawn, setDrawn] = useState(false);
  const index = useRef(0);

  // Only the newest clip plays by itself: a player that stops being it stops, one that becomes it plays.
  const firstAutoPlay = useRef(autoPlay);
  useEffect(() => {
    if (firstAutoPlay.current === autoPlay) return;
    firstAutoPlay.current = autoPlay;
    setPlaying(autoPlay);
  }, [autoPlay]);

  useEffect(() => {
    if (typeof IntersectionObserver === 'undefined') {
      setVisible(true);
      setSeen(true);
      return;
    }
    const observer = new IntersectionObserver((entries) => {
      const now = entries[entries.length - 1]?.isIntersecting ?? false;
      setVisible(now);
      if (now) setSeen(true);
    });
    if (box.current) observer.observe(box.current);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (!seen) return;
    let alive = true;
    fetchFrames(file).then(
      (frames) => alive && setLoaded({ frames }),
      (e) => alive && setLoaded({ error: messageOf(e) }),
    );
    return () => {
      alive = false;
    };
  }, [seen, file]);

  const frames = loaded && 'frames' in loaded ? loaded.frames : null;

  useEffect(() => {
    if (!frames || drawn) return;
    let alive = true;
    decode(frames, 0).then(
      (bitmap) => {
        if (!alive) return bitmap.close();
        index.current = 0;
        draw(canvas.current, bitmap);
        setDrawn(true);
      },
      (e) => alive && setLoaded({ error: messageOf(e) }),
    );
    return () => {
      alive = false;
    };
  }, [frames, drawn]);

  useEffect(() => {
    if (!frames || !drawn || !playing || !visible || frames.count < 2) return;
    let ended = false;
    void (async () => {
      const frameMs = 1000 / frames.fps;
      let due = performance.now() + frameMs;
      while (!ended) {
        const next = (index.current + 1) % frames.count;
        let bitmap: ImageBitmap | null = null;
        try {
          bitmap = await decode(frames, next);
        } catch {
          bitmap = null;
        }
        if (!ended) {
          const left = due - performance.now();
          if (left > 0) await wait(left);
        }
        if (ended) {
          bitmap?.close();
          return;
        }
        // a frame that does not decode is skipped
        index.current = next;
        if (bitmap) draw(canvas.current, bitmap);
        due += frameMs;
        const now = performance.now();
        if (now > due + 4 * frameMs) due = now + frameMs;
      }
    })();
    return () => {
      ended = true;
    };
  }, [frames, drawn, playing, visible]);

  const toggle = () => setPlaying((p) => !p);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggle();
    }
  };
  return (
    <div
      ref={box}
      className="vd-player"
      style={{ aspectRatio: aspect }}
      role="button"
      tabIndex={0}
      aria-label={playing ? 'Pause' : 'Play'}
      onClick={toggle}
      onKeyDown={onKey}
    >
      <canvas ref={canvas} className="vd-player__canvas" />
      {loaded && 'error' in loaded && <div className="vd-player__error caption">{PLAYER_FAILED_TEXT}</div>}
      {frames && !playing && (
        <span className="vd-player__play">
          <Icon name="resume" size={24} />
        </span>
      )}
    </div>
  );
}
