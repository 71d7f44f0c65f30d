import { useEffect, useState } from 'react';
import { Setting, settingsAll, type SettingsMap } from './api/app';
import { SnackbarProvider } from './components/Snackbar';
import { AppShell } from './frame/AppShell';
import { parseThemeMode, ThemeProvider } from './frame/theme';

export function App() {
  const [settings, setSettings] = useState<SettingsMap | null>(null);
  useEffect(() => {
    let alive = true;
    settingsAll().then(
      (s) => {
        if (alive) setSettings(s ?? {});
      },
      (e) => {
        console.warn('Settings unavailable', e);
        if (alive) setSettings({});
      },
    );
    return () => {
      alive = false;
    };
  }, []);
  if (settings === null) return <div className="tq-app" />;
  return (
    <ThemeProvider initialMode={parseThemeMode(settings[Setting.APP_THEME])}>
      <SnackbarProvider>
        <AppShell settings={settings} />
      </SnackbarProvider>
    </ThemeProvider>
  );
}
