import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Run, TrainEvent, TrainState } from '../../api/train';
import { removeFakeHost, type FakeHost } from '../../test/fakeHost';
import { held } from '../../test/held';
import { installTrainHost, runOf, stateOf } from '../../test/train';

let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  fake = installTrainHost();
});
afterEach(() => removeFakeHost());

const count = (command: string) => fake.calls.filter((c) => c.command === command).length;
const emit = (event: TrainEvent) => act(() => fake.emit('tarn:train', event));

async function mount() {
  const store = await import('./store');
  const view = renderHook(() => store.useTrain());
  await waitFor(() => expect(view.result.current.state).not.toBeNull());
  return { store, view, data: () => view.result.current };
}

const A = runOf({ id: 'a', name: 'A' });
const B = runOf({ id: 'b', name: 'B' });

describe('the store', () => {
  it('starts once with the first subscriber and keeps listening after the last one leaves', async () => {
    fake.answers.set('train_runs', () => [A]);
    const { store, view } = await mount();
    await waitFor(() => expect(view.result.current.runs).toEqual([A]));
    const second = renderHook(() => store.useTrain());
    expect(second.result.current.runs).toEqual([A]);
    view.unmount();
    second.unmount();
    expect([count('train_state'), count('train_runs'), fake.listenerCount('tarn:train')]).toEqual([1, 1, 1]);
    emit({ run: B });
    expect(renderHook(() => store.useTrain()).result.current.runs.map((r) => r.id)).toEqual(['b', 'a']);
  });

  it.each<[string, TrainEvent, number, number, string | null, string[]]>([
    ['"state" reads the state again', { kind: 'state' }, 2, 1, 'a', ['a', 'b']],
    ['"runs" reads both again and shows the form', { kind: 'runs' }, 2, 2, null, ['a', 'b']],
    ['"run" of a known id replaces it in place', { run: { ...B, name: 'B2' } }, 1, 1, 'a', ['a', 'b']],
    ['"run" of a new id puts it first', { run: runOf({ id: 'c' }) }, 1, 1, 'a', ['c', 'a', 'b']],
    ['"removed" of the shown run drops it and shows the form', { removed: 'a' }, 1, 1, null, ['b']],
    ['"removed" of another run keeps the shown one', { removed: 'b' }, 1, 1, 'a', ['a']],
    ['"removed" of an unknown id changes nothing', { removed: 'zzz' }, 1, 1, 'a', ['a', 'b']],
  ])('%s', async (_name, event, stateReads, runsReads, shownAfter, ids) => {
    fake.answers.set('train_runs', () => [A, B]);
    const { store, data } = await mount();
    await waitFor(() => expect(data().runs).toHaveLength(2));
    act(() => store.TrainMemory.set('a'));
    emit(event);
    await waitFor(() => expect([count('train_state'), count('train_runs')]).toEqual([stateReads, runsReads]));
    await act(async () => {});
    expect(store.TrainMemory.get()).toBe(shownAfter);
    expect(data().runs.map((r) => r.id)).toEqual(ids);
    if ('run' in event && event.run.id === 'b') expect(data().runs[1].name).toBe('B2');
  });

  it('a failed read keeps the data and sets the error; the next good read clears it', async () => {
    fake.answers.set('train_runs', () => [A]);
    const { data } = await mount();
    await waitFor(() => expect(data().runs).toEqual([A]));
    const before = data().state;
    fake.answers.set('train_state', () => {
      throw 'state unreadable';
    });
    fake.answers.set('train_runs', () => {
      throw 'runs unreadable';
    });
    emit({ kind: 'runs' });
    await waitFor(() => expect(count('train_runs')).toBe(2));
    await act(async () => {});
    expect(data().state).toBe(before);
    expect(data().runs).toEqual([A]);
    expect(data().error).toMatch(/unreadable$/);
    fake.answers.set('train_state', () => stateOf({ folder: '/elsewhere' }));
    emit({ kind: 'state' });
    await waitFor(() => expect(data().state?.folder).toBe('/elsewhere'));
    expect(data().error).toBeNull();
  });
});

describe('answers in no fixed order', () => {
  it('an older state read that still says installing, landing last, does not replace the installed one', async () => {
    const installing = stateOf({}, { installed: false, installing: { step: 'Getting the captioning model', done: 5, total: 9, error: null } });
    const { data } = await mount();
    const older = held<TrainState>();
    const newer = held<TrainState>();
    const answers = [older.promise, newer.promise];
    fake.answers.set('train_state', () => answers.shift());
    emit({ kind: 'state' });
    emit({ kind: 'state' });
    await act(async () => newer.release(stateOf()));
    await act(async () => older.release(installing));
    expect(data().state?.looks.installed).toBe(true);
    expect(data().state?.looks.installing).toBeNull();
  });

  it('an older run list landing last does not replace a newer one', async () => {
    const { data } = await mount();
    const older = held<Run[]>();
    const newer = held<Run[]>();
    const answers = [older.promise, newer.promise];
    fake.answers.set('train_runs', () => answers.shift());
    emit({ kind: 'runs' });
    emit({ kind: 'runs' });
    await act(async () => newer.release([B, A]));
    await act(async () => older.release([A]));
    expect(data().runs.map((r) => r.id)).toEqual(['b', 'a']);
  });

  it('a run list asked for before a run event cannot undo the event', async () => {
    const { data } = await mount();
    const list = held<Run[]>();
    fake.answers.set('train_runs', () => list.promise);
    emit({ kind: 'runs' });
    const moved = { ...A, step: 120 };
    emit({ run: moved });
    emit({ removed: 'b' });
    await act(async () => list.release([A, B]));
    expect(data().runs).toEqual([moved]);
    // a later read stands as answered
    fake.answers.set('train_runs', () => [A, B]);
    emit({ kind: 'runs' });
    await waitFor(() => expect(data().runs).toEqual([A, B]));
  });
});

describe('the memories', () => {
  it('trainAgain leaves a draft for the next form and shows the form; the draft is taken once', async () => {
    const store = await import('./store');
    store.TrainMemory.set('a');
    store.trainAgain(A);
    expect(store.TrainMemory.get()).toBeNull();
    const first = renderHook(() => store.useLookDraft());
    expect(first.result.current).toEqual({ name: 'A', fromRun: { id: 'a', source: '3 clips and 4 photos' } });
    first.unmount();
    expect(renderHook(() => store.useLookDraft()).result.current).toBeNull();
  });
});
