import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

describe('requestWindowClose', () => {
  let fake: FakeHost;
  beforeEach(() => {
    vi.resetModules();
    fake = installFakeHost();
    fake.answers.set('app_quit', () => null);
  });
  afterEach(removeFakeHost);

  const quits = () => fake.calls.filter((c) => c.command === 'app_quit').length;

  it('with nothing running and no busy key quits at once', async () => {
    fake.answers.set('app_quit_check', () => []);
    const { requestWindowClose } = await import('./closeRoad');
    await expect(requestWindowClose()).resolves.toBeNull();
    expect(quits()).toBe(1);
  });

  it('asks with the page reasons first, then the back end reasons', async () => {
    fake.answers.set('app_quit_check', () => ['a clip is rendering']);
    const { registerLeaveCheck } = await import('./unsaved');
    registerLeaveCheck('draft', () => ['an unsent draft']);
    registerLeaveCheck('broken', () => {
      throw new Error('no');
    });
    const { requestWindowClose } = await import('./closeRoad');
    await expect(requestWindowClose()).resolves.toEqual({ reasons: ['an unsent draft', 'a clip is rendering'], busy: [] });
    expect(quits()).toBe(0);
  });

  it('a busy key asks even when the back end answers nothing', async () => {
    fake.answers.set('app_quit_check', () => []);
    const { setBusy } = await import('./busy');
    setBusy('downloads', true);
    const { requestWindowClose } = await import('./closeRoad');
    await expect(requestWindowClose()).resolves.toEqual({ reasons: [], busy: ['downloads'] });
    expect(quits()).toBe(0);
  });

  it('a back end that cannot answer is asked about', async () => {
    fake.answers.set('app_quit_check', () => {
      throw 'down';
    });
    const { requestWindowClose, CHECK_FAILED } = await import('./closeRoad');
    await expect(requestWindowClose()).resolves.toEqual({ reasons: [CHECK_FAILED], busy: [] });
    expect(CHECK_FAILED).toBe('Tarn could not check what is still running');
  });

  it('a failing app_quit is ignored', async () => {
    fake.answers.set('app_quit_check', () => []);
    fake.answers.set('app_quit', () => {
      throw 'no';
    });
    const { requestWindowClose } = await import('./closeRoad');
    await expect(requestWindowClose()).resolves.toBeNull();
  });
});

describe('busy keys and leave checks', () => {
  beforeEach(() => vi.resetModules());

  it('tells listeners only of real changes and keeps the snapshot sorted', async () => {
    const { setBusy, busyKeys } = await import('./busy');
    const before = busyKeys();
    setBusy('update', false);
    expect(busyKeys()).toBe(before);
    setBusy('update', true);
    setBusy('downloads', true);
    const snap = busyKeys();
    setBusy('downloads', true);
    expect(busyKeys()).toBe(snap);
    expect(snap).toEqual(['downloads', 'update']);
  });

  it('a replaced check keeps its first place', async () => {
    const { registerLeaveCheck, leaveReasons } = await import('./unsaved');
    registerLeaveCheck('a', () => ['a1']);
    registerLeaveCheck('b', () => ['b1']);
    registerLeaveCheck('a', () => ['a2']);
    expect(leaveReasons()).toEqual(['a2', 'b1']);
  });
});
