import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { quit, Setting, settingsSet, type SettingsMap } from '../api/app';
import { updateCancel } from '../api/update';
import { usageNoticeDue } from '../api/usage';
import { HubScreen } from '../screens/hub/HubScreen';
import { NukeScreen } from '../screens/nuke/NukeScreen';
import { WelcomeScreen } from '../screens/welcome/WelcomeScreen';
import { useBusyKeys, useBusyReporter } from './busy';
import { requestWindowClose } from './closeRoad';
import { watchDownloadsBusy } from './downloadsBusy';
import { HubNav } from './HubNav';
import { QuitDialog } from './QuitDialog';
import { startScreen, type Screen } from './startScreen';
import { useTheme } from './theme';
import { SetupHeader, TopBar } from './TopBar';
import { UpdateDialog } from './UpdateDialog';
import { UsageNotice } from './UsageNotice';
import { isOffered, useUpdate } from './useUpdate';
import { applyWindowMode, useCloseRequest } from './window';

import type { SettingsTab } from '../screens/hub/HubScreen';
export type { SettingsTab };

// Settings' code comes in the first time it opens.
const SettingsPopup = lazy(() => import('../screens/settings/SettingsPopup').then((m) => ({ default: m.SettingsPopup })));

// Downloads begun on any page count when closing, whatever page is open then.
watchDownloadsBusy();

export function AppShell({ settings }: { settings: SettingsMap }) {
  const [screen, setScreen] = useState<Screen>(() => startScreen(settings));
  const [isSidebarCollapsed, setSidebarCollapsed] = useState(false);
  const [showExitDialog, setShowExitDialog] = useState(false);
  const [exitReasons, setExitReasons] = useState<string[]>([]);
  const [showSettings, setShowSettings] = useState(false);
  const [settingsInitialTab, setSettingsInitialTab] = useState<SettingsTab>('general');
  const [showUsageNotice, setShowUsageNotice] = useState(() => usageNoticeDue(settings));
  const busy = useBusyKeys();
  const theme = useTheme();
  const update = useUpdate();
  const installerDownloading = update.status?.isDownloading === true;
  useBusyReporter('update', installerDownloading);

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
    // The installer's download is stopped before the back end goes.
    if (installerDownloading) await updateCancel().catch(() => {});
    await quit().catch(() => {});
    setShowExitDialog(false);
  };

  const openSettings = useCallback((tab: SettingsTab) => {
    setSettingsInitialTab(tab);
    setShowSettings(true);
  }, []);

  const setup = screen !== 'hub';
  return (
    <div className={setup ? 'tq-app tq-app--setup' : 'tq-app'}>
      {screen === 'hub' ? (
        <TopBar
          isSidebarVisible
          isSidebarCollapsed={isSidebarCollapsed}
          onToggleSidebar={() => setSidebarCollapsed((c) => !c)}
          showUpdateBadge={isOffered(update.status) && !installerDownloading}
          onUpdateClick={() => update.setPopupVisible(true)}
          onClose={onClose}
          isDarkTheme={theme.dark}
          onToggleTheme={theme.toggle}
          nav={<HubNav />}
        />
      ) : (
        <SetupHeader onClose={onClose} onScrim={screen === 'nuke'} />
      )}
      <div className="tq-app__content">
        {screen === 'welcome' && <WelcomeScreen onProceed={() => setScreen('hub')} />}
        {screen === 'hub' && <HubScreen isSidebarCollapsed={isSidebarCollapsed} onSettings={openSettings} />}
        {screen === 'nuke' && <NukeScreen onProceed={() => setScreen('welcome')} onReturn={() => setScreen('hub')} />}
      </div>
      {screen === 'hub' && showUsageNotice && (
        <UsageNotice
          onClose={() => setShowUsageNotice(false)}
          onOpenSettings={() => {
            setShowUsageNotice(false);
            openSettings('general');
          }}
        />
      )}
      {screen === 'hub' && showSettings && (
        <Suspense fallback={null}>
          <SettingsPopup
            initialTabId={settingsInitialTab}
            update={update}
            onDismiss={() => setShowSettings(false)}
            onNavigateToNuke={() => {
              setShowSettings(false);
              setScreen('nuke');
            }}
          />
        </Suspense>
      )}
      {update.popupVisible && update.status && (
        <UpdateDialog
          status={update.status}
          onLater={update.snoozeUpdate}
          onUpdateNow={() => {
            update.startUpdate();
            setShowSettings(false);
          }}
          onCancel={() => {
            update.cancelUpdate();
            update.setPopupVisible(false);
          }}
        />
      )}
      {showExitDialog && <QuitDialog busy={busy} reasons={exitReasons} onDismiss={() => setShowExitDialog(false)} onConfirm={() => void confirmExit()} />}
    </div>
  );
}
