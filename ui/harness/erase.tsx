// The erase screen in the shell's frame, talking to the real back end. The browser tests serve this
// page on Tarn's own origin themselves: in the application the way in is Settings, which is not built
// yet. Never embedded in Tarn.
import '../src/theme/theme.css';
import '../src/theme/shell.css';
import '../src/frame/frame.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { settingsAll, Setting } from '../src/api/app';
import { SnackbarProvider } from '../src/components/Snackbar';
import { NukeScreen } from '../src/screens/nuke/NukeScreen';
import { parseThemeMode, ThemeProvider } from '../src/frame/theme';
import { SetupHeader } from '../src/frame/TopBar';

// What the shell would do next is left to the test to read.
const mark = (what: string) => document.documentElement.setAttribute('data-harness', what);

const settings = await settingsAll().catch(() => ({}) as Record<string, string>);
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider initialMode={parseThemeMode(settings[Setting.APP_THEME])}>
      <SnackbarProvider>
        <div className="tq-app tq-app--setup">
          <SetupHeader onClose={() => mark('close')} onScrim />
          <div className="tq-app__content">
            <NukeScreen onProceed={() => mark('proceeded')} onReturn={() => mark('returned')} />
          </div>
        </div>
      </SnackbarProvider>
    </ThemeProvider>
  </StrictMode>,
);
