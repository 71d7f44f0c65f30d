import { useCallback, useEffect, useRef, useState } from 'react';
import { messageOf } from '../../api/ipc';
import {
  MAX_LOOK_FILES,
  chooseLookFiles,
  chooseTrainFolder,
  trainLookThumbs,
  trainSetFolder,
  trainStartLook,
  type Run,
  type Thumb,
  type TrainState,
} from '../../api/train';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { Spinner } from '../../components/Progress';
import { TextField } from '../../components/TextField';
import { useFilesDrop } from '../../components/useFilesDrop';
import { PageMemory } from '../hub/pages';
import { VideoPick } from '../video/pick';
import {
  askedPasses,
  estimateText,
  filesText,
  fitText,
  gigabytes,
  lookHint,
  lookMinutes,
  mergeThumbs,
  planAdd,
} from './format';
import { TrainMemory, useLookDraft } from './store';

export const NAME_LIMIT = 60;

function Step({ n, title, children }: { n: number; title: string; children?: React.ReactNode }) {
  return (
    <div className="tr-card__head">
      <span className="tr-step" aria-hidden="true">
        {n}
      </span>
      <div className="tr-card__title">
        <h2 className="subtitle1">{title}</h2>
        {children}
      </div>
    </div>
  );
}

function Tile({ thumb, onRemove }: { thumb: Thumb; onRemove: () => void }) {
  let body;
  if (thumb.problem !== null) {
    body = (
      <div className="tr-thumb__problem caption">
        <Icon name="warning" size={18} />
        <span className="tr-thumb__name">{thumb.name}</span>
      </div>
    );
  } else if (!thumb.video && thumb.url) {
    body = <img src={thumb.url} alt={thumb.name} loading="lazy" />;
  } else {
    body = (
      <div className="tr-thumb__clip caption">
        <Icon name={thumb.video ? 'video' : 'text'} size={18} />
        <span className="tr-thumb__name">{thumb.name}</span>
        {thumb.video && <span>{gigabytes(thumb.bytes)}</span>}
      </div>
    );
  }
  return (
    <div className={thumb.problem !== null ? 'tr-thumb tr-thumb--bad' : 'tr-thumb'} title={thumb.problem ?? thumb.path}>
      {body}
      <button type="button" className="tr-thumb__remove" aria-label={`Remove ${thumb.name}`} title="Remove this one" onClick={onRemove}>
        <Icon name="close" size={12} />
      </button>
    </div>
  );
}

