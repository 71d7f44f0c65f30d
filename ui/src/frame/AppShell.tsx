import { useCallback, useEffect, useState } from 'react';
import { quit, Setting, settingsSet, type SettingsMap } from '../api/app';
import { HubScreen } from '../screens/hub/HubScreen';
import { NukeScreen } from '../screens/nuke/NukeScreen';
import { WelcomeScreen } from '../screens/welcome/WelcomeScreen';
import { useBusyKeys } from './busy';
import { requestWindowClose } from './closeRoad';
import { watchDownloadsBusy } from './downloadsBusy';
import { QuitDialog } from './QuitDialog';
import { startScreen, type Screen } from './startScreen';
import { useTheme } from './theme';
import { SetupHeader, TopBar } from './TopBar';
import { applyWindowMode, useCloseRequest } from './window';

import type { SettingsTab } from '../screens/hub/HubScreen';
export type { SettingsTab };

// Downloads begun on any page count when closing, whatever page is open then.
watchDownloadsBusy();

export function AppShell({ settings }: { settings: SettingsMap }) {
  const [screen, setScreen] = useState<Screen>(() => startScreen(settings));
  const [isSidebarCollapsed, setSidebarCollapsed] = useState(false);
  const [showExitDialog, setShowExitDialog] = useState(false);
  const [exitReasons, setExitReasons] = useState<string[]>([]);
  const busy = useBusyKeys();
  const theme = useTheme();

  useEffect(() => {
    if (screen === 'hub') settingsSet(Setting.LAST_ACTIVE_SCREEN, 'hub').catch(() => {});
    if (screen === 'welcome') void applyWindowMode(false, 1200, 800);
    else void applyWindowMode(true, 1280, 720);
  }, [screen]);

  const onClose = useCallback(() => {
    void requestWindowClose().then((ask) => {
      if (!ask) return;
      setExitReasons(ask.reasons);
      setShowExitDialog(true);
    });
  }, []);
  useCloseRequest(onClose);

  const confirmExit = async () => {
    // The update installer's download is cancelled here once the update controller exists.
    await quit().catch(() => {});
    setShowExitDialog(false);
  };

  // Settings opens here on a tab once it exists; its erase action will setScreen('nuke').
  const openSettings = (_tab: SettingsTab) => {};

  const setup = screen !== 'hub';
  return (
    <div className={setup ? 'tq-app tq-app--setup' : 'tq-app'}>
      {screen === 'hub' ? (
        <TopBar
          isSidebarVisible
          isSidebarCollapsed={isSidebarCollapsed}
          onToggleSidebar={() => setSidebarCollapsed((c) => !c)}
          showUpdateBadge={false}
          onUpdateClick={() => {}}
          onClose={onClose}
          isDarkTheme={theme.dark}
          onToggleTheme={theme.toggle}
        />
      ) : (
        <SetupHeader onClose={onClose} onScrim={screen === 'nuke'} />
      )}
      <div className="tq-app__content">
        {screen === 'welcome' && <WelcomeScreen onProceed={() => setScreen('hub')} />}
        {screen === 'hub' && <HubScreen isSidebarCollapsed={isSidebarCollapsed} onSettings={openSettings} />}
        {screen === 'nuke' && <NukeScreen onProceed={() => setScreen('welcome')} onReturn={() => setScreen('hub')} />}
      </div>
      {showExitDialog && <QuitDialog busy={busy} reasons={exitReasons} onDismiss={() => setShowExitDialog(false)} onConfirm={() => void confirmExit()} />}
    </div>
  );
}
