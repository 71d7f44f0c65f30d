import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

type ThemeMod = typeof import('./theme');

function fakeMedia(dark: boolean) {
  const listeners = new Set<() => void>();
  const q = {
    matches: dark,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = (() => q) as never;
  return {
    set(next: boolean) {
      q.matches = next;
      listeners.forEach((l) => l());
    },
  };
}

describe('theme logic', () => {
  it.each([
    ['Light', 'Light'],
    ['Dark', 'Dark'],
    ['Paper', 'Paper'],
    ['System', 'System'],
    ['light', 'System'],
    ['', 'System'],
    [undefined, 'System'],
  ])('parseThemeMode(%s) is %s', async (text, mode) => {
    const { parseThemeMode } = await import('./theme');
    expect(parseThemeMode(text)).toBe(mode);
  });

  it.each([
    ['Light', false, 'light'],
    ['Light', true, 'light'],
    ['Dark', false, 'dark'],
    ['Paper', true, 'paper'],
    ['System', false, 'light'],
    ['System', true, 'dark'],
  ] as const)('effectiveTheme(%s, system dark %s) is %s', async (mode, dark, theme) => {
    const { effectiveTheme } = await import('./theme');
    expect(effectiveTheme(mode, dark)).toBe(theme);
  });
});

describe('ThemeProvider', () => {
  let fake: FakeHost;
  let mod: ThemeMod;
  beforeEach(async () => {
    vi.resetModules();
    fake = installFakeHost();
    fake.answers.set('settings_set', () => null);
    mod = await import('./theme');
  });
  afterEach(removeFakeHost);

  function Probe() {
    const t = mod.useTheme();
    return (
      <>
        <span data-testid="state">{`${t.mode} ${t.dark}`}</span>
        <button onClick={t.toggle}>toggle</button>
        <button onClick={() => t.setMode('Paper')}>paper</button>
      </>
    );
  }

  const root = () => document.documentElement.getAttribute('data-theme');
  const stored = () => fake.calls.filter((c) => c.command === 'settings_set').map((c) => (c.args as { value: string }).value);

  it('Paper, then the switch to Dark, then the switch again returns to Paper', async () => {
    fakeMedia(false);
    render(
      <mod.ThemeProvider initialMode="Light">
        <Probe />
      </mod.ThemeProvider>,
    );
    expect(root()).toBe('light');
    await act(async () => screen.getByText('paper').click());
    expect(root()).toBe('paper');
    await act(async () => screen.getByText('toggle').click());
    expect(root()).toBe('dark');
    await act(async () => screen.getByText('toggle').click());
    expect(root()).toBe('paper');
    expect(stored()).toEqual(['Paper', 'Dark', 'Paper']);
  });

  it.each([
    ['Dark', false, 'Light'],
    ['Paper', false, 'Dark'],
    ['System', false, 'Dark'],
    ['System', true, 'Light'],
  ] as const)('from %s (system dark %s) the switch goes to %s', async (initial, systemDark, next) => {
    fakeMedia(systemDark);
    render(
      <mod.ThemeProvider initialMode={initial}>
        <Probe />
      </mod.ThemeProvider>,
    );
    await act(async () => screen.getByText('toggle').click());
    expect(screen.getByTestId('state').textContent?.split(' ')[0]).toBe(next);
  });

  it('follows the system while the mode is System', async () => {
    const media = fakeMedia(false);
    render(
      <mod.ThemeProvider initialMode="System">
        <Probe />
      </mod.ThemeProvider>,
    );
    expect(root()).toBe('light');
    act(() => media.set(true));
    expect(root()).toBe('dark');
    expect(screen.getByTestId('state').textContent).toBe('System true');
  });

  it('a failed save keeps the theme and warns', async () => {
    fakeMedia(false);
    fake.answers.set('settings_set', () => {
      throw 'Could not write settings.json';
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    render(
      <mod.ThemeProvider initialMode="Light">
        <Probe />
      </mod.ThemeProvider>,
    );
    await act(async () => screen.getByText('toggle').click());
    expect(root()).toBe('dark');
    expect(warn).toHaveBeenCalledWith('Could not save the theme', expect.any(Error));
  });

  it('outside a provider answers Light and does nothing', () => {
    render(<Probe />);
    expect(screen.getByTestId('state').textContent).toBe('Light false');
  });
});
