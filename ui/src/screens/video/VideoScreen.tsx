import { useRef, useState } from 'react';
import { EXAMPLE_PROMPT, RESOLUTIONS, fitText, resolutionSize, type Clip, type DownloadState, type Resolution, type VideoSetup } from '../../api/video';
import { Button, Chip, QuietAction } from '../../components/Button';
import { Dropdown } from '../../components/Dropdown';
import { Icon } from '../../components/Icon';
import { Menu } from '../../components/Menu';
import { ProgressBar } from '../../components/Progress';
import { PromptComposer } from '../hub/ComposerControls';
import { PagePane } from '../hub/PagePane';
import { useSystemEngines } from '../hub/systemEngines';
import { Card, ClipCard } from './ClipCard';
import { clipText, gigabytes } from './format';
import { saveResolution, savedResolution } from './resolution';
import { pickModel, studioActions, useStudio, type Say, type VideoActions } from './store';
import './video.css';

export const ZELL_ID = 'zell-nature-v2';
export const ZELL_NOTE =
  'Zell is an experimental landscape model: native 64×64, one second at 8 fps. Try “coastal scenery” or “forest lake landscape”. Larger exports enlarge this small image; fine detail and realistic motion are still limited. Runs locally with Zell’s own CUDA kernels.';
const EMPTY_ZELL = 'Choose a landscape prompt to make a short scene-anchored clip.';
const EMPTY = 'Describe a scene: what is in it, what happens, and how it looks. A clip takes a minute or two on the GPU; you can queue several.';
const SETUP_TEXT =
  "Clips are made on this computer's GPU. Pick a model: each is a one-time download of the model and its text encoder, with the video engine the first time.";
// With the computer's own programs no engine comes down with a model.
const SYSTEM_SETUP_TEXT = "Clips are made on this computer's GPU. Pick a model: each is a one-time download of the model and its text encoder.";
const NOT_READY_PLACEHOLDER = 'Download the video model to start';
const NO_ENGINE_PLACEHOLDER = "Put stable-diffusion.cpp's sd-cli on this computer to start";
const COMPOSER_MIN = 24;
const COMPOSER_MAX = 160;

/** Studio as the hub shows it: feeds the page from the back end. */
export function VideoScreen({ say }: { say: Say }) {
  const studio = useStudio(say);
  const systemEngines = useSystemEngines();
  return <VideoPage {...studio} actions={studioActions} onPick={pickModel} systemEngines={systemEngines} />;
}

export interface VideoPageProps {
  setup: VideoSetup | null;
  clips: Clip[];
  download: DownloadState;
  actions: VideoActions;
  picked: string | null;
  onPick: (modelId: string) => void;
  /** The engines are this computer's own programs: nothing but models downloads. */
  systemEngines?: boolean;
}

/** Whether the setup's model is on disk, so that only its engine can be missing. */
const modelIn = (setup: VideoSetup) => setup.models.some((m) => m.id === setup.modelId);

