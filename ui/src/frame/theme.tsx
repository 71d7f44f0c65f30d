import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { Setting, settingsSet } from '../api/app';

export type AppThemeMode = 'Light' | 'Dark' | 'Paper' | 'System';
export type EffectiveTheme = 'light' | 'dark' | 'paper';
export const APP_THEME_MODES: readonly AppThemeMode[] = ['Light', 'Dark', 'Paper', 'System'];

export function parseThemeMode(value: string | null | undefined): AppThemeMode {
  return (APP_THEME_MODES as readonly string[]).includes(value ?? '') ? (value as AppThemeMode) : 'System';
}

export function effectiveTheme(mode: AppThemeMode, systemDark: boolean): EffectiveTheme {
  if (mode === 'Paper') return 'paper';
  if (mode === 'Dark' || (mode === 'System' && systemDark)) return 'dark';
  return 'light';
}

export interface ThemeApi {
  mode: AppThemeMode;
  dark: boolean;
  setMode: (mode: AppThemeMode) => void;
  toggle: () => void;
}

const OUTSIDE: ThemeApi = { mode: 'Light', dark: false, setMode: () => {}, toggle: () => {} };
const ThemeContext = createContext<ThemeApi>(OUTSIDE);

const DARK_QUERY = '(prefers-color-scheme: dark)';
function darkQuery(): MediaQueryList | null {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
}
function subscribeSystem(notify: () => void): () => void {
  const q = darkQuery();
  if (!q) return () => {};
  q.addEventListener('change', notify);
  return () => q.removeEventListener('change', notify);
}
const systemIsDark = () => darkQuery()?.matches ?? false;

export function ThemeProvider({ initialMode, children }: { initialMode: AppThemeMode; children: ReactNode }) {
  const [mode, setModeState] = useState<AppThemeMode>(initialMode);
  const lightReturn = useRef<AppThemeMode>(initialMode === 'Paper' ? 'Paper' : 'Light');
  const systemDark = useSyncExternalStore(subscribeSystem, systemIsDark, () => false);
  const theme = effectiveTheme(mode, systemDark);

  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
  }, [theme]);

  const setMode = useCallback((next: AppThemeMode) => {
    if (next === 'Light' || next === 'Paper') lightReturn.current = next;
    setModeState(next);
    settingsSet(Setting.APP_THEME, next).catch((e) => console.warn('Could not save the theme', e));
  }, []);

  const dark = theme === 'dark';
  const toggle = useCallback(() => {
    setMode(dark ? lightReturn.current : 'Dark');
  }, [dark, setMode]);

  const api = useMemo(() => ({ mode, dark, setMode, toggle }), [mode, dark, setMode, toggle]);
  return <ThemeContext.Provider value={api}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeApi {
  return useContext(ThemeContext);
}
