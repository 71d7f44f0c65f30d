// The tools a chat reply can call: each runs one call (a clip, a picture), getting its model first.
import { pictureCancel, pictureMake, pictureSetup, type PictureSetup } from '../../api/chat';
import { messageOf } from '../../api/ipc';
import { onDownloads } from '../../api/runtime';
import {
  clipFinished,
  clipSeconds,
  onVideo,
  videoCancel,
  videoClips,
  videoDownload,
  videoDownloadResume,
  videoDownloadState,
  videoSetup,
  videoSubmit,
  type Clip,
} from '../../api/video';
import { savedResolution } from '../video/resolution';
import { newId, type ToolRun } from './conversation';

export const DOWNLOAD_POLL_MS = 2000;

/** What a tool sees of the turn it runs in: whether it was stopped, and where a stop reaches it. */
export type ToolTurn = { stopped: boolean; cancel: (() => void) | null };

/** Changes the card of the call under way. */
type Update = (fields: Partial<ToolRun>) => void;

const questions = new Map<string, (yes: boolean) => void>();

/** The person's answer to a call's download question; none waiting, nothing happens. */
export function answerQuestion(callId: string, yes: boolean): void {
  questions.get(callId)?.(yes);
}

const STOPPED: Partial<ToolRun> = { status: 'stopped', result: 'The person stopped it before it finished.' };

const finishedText = (what: string) =>
  `Done: ${what} is made and the person already sees it in the chat. Now reply with one short, friendly sentence, such as offering another version. Do not describe it or repeat the prompt.`;

type ToolSetup = Pick<PictureSetup, 'problem' | 'modelId' | 'modelName' | 'downloadBytes' | 'fits' | 'minVramGb'>;
type Outcome = 'ready' | 'declined' | 'stopped';

function waitForDownload(turn: ToolTurn, update: Update, modelId: string, ready: () => Promise<boolean>): Promise<Outcome> {
  return new Promise<Outcome>((resolve, reject) => {
    let over = false;
    let checking = false;
    let unlisten = () => {};
    let timer: ReturnType<typeof setInterval> | undefined;
    const finish = (end: () => void) => {
      if (over) return;
      over = true;
      unlisten();
      clearInterval(timer);
      turn.cancel = null;
      end();
    };
    const check = async () => {
      if (checking || over) return;
      checking = true;
      try {
        const state = await videoDownloadState(modelId);
        if (over) return;
        if (state.progress !== null && state.progress !== undefined) update({ progress: state.progress });
        if (state.downloading || state.paused) return;
        if (await ready()) finish(() => resolve('ready'));
        else if (state.error) finish(() => reject(new Error(state.error ?? '')));
      } catch (e) {
        finish(() => reject(e));
      } finally {
        checking = false;
      }
    };
    turn.cancel = () => finish(() => resolve('stopped'));
    unlisten = onDownloads(() => void check());
    timer = setInterval(() => void check(), DOWNLOAD_POLL_MS);
    void check();
  });
}

async function ensureModel(turn: ToolTurn, run: ToolRun, update: Update, setup: ToolSetup, ready: () => Promise<boolean>): Promise<Outcome> {
  if (setup.problem === null) return 'ready';
  const modelId = setup.modelId;
  if (!modelId) throw new Error(setup.problem);
  const state = await videoDownloadState(modelId);
  if (!state.offered) throw new Error(setup.problem);
  if (!state.downloading) {
    update({
      status: 'asking',
      modelId,
      modelName: setup.modelName,
      downloadBytes: setup.downloadBytes,
      fits: setup.fits,
      minVramGb: setup.minVramGb,
    });
    const yes = await new Promise<boolean>((resolve) => {
      const answer = (value: boolean) => {
        if (questions.get(run.callId) !== answer) return;
        questions.delete(run.callId);
        turn.cancel = null;
        resolve(value);
      };
      questions.set(run.callId, answer);
      turn.cancel = () => answer(false);
    });
    if (turn.stopped) return 'stopped';
    if (!yes) return 'declined';
    if (state.paused) await videoDownloadResume(modelId);
    else await videoDownload(modelId);
  }
  update({ status: 'downloading', modelId, modelName: setup.modelName, progress: state.progress ?? 0 });
  return waitForDownload(turn, update, modelId, ready);
}

function waitForClip(turn: ToolTurn, clipId: string): Promise<Clip | null> {
  return new Promise((resolve) => {
    let over = false;
    let unlisten = () => {};
    const finish = (clip: Clip | null) => {
      if (over) return;
      over = true;
      unlisten();
      turn.cancel = null;
      resolve(clip);
    };
    const look = (clips: Clip[]) => {
      if (over || !Array.isArray(clips)) return;
      const clip = clips.find((c) => c.id === clipId);
      if (!clip) finish(null);
      else if (clipFinished(clip)) finish(clip);
    };
    const read = () => videoClips().then(look, () => {});
    turn.cancel = () => {
      videoCancel(clipId).catch(() => {});
      finish(null);
    };
    unlisten = onVideo(() => void read());
    void read();
  });
}

const declined = (modelName: string, what: string): Partial<ToolRun> => ({
  status: 'declined',
  result: `The person chose not to download ${modelName} now, so no ${what} was made. Reply with one short sentence that says it is fine and they can ask again any time.`,
});

async function makeVideo(turn: ToolTurn, run: ToolRun, update: Update): Promise<Partial<ToolRun>> {
  const setup = await videoSetup(null);
  const outcome = await ensureModel(turn, run, update, setup, async () => (await videoSetup(null)).problem === null);
  if (outcome === 'stopped') return STOPPED;
  if (outcome === 'declined') return declined(setup.modelName, 'video');
  const clip = await videoSubmit(run.prompt, null, savedResolution());
  update({ status: 'working', clipId: clip.id });
  const end = await waitForClip(turn, clip.id);
  if (!end || end.status === 'CANCELLED') return STOPPED;
  if (end.status === 'DONE') {
    // The model is told the length to one decimal: 33 frames at 16 fps are 2.1 seconds.
    return { status: 'done', result: finishedText(`a ${clipSeconds(end).toFixed(1)}-second video`) };
  }
  const reason = end.error || 'The video could not be made.';
  return { status: 'failed', error: reason, result: `The video could not be made: ${reason}` };
}

async function makeImage(turn: ToolTurn, run: ToolRun, update: Update): Promise<Partial<ToolRun>> {
  const setup = await pictureSetup();
  const outcome = await ensureModel(turn, run, update, setup, async () => (await pictureSetup()).problem === null);
  if (outcome === 'stopped') return STOPPED;
  if (outcome === 'declined') return declined(setup.modelName, 'picture');
  update({ status: 'working' });
  const id = newId();
  turn.cancel = () => {
    pictureCancel(id).catch(() => {});
  };
  try {
    const picture = await pictureMake(id, run.prompt);
    return { status: 'done', picture, result: finishedText('the picture') };
  } finally {
    turn.cancel = null;
  }
}

/** Runs one tool call to its end; what it returns goes on the call's card and back to the model. */
export async function runTool(turn: ToolTurn, run: ToolRun, update: Update): Promise<Partial<ToolRun>> {
  try {
    if (run.name === 'make_video') return await makeVideo(turn, run, update);
    if (run.name === 'make_image') return await makeImage(turn, run, update);
    return { status: 'failed', error: `Tarn has no tool called ${run.name}.`, result: `There is no tool called ${run.name}.` };
  } catch (e) {
    if (turn.stopped) return STOPPED;
    const message = messageOf(e);
    return { status: 'failed', error: message, result: `The tool failed: ${message}` };
  }
}