/** The Studio page from plain state. */
export function VideoPage({ setup, clips, download, actions, picked, onPick, systemEngines = false }: VideoPageProps) {
  const [text, setText] = useState('');
  const [resolution, setResolution] = useState<Resolution>(() => savedResolution());
  const input = useRef<HTMLTextAreaElement>(null);

  const ready = setup !== null && setup.problem === null;
  const engineMissing = systemEngines && setup !== null && !ready && modelIn(setup);
  const zell = setup?.modelId === ZELL_ID;
  const newestDone = clips.find((c) => c.status === 'DONE')?.id;

  const choose = (value: Resolution) => {
    setResolution(value);
    saveResolution(value);
  };
  const send = () => {
    actions.submit(text, picked, resolution);
    setText('');
  };
  const reuse = (clip: Clip) => {
    if (clip.resolution) choose(clip.resolution);
    if (clip.modelId) onPick(clip.modelId);
    setText(clip.prompt);
    requestAnimationFrame(() => {
      const el = input.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    });
  };

  const lineSetup = setup && !zell ? { ...setup, width: resolutionSize(resolution).width, height: resolutionSize(resolution).height } : setup;

  return (
    <PagePane className="vd-page">
      <div className="vd-topbar">
        {ready && lineSetup && <ModelLine setup={lineSetup} picked={picked} onPick={onPick} />}
        <div className="vd-grow" />
        <QuietAction text="Open folder" icon="folder-open" title={setup?.folder} onClick={actions.openFolder} />
      </div>
      <div className="vd-list">
        <VideoComposer
          inputRef={input}
          text={text}
          onText={setText}
          ready={ready}
          engineMissing={engineMissing}
          zell={zell}
          resolution={resolution}
          onResolution={choose}
          onSend={send}
        />
        {zell && <div className="body2 text-secondary">{ZELL_NOTE}</div>}
        {setup && setup.problem !== null ? (
          <SetupCard setup={setup} download={download} actions={actions} onPick={onPick} systemEngines={systemEngines} />
        ) : (
          setup && clips.length === 0 && <div className="vd-empty body2 text-tertiary">{zell ? EMPTY_ZELL : EMPTY}</div>
        )}
        {clips.map((clip) => (
          <ClipCard
            key={clip.id}
            clip={clip}
            autoPlay={clip.id === newestDone}
            actions={{
              onCancel: () => actions.cancel(clip.id),
              onDelete: () => actions.delete(clip.id),
              onRetry: () => actions.submit(clip.prompt, clip.modelId, clip.resolution ?? '720p'),
              onReuse: () => reuse(clip),
              onOpen: () => actions.open(clip.id),
              onReveal: () => actions.reveal(clip.id),
            }}
          />
        ))}
      </div>
    </PagePane>
  );
}

/** The model in use and its clip size; with two choices or more, a button that opens the model menu. */
export function ModelLine({ setup, picked, onPick }: { setup: VideoSetup; picked: string | null; onPick: (id: string) => void }) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const text = `${setup.modelName} · ${clipText(setup)}`;
  if (setup.choices.length < 2) return <span className="vd-model caption text-tertiary">{text}</span>;
  const inUse = picked ?? setup.modelId;
  const open = () => {
    const r = button.current?.getBoundingClientRect();
    if (r) setAt({ x: r.left, y: r.bottom + 4 });
  };
  return (
    <>
      <button ref={button} type="button" className="vd-model vd-model--choice caption" title="Choose the video model" onClick={open}>
        <span className="vd-model__text">{text}</span>
        <Icon name="arrow-down" size={12} />
      </button>
      {at && (
        <Menu
          x={at.x}
          y={at.y}
          onClose={() => {
            // worked from the keys, the focus goes back to the line
            if (document.activeElement?.closest('.tq-menu')) button.current?.focus({ preventScroll: true });
            setAt(null);
          }}
          items={setup.choices.map((c) => ({
            label: `${c.name} · ${c.installed ? 'Downloaded' : gigabytes(c.bytes)} · ${fitText(c.fits, c.minVramGb)}`,
            icon: c.id === inUse ? 'check' : c.installed ? 'video' : 'download',
            onSelect: () => onPick(c.id),
          }))}
        />
      )}
    </>
  );
}

export interface VideoComposerProps {
  inputRef: React.RefObject<HTMLTextAreaElement | null>;
  text: string;
  onText: (text: string) => void;
  ready: boolean;
  /** Not ready because this computer lacks the engine program while the model is in. */
  engineMissing?: boolean;
  zell: boolean;
  resolution: Resolution;
  onResolution: (value: Resolution) => void;
  onSend: () => void;
}

