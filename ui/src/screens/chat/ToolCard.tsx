import { useEffect, useState } from 'react';
import { pictureOpen, pictureReveal, pictureSrc } from '../../api/chat';
import { videoOpen, videoReveal, type Clip } from '../../api/video';
import { Button, LiveDot, QuietAction } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { ProgressBar, Spinner } from '../../components/Progress';
import { useClipList } from './clips';
import type { ToolRun } from './conversation';
import { Chats } from './engine';
import { AviPlayer } from '../video/AviPlayer';
import { RenderProgress } from '../video/ClipCard';
import { doneText, gigabytes } from '../video/format';

const ignore = () => {};

/** The working line: a live dot, the text and a spinner. */
export function Starting({ text }: { text: string }) {
  return (
    <div className="ct-tool__working">
      <LiveDot />
      <span className="body2">{text}</span>
      <span className="vd-grow" />
      <Spinner size={14} stroke={2} />
    </div>
  );
}

const aspectOf = (clip: Clip) => (clip.width > 0 && clip.height > 0 ? clip.width / clip.height : 832 / 480);

/** The card's view of Studio's clip. */
export function ClipView({ run }: { run: ToolRun }) {
  const clips = useClipList();
  const clip = clips?.find((c) => c.id === run.clipId);
  if (!clip) return run.status === 'done' ? <div className="body2">The clip was removed in Studio.</div> : <Starting text="Starting the clip" />;
  if (clip.status === 'DONE' && clip.file) {
    const id = clip.id;
    return (
      <>
        <AviPlayer key={clip.file} file={clip.file} aspect={aspectOf(clip)} autoPlay />
        <div className="ct-tool__foot">
          <span className="caption ct-tool__meta">{doneText(clip)}</span>
          <span className="ct-tool__actions">
            <QuietAction text="Open" icon="launch" onClick={() => videoOpen(id).catch(ignore)} />
            <QuietAction text="Show in folder" icon="folder-open" onClick={() => videoReveal(id).catch(ignore)} />
          </span>
        </div>
      </>
    );
  }
  if (clip.status === 'RUNNING') {
    return (
      <div className="ct-tool__running" style={{ aspectRatio: String(aspectOf(clip)) }}>
        <RenderProgress clip={clip} />
      </div>
    );
  }
  if (clip.status === 'QUEUED') return <Starting text="Queued: it starts when the clip before it is done" />;
  return <div className="body2 ct-tool__error">{clip.error || 'Stopped.'}</div>;
}

/** Whole seconds since the clock was first drawn. */
export function PictureWorking() {
  const [since] = useState(() => Date.now());
  const [now, setNow] = useState(since);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <Starting text={`Making the picture · ${Math.max(0, Math.floor((now - since) / 1000))} s`} />;
}

export function PictureView({ run }: { run: ToolRun }) {
  const picture = run.picture;
  if (!picture) return null;
  const id = picture.id;
  return (
    <>
      <button type="button" className="ct-picture" title="Open the picture" onClick={() => pictureOpen(id).catch(ignore)}>
        <img src={pictureSrc(picture.file)} alt={picture.prompt} />
      </button>
      <div className="ct-tool__foot">
        <span className="caption ct-tool__meta">{`${picture.width}×${picture.height} · made in ${Math.round(picture.elapsedMs / 1000)} s`}</span>
        <span className="ct-tool__actions">
          <QuietAction text="Open" icon="launch" onClick={() => pictureOpen(id).catch(ignore)} />
          <QuietAction text="Show in folder" icon="folder-open" onClick={() => pictureReveal(id).catch(ignore)} />
        </span>
      </div>
    </>
  );
}

function Asking({ run, live }: { run: ToolRun; live: boolean }) {
  const what = run.name === 'make_video' ? 'videos' : 'pictures';
  return (
    <>
      <div className="body2">
        {`To make ${what}, Tarn needs `}
        <b>{run.modelName}</b>
        {` on this computer: a one-time ${gigabytes(run.downloadBytes ?? 0)} download. It stays here and works offline.`}
      </div>
      {run.fits === false && (
        <div className="caption ct-tool__warning">{`It needs a ${run.minVramGb} GB graphics card and this computer's is smaller, so it may stop for lack of memory.`}</div>
      )}
      {live && (
        <div className="ct-tool__actions">
          <Button compact variant="primary" icon="download" iconPosition="start" text="Download and make it" onClick={() => Chats.answer(run.callId, true)} />
          <Button compact variant="ghost" text="Not now" onClick={() => Chats.answer(run.callId, false)} />
        </div>
      )}
    </>
  );
}

function Body({ run, live }: { run: ToolRun; live: boolean }) {
  const video = run.name === 'make_video';
  switch (run.status) {
    case 'asking':
      return <Asking run={run} live={live} />;
    case 'downloading':
      return (
        <>
          <div className="body2">{`Downloading ${run.modelName}… ${Math.round((run.progress ?? 0) * 100)}%`}</div>
          <ProgressBar progress={run.progress ?? null} height={6} />
        </>
      );
    case 'working':
      return video ? <ClipView run={run} /> : <PictureWorking />;
    case 'done':
      return video ? <ClipView run={run} /> : <PictureView run={run} />;
    case 'declined':
      return <div className="body2">Not downloaded. Ask again whenever you like.</div>;
    case 'failed':
      return <div className="body2 ct-tool__error">{run.error || 'It could not be made.'}</div>;
    default:
      return <div className="body2">Stopped.</div>;
  }
}

/** One tool run as a card. */
export function ToolCard({ run, live }: { run: ToolRun; live: boolean }) {
  const label = run.name === 'make_video' ? 'Video' : run.name === 'make_image' ? 'Picture' : run.name;
  const video = run.name === 'make_video';
  return (
    <div className="ct-tool" data-status={run.status}>
      <div className="ct-tool__head">
        <span className={video ? 'ct-tool__tile ct-tool__tile--video' : 'ct-tool__tile'}>
          <Icon name={video ? 'video' : 'studio'} size={12} />
        </span>
        <span className="body2 ct-tool__label">{label}</span>
        <span className="caption ct-tool__prompt" title={run.prompt}>
          {run.prompt}
        </span>
      </div>
      <div className="ct-tool__body">
        <Body run={run} live={live} />
      </div>
    </div>
  );
}