/** The new look's form: what it learns from, its name, its passes and Start. */
export function LookForm({ state, runs }: { state: TrainState; runs: Run[] }) {
  const looks = state.looks;
  const draft = useLookDraft();
  const [thumbs, setThumbs] = useState<Thumb[]>([]);
  const [reading, setReading] = useState(false);
  const [pickError, setPickError] = useState<string | null>(null);
  const [fromRun, setFromRun] = useState<{ id: string; source: string } | null>(() => draft?.fromRun ?? null);
  const [name, setName] = useState(() => draft?.name ?? '');
  const [advanced, setAdvanced] = useState(false);
  const [passes, setPasses] = useState('');
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const thumbsRef = useRef(thumbs);
  thumbsRef.current = thumbs;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const good = thumbs.filter((t) => t.problem === null);
  const clips = good.filter((t) => t.video).length;
  const photos = good.length - clips;
  const bad = thumbs.length - good.length;
  const shownName = name.trim() || 'My look';
  const firstTime = !runs.some((r) => r.kind === 'look' && r.status === 'ready');
  const asked = askedPasses(passes);
  const minutes = lookMinutes(clips, photos, looks.stepSeconds, firstTime, asked);
  const short = state.freeBytes !== null && state.freeBytes < looks.needsBytes;
  const working = state.working === null ? undefined : runs.find((r) => r.id === state.working);
  const why = working
    ? `${working.name} is training now. One model trains at a time.`
    : !looks.baseInstalled
      ? `Get ${looks.baseName} in Studio first: the look is made for it.`
      : fromRun === null && good.length === 0
        ? 'Add a few clips or photos to learn from.'
        : null;
  const hint = lookHint(clips, photos);

  const add = useCallback(async (incoming: string[]) => {
    const { send, pickError: said } = planAdd(thumbsRef.current, incoming);
    setPickError(said);
    if (send.length === 0) return;
    setReading(true);
    try {
      const answered = await trainLookThumbs(send);
      if (!alive.current) return;
      setThumbs((now) => mergeThumbs(now, answered));
      setFromRun(null);
    } catch (e) {
      if (alive.current) setPickError(messageOf(e));
    } finally {
      if (alive.current) setReading(false);
    }
  }, []);

  const { hover } = useFilesDrop(true, (paths) => void add(paths));

  const choose = async () => {
    try {
      const paths = await chooseLookFiles();
      if (paths.length > 0) await add(paths);
    } catch (e) {
      if (alive.current) setPickError(messageOf(e));
    }
  };

  const start = async () => {
    setStarting(true);
    setError(null);
    try {
      const run = await trainStartLook({
        name: shownName,
        files: fromRun === null ? good.map((t) => t.path) : [],
        fromRun: fromRun?.id ?? null,
        epochs: asked,
      });
      TrainMemory.set(run.id);
    } catch (e) {
      if (alive.current) setError(messageOf(e));
    } finally {
      if (alive.current) setStarting(false);
    }
  };

  const getBase = () => {
    VideoPick.set(looks.baseId);
    PageMemory.set('studio');
  };

  return (
    <div className="tr-form">
      <section className="tr-card">
        <Step n={1} title="Clips and photos">
          <p className="body2 text-secondary">
            Footage in the look you want: your own clips, a few seconds or more each, steady and without cuts, and photos for the texture of
            things. Tarn cuts the clips into 2-second pieces and describes each one itself; no captions needed.
          </p>
        </Step>
        {fromRun !== null ? (
          <div className="tr-from body2">
            <Icon name="check" />
            <span className="tr-grow">The pieces and photos of the earlier run ({fromRun.source}), with their descriptions</span>
            <button type="button" className="tr-link body2" onClick={() => setFromRun(null)}>
              Use others
            </button>
          </div>
        ) : (
          <div className={hover ? 'tr-drop tr-drop--hover' : 'tr-drop'}>
            {thumbs.length > 0 && (
              <div className="tr-thumbs">
                {thumbs.map((t) => (
                  <Tile key={t.path} thumb={t} onRemove={() => setThumbs((now) => now.filter((x) => x.path !== t.path))} />
                ))}
              </div>
            )}
            <div className="tr-drop__ask">
              {thumbs.length === 0 ? (
                <Button text="Choose clips and photos" variant="secondary" icon="folder-open" iconPosition="start" disabled={reading} onClick={() => void choose()} />
              ) : (
                <Button
                  text="Add more"
                  variant="secondary"
                  icon="plus"
                  iconPosition="start"
                  compact
                  disabled={reading || thumbs.length >= MAX_LOOK_FILES}
                  onClick={() => void choose()}
                />
              )}
              <span className="caption text-secondary">{hover ? 'Let go to add them' : 'or drop them here'}</span>
              {reading && <Spinner size={16} />}
              {thumbs.length > 0 && (
                <button type="button" className="tr-link tr-drop__clear caption" onClick={() => setThumbs([])}>
                  Remove all
                </button>
              )}
            </div>
          </div>
        )}
        {pickError !== null && <div className="caption text-warning">{pickError}</div>}
        {bad > 0 && (
          <div className="caption text-warning">
            {bad} {bad === 1 ? 'file' : 'files'} cannot be used and will be left out.
          </div>
        )}
        {good.length > 0 && (
          <div className="caption text-secondary tr-counts">
            {filesText(clips, photos)}
            {hint !== null && ` · ${hint}`}
          </div>
        )}
      </section>

      <section className="tr-card">
        <Step n={2} title="Name">
          <p className="body2 text-secondary">
            Studio lists it as {looks.baseName} · {shownName}, beside the model's own look.
          </p>
        </Step>
        <TextField value={name} onChange={setName} placeholder="My look" maxLength={NAME_LIMIT} aria-label="Name" />
        <div className="caption text-tertiary">
          {looks.baseName} · {fitText(looks)}
          {looks.baseInstalled && ' · In Studio'}
        </div>
        {looks.fits === false && (
          <div className="caption text-warning">
            Training needs a {looks.minVramGb} GB graphics card
            {state.gpuGb !== null && `, and yours has ${Math.round(state.gpuGb)} GB`}: it would run out of memory.
          </div>
        )}
        {!looks.baseInstalled && (
          <div className="tr-row">
            <Button
              text={`Get ${looks.baseName} in Studio (${gigabytes(looks.baseBytes)})`}
              variant="secondary"
              icon="download"
              iconPosition="start"
              compact
              onClick={getBase}
            />
          </div>
        )}
        <div>
          <button type="button" className="tr-link tr-advanced body2" aria-expanded={advanced} onClick={() => setAdvanced((v) => !v)}>
            Advanced
            <Icon name="arrow-down" size={12} className={advanced ? 'tr-advanced__chevron tr-advanced__chevron--open' : 'tr-advanced__chevron'} />
          </button>
        </div>
        {advanced && (
          <div className="tr-advanced__body">
            <label className="tr-field">
              <span className="caption text-secondary">Passes</span>
              <input
                className="tr-number"
                type="number"
                min={1}
                max={40}
                step={1}
                placeholder="Auto"
                value={passes}
                onChange={(e) => setPasses(e.target.value)}
              />
            </label>
            <p className="tr-field tr-field--wide caption text-tertiary">
              How many times it goes through every piece and photo. Tarn picks enough for about 600 steps; more learn the look harder, and too many
              make Studio repeat your footage instead of new scenes.
            </p>
          </div>
        )}
        {short && (
          <div className="caption text-warning">
            A look wants about {gigabytes(looks.needsBytes)} free in the training folder the first time; there are {gigabytes(state.freeBytes ?? 0)}.
            Change the folder below to one on a disk with more room.
          </div>
        )}
        <div className="tr-start">
          <Button
            text={starting ? 'Starting…' : 'Start training'}
            variant="accent"
            icon="play"
            iconPosition="start"
            disabled={why !== null || starting}
            onClick={() => void start()}
          />
          <span className="caption text-secondary tr-start__caption">{why ?? estimateText(fromRun !== null, minutes)}</span>
        </div>
        {error !== null && <div className="body2 text-error tr-error">{error}</div>}
      </section>
      <FolderLine state={state} />
    </div>
  );
}

/** Where the training tools and runs are kept, and the way to move them. */
export function FolderLine({ state }: { state: TrainState }) {
  const [error, setError] = useState<string | null>(null);
  const change = async () => {
    setError(null);
    try {
      const folder = await chooseTrainFolder(state.folder);
      if (folder !== null && folder !== state.folder) await trainSetFolder(folder);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const where = state.freeBytes !== null ? `${state.folder} · ${gigabytes(state.freeBytes)} free` : state.folder;
  return (
    <div className="tr-folder caption text-secondary">
      <span>Training folder: </span>
      <span className="tr-folder__path" title={state.folder}>
        {where}
      </span>
      <button type="button" className="tr-link caption" title="Another folder needs the setup again; this one stays until you delete it" onClick={() => void change()}>
        Change
      </button>
      {error !== null && <span className="text-error">{error}</span>}
    </div>
  );
}

