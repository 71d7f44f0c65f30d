import { useEffect, useRef, useState } from 'react';
import { trainDelete, trainLog, trainOpenFolder, trainRevealModel, trainStop, type Run } from '../../api/train';
import { Button } from '../../components/Button';
import { ProgressBar } from '../../components/Progress';
import { PageMemory } from '../hub/pages';
import { AviPlayer } from '../video/AviPlayer';
import { VideoPick } from '../video/pick';
import { chartLine, drawnLosses, gigabytes, isWorking, plural, progressOf, statusText, twoDecimals } from './format';
import { latest } from '../latest';
import { TrainMemory, trainAgain, useActions } from './store';

export const LOG_POLL_MS = 2000;
export const SAMPLE_ASPECT = 832 / 480;
const CHART_WIDTH = 600;
const CHART_HEIGHT = 160;

/** One run: where it stands, its look and sample, its loss, its settings and its log. */
export function RunView({ run }: { run: Run }) {
  const working = isWorking(run);
  const { error, act } = useActions();
  const useInStudio = () => {
    if (run.modelId === null) return;
    VideoPick.set(run.modelId);
    PageMemory.set('studio');
  };
  const remove = act(async () => {
    await trainDelete(run.id);
    TrainMemory.set(null);
  });

  return (
    <>
      <header className="tr-head">
        <h1 className="h5">{run.name}</h1>
        <p className="body2 text-secondary">
          A look for {run.baseName}, from {run.source}
        </p>
      </header>
      <section className="tr-card">
        <div className="tr-status">
          <span className={`tr-status__dot tr-status__dot--${run.status}`} aria-hidden="true" />
          <span className="body2">{statusText(run)}</span>
        </div>
        {working && <ProgressBar progress={progressOf(run)} height={8} />}
        {run.status === 'ready' && (
          <p className="body2 text-secondary">
            Studio has it now as {run.baseName} · {run.name} ({gigabytes(run.modelBytes)}), beside the model's own. Pick it in Studio's model menu and
            type what you want to see.
          </p>
        )}
        {run.status === 'failed' &&
          run.error !== null &&
          (run.error.includes('\n') ? <pre className="tr-failure">{run.error}</pre> : <p className="body2 text-error">{run.error}</p>)}
        {run.status === 'stopped' && <p className="body2 text-secondary">{run.error ?? 'You stopped it. What it learned so far was not kept.'}</p>}
        <div className="tr-row">
          {working && <Button text="Stop" variant="secondary" icon="stop" iconPosition="start" onClick={act(() => trainStop(run.id))} />}
          {run.status === 'ready' && (
            <>
              <Button text="Use it in Studio" variant="accent" icon="studio" iconPosition="start" disabled={run.modelId === null} onClick={useInStudio} />
              <Button text="Show the look" variant="ghost" icon="folder-open" iconPosition="start" onClick={act(() => trainRevealModel(run.id))} />
            </>
          )}
          {!working && (
            <Button
              text="Train again"
              variant={run.status === 'ready' ? 'ghost' : 'secondary'}
              icon="refresh"
              iconPosition="start"
              onClick={() => trainAgain(run)}
            />
          )}
        </div>
        {error !== null && <div className="body2 text-error tr-error">{error}</div>}
      </section>
      {run.kind === 'look' && run.status === 'ready' && run.look && <Sample sample={run.look.sample} prompt={run.look.samplePrompt} />}
      <LossChart run={run} />
      <section className="tr-card tr-details">
        <div className="caption text-secondary">{settingsLine(run)}</div>
        <Details run={run} working={working} />
        <div className="tr-row">
          <Button text="Show the run's files" variant="ghost" icon="folder-open" iconPosition="start" compact onClick={act(() => trainOpenFolder(run.id))} />
          {!working && <Button text="Delete this run" variant="ghost" icon="trash" iconPosition="start" compact onClick={remove} />}
        </div>
      </section>
    </>
  );
}

