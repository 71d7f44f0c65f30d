import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

type WindowMod = typeof import('./window');

describe('applyWindowMode', () => {
  let fake: FakeHost;
  let win: WindowMod;
  beforeEach(async () => {
    vi.resetModules();
    fake = installFakeHost();
    win = await import('./window');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(removeFakeHost);

  it('sizes in order, then shows and focuses exactly once', async () => {
    await win.applyWindowMode(false, 1200, 800);
    await win.applyWindowMode(true, 1280, 720);
    expect(fake.windowCalls).toEqual([
      'is_maximized', 'set_resizable true', 'set_size 1200x800', 'set_resizable false', 'center', 'show', 'set_focus',
      'is_maximized', 'set_resizable true', 'set_size 1280x720', 'set_resizable true', 'center',
    ]);
  });

  it('unmaximises a maximised window first', async () => {
    fake.maximized = true;
    await win.applyWindowMode(true, 1280, 720);
    expect(fake.windowCalls.slice(0, 3)).toEqual(['is_maximized', 'unmaximize', 'set_resizable true']);
  });

  it.each(['is_maximized', 'set_size', 'center'])('a failing %s ends the sizing but still shows once, and never fails', async (step) => {
    fake.failWindow.add(step === 'set_size' ? 'set_size 1200x800' : step);
    await expect(win.applyWindowMode(false, 1200, 800)).resolves.toBeUndefined();
    const calls = fake.windowCalls;
    const failedAt = calls.findIndex((c) => c.startsWith(step));
    expect(calls.slice(failedAt + 1)).toEqual(['show', 'set_focus']);
    expect(console.warn).toHaveBeenCalledWith('window call failed', expect.anything());
    await win.applyWindowMode(false, 1200, 800);
    expect(fake.windowCalls.filter((c) => c === 'show')).toHaveLength(1);
  });
});
