// Development only: one screen in the shell's frame, for looking at it in both themes.
import '../src/theme/theme.css';
import '../src/theme/shell.css';
import '../src/frame/frame.css';
import '../src/components/kit.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installMocks } from '../src/api/mocks';
import { SnackbarProvider } from '../src/components/Snackbar';
import { Button, Dialog, Dropdown, ProgressBar, Spinner, TextField, Toggle, Chip, LiveDot, SearchField } from '../src/components';
import { NukeScreen } from '../src/screens/nuke/NukeScreen';
import { QuitDialog } from '../src/frame/QuitDialog';
import { parseThemeMode, ThemeProvider } from '../src/frame/theme';
import { SetupHeader, TopBar } from '../src/frame/TopBar';

installMocks();
const q = new URLSearchParams(location.search);
const view = q.get('view') ?? 'nuke';
const mode = parseThemeMode(q.get('theme') ?? 'Light');

function Kit() {
  return (
    <div style={{ padding: 24, display: 'flex', flexDirection: 'column', gap: 16, alignItems: 'flex-start' }}>
      <div style={{ display: 'flex', gap: 8 }}>
        {(['primary', 'accent', 'secondary', 'ghost', 'danger', 'soft'] as const).map((v) => (
          <Button key={v} variant={v} text={v} />
        ))}
        <Button variant="danger" text="disabled" disabled />
      </div>
      <div style={{ display: 'flex', gap: 12, alignItems: 'center' }}>
        <Chip text="Chip" /> <Chip text="Accent" accent icon="check" /> <LiveDot /> <Spinner /> <Toggle checked onChange={() => {}} label="On" />
        <Toggle checked={false} onChange={() => {}} label="Off" /> <Dropdown options={['720p', '1080p', '4k']} value="1080p" onChange={() => {}} />
      </div>
      <div style={{ width: 360, display: 'flex', flexDirection: 'column', gap: 8 }}>
        <TextField value="Some text" onChange={() => {}} />
        <SearchField value="" placeholder="Search" onChange={() => {}} />
        <ProgressBar progress={0.6} />
        <ProgressBar progress={null} />
      </div>
    </div>
  );
}

function View() {
  if (view === 'nuke')
    return (
      <div className="tq-app tq-app--setup">
        <SetupHeader onClose={() => {}} onScrim />
        <div className="tq-app__content">
          <NukeScreen onProceed={() => {}} onReturn={() => {}} />
        </div>
      </div>
    );
  return (
    <div className="tq-app">
      <TopBar isSidebarVisible isSidebarCollapsed={false} onToggleSidebar={() => {}} showUpdateBadge onUpdateClick={() => {}} onClose={() => {}} isDarkTheme={mode === 'Dark'} onToggleTheme={() => {}} />
      <div className="tq-app__content">
        <Kit />
        {view === 'quit' && <QuitDialog busy={['downloads']} reasons={['a clip is rendering']} onDismiss={() => {}} onConfirm={() => {}} />}
        {view === 'dialog' && (
          <Dialog title="A dialog" onDismiss={() => {}} actions={<Button text="OK" />}>
            Body text of the dialog.
          </Dialog>
        )}
      </div>
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider initialMode={mode}>
      <SnackbarProvider>
        <View />
      </SnackbarProvider>
    </ThemeProvider>
  </StrictMode>,
);
