import { lazy, Suspense, useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import { chatPrepare } from '../../api/chat';
import { messageOf } from '../../api/ipc';
import { runtimeInit, runtimeRefreshModels } from '../../api/runtime';
import { updateCheck } from '../../api/update';
import { Spinner } from '../../components/Progress';
import { SidebarItem } from '../../components/Sidebar';
import { useSnackbar } from '../../components/Snackbar';
import { ChatScreen, ChatSidebar } from '../chat/ChatPage';
import { usePage } from './pages';
import { SystemEngines } from './systemEngines';
import './hub.css';

export type SettingsTab = 'general' | 'runtime' | 'about';

// The window starts with Chat alone; Studio and Train come in the first time they are opened.
const VideoScreen = lazy(() => import('../video/VideoScreen').then((m) => ({ default: m.VideoScreen })));
const TrainScreen = lazy(() => import('../train/TrainScreen').then((m) => ({ default: m.TrainScreen })));
const TrainSidebar = lazy(() => import('../train/TrainSidebar').then((m) => ({ default: m.TrainSidebar })));

export const STARTING_TEXT = 'Starting Tarn...';
export const LOADING_MODELS_TEXT = 'Loading installed models...';

/** The hub's start, once per mount: the card over the models' re-read, then the background calls. */
function useHubStart(): string | null {
  const [status, setStatus] = useState<string | null>(STARTING_TEXT);
  useEffect(() => {
    let alive = true;
    setStatus(STARTING_TEXT);
    void (async () => {
      const init = await runtimeInit().catch(() => null);
      if (init) SystemEngines.set(init.systemEngines === true);
      if (!alive) return;
      setStatus(LOADING_MODELS_TEXT);
      await runtimeRefreshModels().catch((e) => console.warn(`Models not refreshed: ${messageOf(e)}`));
      if (!alive) return;
      setStatus(null);
      // The update check goes first so that nothing Chat does at start can hold back a fix.
      updateCheck().catch(() => {});
      chatPrepare().catch((e) => console.warn(`Chat not prepared: ${messageOf(e)}`));
    })();
    return () => {
      alive = false;
    };
  }, []);
  return status;
}

export function StartingCard({ status }: { status: string }) {
  // Presses stop here and keep the focus where it was; nothing under the card hears them.
  const swallow = (e: { preventDefault(): void; stopPropagation(): void }) => {
    e.preventDefault();
    e.stopPropagation();
  };
  return createPortal(
    <div className="tq-starting" onMouseDown={swallow} onPointerDown={swallow} onClick={swallow}>
      <div className="tq-starting__card" role="status">
        <Spinner size={30} stroke={3} />
        <span className="body1">{status}</span>
      </div>
    </div>,
    document.body,
  );
}

export function HubScreen({ isSidebarCollapsed, onSettings }: { isSidebarCollapsed: boolean; onSettings: (tab: SettingsTab) => void }) {
  const status = useHubStart();
  const page = usePage();
  const { say } = useSnackbar();
  return (
    <div className="tq-hub">
      <div className="tc-hub">
        <aside className={isSidebarCollapsed ? 'tc-sidebar tc-sidebar--collapsed' : 'tc-sidebar'}>
          <div className="tc-sidebar__body">
            {page === 'chat' && <ChatSidebar isCollapsed={isSidebarCollapsed} />}
            {page === 'train' && (
              <Suspense fallback={null}>
                <TrainSidebar isCollapsed={isSidebarCollapsed} />
              </Suspense>
            )}
          </div>
          <div className="tc-sidebar__foot">
            <SidebarItem icon="settings" label="Settings" isCollapsed={isSidebarCollapsed} onClick={() => onSettings('general')} />
          </div>
        </aside>
        <main className="tc-hub__page">
          {page === 'chat' && <ChatScreen />}
          {page !== 'chat' && (
            <Suspense fallback={null}>
              {page === 'studio' && <VideoScreen say={say} />}
              {page === 'train' && <TrainScreen />}
            </Suspense>
          )}
        </main>
      </div>
      {status !== null && <StartingCard status={status} />}
    </div>
  );
}