function settingsLine(run: Run): string {
  const look = run.look;
  const parts = [look && (look.pieces > 0 || look.photos > 0) ? `${plural(look.pieces, 'piece')} and ${plural(look.photos, 'photo')}` : run.source];
  if (look && look.epochs > 0) parts.push(`${look.epochs} passes`);
  parts.push('learning rate 0.0002', 'rank 32');
  if (run.gpuMem !== null) parts.push(`Graphics memory at most: ${run.gpuMem}`);
  return parts.join(' · ');
}

/** The sample clip Studio made with the look on, or why there is none. */
export function Sample({ sample, prompt }: { sample: string | null; prompt: string | null }) {
  if (sample === null) {
    return (
      <section className="tr-card">
        <h2 className="subtitle1">No sample clip</h2>
        <p className="body2 text-secondary">Studio's video engine could not make one; the log says why. The look is in Studio all the same.</p>
      </section>
    );
  }
  return (
    <section className="tr-card">
      <h2 className="subtitle1">What it makes now</h2>
      <p className="caption text-secondary">Made by Studio with the look on</p>
      <AviPlayer key={sample} file={sample} autoPlay aspect={SAMPLE_ASPECT} />
      {prompt !== null && <p className="caption text-tertiary">{prompt}</p>}
    </section>
  );
}

/** The loss after each reported step, once there are two to draw a line between. */
export function LossChart({ run }: { run: Run }) {
  const losses = drawnLosses(run);
  if (losses.length < 2) return null;
  const { points, min, max } = chartLine(losses, CHART_WIDTH, CHART_HEIGHT, run.totalSteps);
  const first = twoDecimals(losses[0][1]);
  const last = twoDecimals(losses[losses.length - 1][1]);
  return (
    <section className="tr-card">
      <div className="tr-chart__head">
        <h2 className="subtitle1">How far off it is</h2>
        <span className="caption text-secondary">
          Loss {first} → {last} · lower is better
        </span>
      </div>
      <svg className="tr-chart" viewBox="-4 -6 608 172" preserveAspectRatio="none" role="img" aria-label={`Loss from ${first} to ${last}`}>
        <line className="tr-chart__axis" x1={0} y1={CHART_HEIGHT} x2={CHART_WIDTH} y2={CHART_HEIGHT} vectorEffect="non-scaling-stroke" />
        <polyline className="tr-chart__line" points={points} vectorEffect="non-scaling-stroke" />
      </svg>
      <div className="tr-chart__scale caption text-tertiary">
        <span>
          {twoDecimals(min)} – {twoDecimals(max)}
        </span>
        <span>
          step {run.step} of {run.totalSteps > 0 ? run.totalSteps : run.step}
        </span>
      </div>
    </section>
  );
}

/** The run's log behind a link: read when opened and every two seconds while the run works. */
export function Details({ run, working }: { run: Pick<Run, 'id'>; working: boolean }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [reads] = useState(latest);
  const id = run.id;

  const read = useRef<() => void>(() => {});

  // Opening reads at once; answers after closing, or for another run, are dropped.
  useEffect(() => {
    if (!open) return;
    let live = true;
    read.current = () => {
      const n = reads.ask();
      trainLog(id).then(
        (t) => {
          if (!live || !reads.take(n)) return;
          setText(t);
        },
        () => {},
      );
    };
    read.current();
    return () => {
      live = false;
      read.current = () => {};
    };
  }, [open, id]);

  useEffect(() => {
    if (!open || !working) return;
    const timer = setInterval(() => read.current(), LOG_POLL_MS);
    return () => clearInterval(timer);
  }, [open, id, working]);

  return (
    <div className="tr-details">
      <div>
        <button type="button" className="tr-link body2" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
          {open ? 'Hide the log' : 'Show the log'}
        </button>
      </div>
      {open && <pre className="tr-log">{text === '' ? 'Nothing written yet.' : text}</pre>}
    </div>
  );
}
