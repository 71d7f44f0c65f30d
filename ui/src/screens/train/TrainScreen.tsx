import { useEffect } from 'react';
import {
  chooseTrainFolder,
  trainInstallVideo,
  trainInstallVideoCancel,
  trainInstallVideoClear,
  trainSetFolder,
  type TrainState,
} from '../../api/train';
import { Button } from '../../components/Button';
import { ProgressBar } from '../../components/Progress';
import { PagePane } from '../hub/PagePane';
import { useSystemEngines } from '../hub/systemEngines';
import { gigabytes } from './format';
import { LookForm } from './LookForm';
import { RunView } from './RunView';
import { refreshTrainState, revisitTrain, useActions, useShownRun, useTrain } from './store';
import './train.css';

export const UNAVAILABLE_TITLE = 'Training is not available here';

/** The Train page: the shown run, or the header over the unavailable card, the setup card or the form. */
export function TrainScreen() {
  useEffect(() => revisitTrain(), []);
  const { state, runs, error } = useTrain();
  const shown = useShownRun();
  const run = shown === null ? undefined : runs.find((r) => r.id === shown);
  return (
    <PagePane className="tr-page">
      <div className="tr-scroll">
        <div className="tr-column">
          {run ? (
            <RunView key={run.id} run={run} />
          ) : (
            <>
              <header className="tr-head">
                <h1 className="h5">Train Studio</h1>
                <p className="body2 text-secondary">
                  Teach Studio's video model a look from your own clips and photos, on your own graphics card. Nothing leaves this computer. The
                  result is a look you pick in Studio, beside the model's own.
                </p>
              </header>
              {error !== null && state === null && <div className="body2 text-error">{error}</div>}
              {state !== null &&
                (state.unsupported !== null ? (
                  <section className="tr-card">
                    <h2 className="h6">{UNAVAILABLE_TITLE}</h2>
                    <p className="body2 text-secondary">{state.unsupported}</p>
                  </section>
                ) : state.looks.installed ? (
                  <LookForm state={state} runs={runs} />
                ) : (
                  <SetupCard state={state} />
                ))}
            </>
          )}
        </div>
      </div>
    </PagePane>
  );
}

/** The one-time setup of the training tools: its facts, its progress and Stop, or its button. */
export function SetupCard({ state }: { state: TrainState }) {
  const { error, act } = useActions(refreshTrainState);
  const systemEngines = useSystemEngines();
  const looks = state.looks;
  const progress = looks.installing;
  const running = progress !== null && progress.error === null;
  const short = state.freeBytes !== null && state.freeBytes < looks.needsBytes;

  const setUp = act(async () => {
    if (progress?.error) await trainInstallVideoClear();
    await trainInstallVideo();
  });
  const changeFolder = act(async () => {
    const folder = await chooseTrainFolder(state.folder);
    if (folder !== null) await trainSetFolder(folder);
  });

  return (
    <section className="tr-card">
      <h2 className="h6">Set up video training</h2>
      <p className="body2 text-secondary">
        Looks are trained with musubi-tuner, an open-source trainer running on PyTorch, and the clips are described by Qwen2.5-VL 3B, a small
        vision model. Tarn sets up its own copy in one go{systemEngines && ', with the uv of this computer'}: about {gigabytes(looks.setupBytes)} to
        download, once. It does not touch any Python you have.
      </p>
      <div className="tr-facts">
        <div className="tr-fact">
          <span className="caption text-tertiary">Graphics card</span>
          <span className="body2">
            {state.gpuName ?? 'Not known'}
            {state.gpuGb !== null && ` · ${Math.round(state.gpuGb)} GB`}
          </span>
        </div>
        <div className="tr-fact">
          <span className="caption text-tertiary">Kept in</span>
          <span className="body2 tr-fact__path" title={state.folder}>
            {state.folder}
          </span>
          {state.freeBytes !== null && (
            <span className={short ? 'caption text-warning' : 'caption text-secondary'}>
              {gigabytes(state.freeBytes)} free on that disk
              {short && `; the setup and a run need about ${gigabytes(looks.needsBytes)}. Choose a folder on another disk.`}
            </span>
          )}
        </div>
      </div>
      {running ? (
        <>
          <ProgressBar progress={progress.total > 0 ? progress.done / progress.total : null} height={8} />
          <div className="tr-row">
            <span className="body2 tr-grow">
              {progress.step}… {gigabytes(progress.done)} of about {gigabytes(progress.total)}
            </span>
            <Button text="Stop" variant="ghost" icon="stop" iconPosition="start" compact onClick={act(trainInstallVideoCancel)} />
          </div>
          <p className="caption text-secondary">It goes on in the background if you leave this page. The first time takes ten minutes or so.</p>
        </>
      ) : (
        <>
          {progress?.error && <pre className="tr-failure">{progress.error}</pre>}
          <div className="tr-row">
            <Button
              text={progress?.error ? 'Try again' : `Set up video training (${gigabytes(looks.setupBytes)})`}
              variant="accent"
              icon="download"
              iconPosition="start"
              onClick={setUp}
            />
            <Button text="Change folder" variant="ghost" icon="folder-open" iconPosition="start" onClick={changeFolder} />
          </div>
        </>
      )}
      {error !== null && <div className="body2 text-error tr-error">{error}</div>}
    </section>
  );
}