/** The prompt box: grows with its text, Enter sends, Shift+Enter breaks the line. */
export function VideoComposer({ inputRef, text, onText, ready, engineMissing = false, zell, resolution, onResolution, onSend }: VideoComposerProps) {
  const canSend = ready && text.trim() !== '';

  return (
    <PromptComposer
      inputRef={inputRef}
      text={text}
      onText={onText}
      label="Prompt"
      placeholder={ready ? (zell ? 'coastal scenery' : EXAMPLE_PROMPT) : engineMissing ? NO_ENGINE_PLACEHOLDER : NOT_READY_PLACEHOLDER}
      canSend={canSend}
      onSend={onSend}
      disabled={!ready}
      style={{ minHeight: COMPOSER_MIN, maxHeight: COMPOSER_MAX }}
      tools={
        <>
          <span className="vd-resolution-label caption text-tertiary">Output</span>
          <Dropdown
            options={RESOLUTIONS.map((r) => ({ value: r.value, label: r.label }))}
            value={resolution}
            onChange={(v) => onResolution(v as Resolution)}
            minWidth={90}
            maxWidth={100}
            ariaLabel="Output resolution"
          />
        </>
      }
    />
  );
}

export interface SetupCardProps {
  setup: VideoSetup;
  download: DownloadState;
  actions: VideoActions;
  onPick: (id: string) => void;
  systemEngines?: boolean;
}

/** The one-time download of the chosen model (and the engine), with every catalogue model to choose from. */
export function SetupCard({ setup, download, actions, onPick, systemEngines = false }: SetupCardProps) {
  const running = download.downloading && !download.paused;
  const active = download.downloading || download.paused;
  const percent = Math.round((download.progress ?? 0) * 100);
  const what = modelIn(setup) ? 'the video engine' : setup.modelName;
  // The computer's own engine is never downloaded: with the model in, the problem says what to install.
  const offered = download.offered && !(systemEngines && modelIn(setup));
  const card = setup.gpuGb !== null ? `this computer's has ${Math.round(setup.gpuGb)} GB` : "this computer's card could not be read";
  return (
    <Card className="vd-setup">
      <div className="subtitle2">Set up video</div>
      <div className="body2 text-secondary">{systemEngines ? SYSTEM_SETUP_TEXT : SETUP_TEXT}</div>
      {setup.choices.length > 0 && (
        <div className="vd-choices" role="radiogroup" aria-label="Video model">
          {setup.choices.map((c) => {
            const on = c.id === setup.modelId;
            return (
              <button
                key={c.id}
                type="button"
                role="radio"
                aria-checked={on}
                className={on ? 'vd-choice vd-choice--on' : 'vd-choice'}
                disabled={running && !on}
                onClick={() => onPick(c.id)}
              >
                <span className="vd-choice__head">
                  <span className="vd-choice__name body2">{c.name}</span>
                  <Chip text={fitText(c.fits, c.minVramGb)} accent={c.fits === true} className={c.fits === true ? undefined : 'vd-chip--short'} />
                </span>
                <span className="vd-choice__about caption text-tertiary">
                  {c.installed ? 'Downloaded' : gigabytes(c.bytes)} · {c.description}
                </span>
              </button>
            );
          })}
        </div>
      )}
      {setup.fits === false && (
        <div className="caption text-warning">
          {setup.modelName} needs a {setup.minVramGb} GB graphics card and {card}: it would stop for lack of memory here.
        </div>
      )}
      {active ? (
        <>
          <div className="vd-track">
            <ProgressBar progress={download.progress ?? 0} height={8} />
          </div>
          <div className="vd-setup__status">
            <span className="caption text-secondary">{`${download.paused ? 'Paused at ' : 'Downloading… '}${percent}%`}</span>
            {download.paused ? (
              <QuietAction text="Resume" icon="resume" onClick={actions.resume} />
            ) : (
              <QuietAction text="Pause" icon="pause" onClick={actions.pause} />
            )}
            <QuietAction text="Cancel" icon="close" title="Stop the download and delete what it fetched" onClick={actions.cancelDownload} />
          </div>
        </>
      ) : offered ? (
        <>
          {download.error && <div className="caption text-error">{download.error}</div>}
          <div className="vd-row">
            <Button text={`Download ${what} (${gigabytes(setup.downloadBytes)})`} icon="download" iconPosition="start" onClick={actions.download} />
          </div>
        </>
      ) : (
        <div className="caption text-warning">{setup.problem}</div>
      )}
    </Card>
  );
}
