import { useCallback, useEffect, useState } from 'react';
import { appEula, appInfo, appNotices, openPath, openUrl, type AppInfo } from '../../api/app';
import { Button, IconButton } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { useTheme } from '../../frame/theme';
import { isOffered, type UpdateController } from '../../frame/useUpdate';
import { AboutSettingsView } from './AboutSettingsView';
import { DocumentDialog } from './DocumentDialog';
import { GeneralSettingsView } from './GeneralSettingsView';
import { settingsPageById, SETTINGS_PAGES, type SettingsPage, type SettingsPageId } from './pages';
import { RuntimeSettingsView } from './runtime/RuntimeSettingsView';
import './settings.css';

export interface SettingsPopupProps {
  onDismiss: () => void;
  onNavigateToNuke: () => void;
  initialTabId?: string;
  update: UpdateController;
}

type OpenDocument = { title: string; load: () => Promise<string> };

function RailItem({ page, current, onSelect }: { page: SettingsPage; current: boolean; onSelect: (id: SettingsPageId) => void }) {
  return (
    <button
      type="button"
      className={current ? 'tq-rail-item tq-rail-item--current' : 'tq-rail-item'}
      aria-current={current ? 'page' : undefined}
      onClick={() => onSelect(page.id)}
    >
      <Icon name={page.icon} size={16} className="tq-rail-item__icon" />
      <span>{page.label}</span>
    </button>
  );
}

export function SettingsPopup({ onDismiss, onNavigateToNuke, initialTabId, update }: SettingsPopupProps) {
  const [pageId, setPageId] = useState<SettingsPageId>(() => settingsPageById(initialTabId).id);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [openDoc, setOpenDoc] = useState<OpenDocument | null>(null);
  const theme = useTheme();

  useEffect(() => {
    let alive = true;
    appInfo().then(
      (i) => alive && setInfo(i && typeof i === 'object' ? i : null),
      () => alive && setInfo(null),
    );
    return () => {
      alive = false;
    };
  }, []);

  const openLicence = useCallback(() => setOpenDoc({ title: 'Licence', load: appEula }), []);
  const openNotices = useCallback(() => setOpenDoc({ title: 'Third-party notices', load: appNotices }), []);

  const page = settingsPageById(pageId);
  const status = update.status;
  const offerVersion = status?.latestVersionInfo?.version ?? '';
  const [general, runtime, about] = SETTINGS_PAGES;
  const home = typeof info?.home === 'string' && info.home !== '' ? info.home : null;

  return (
    <div
      className="tq-scrim tq-settings-scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onDismiss();
      }}
    >
      <div className="tq-settings" role="dialog" aria-modal="true" aria-label="Settings">
        <nav className="tq-settings__rail">
          <div className="overline tq-settings__rail-title">Settings</div>
          <RailItem page={general} current={pageId === 'general'} onSelect={setPageId} />
          <RailItem page={runtime} current={pageId === 'runtime'} onSelect={setPageId} />
          <div className="tq-settings__spacer" />
          {isOffered(status) && (
            <Button
              variant="soft"
              className="tq-settings__update"
              text={offerVersion ? `Update to ${offerVersion}` : 'Update available'}
              onClick={() => update.setPopupVisible(true)}
            />
          )}
          <RailItem page={about} current={pageId === 'about'} onSelect={setPageId} />
        </nav>
        <div className="tq-settings__page">
          <div className="tq-settings__header">
            <div className="h6 tq-settings__title">{page.label}</div>
            <div className="tq-settings__slot" />
            <IconButton icon="close" iconSize={12} title="Close" onClick={onDismiss} />
          </div>
          <div key={page.id} className="tq-settings__body">
            {page.id === 'general' && (
              <GeneralSettingsView
                currentTheme={theme.mode}
                onThemeChange={theme.setMode}
                onNavigateToNuke={onNavigateToNuke}
                updateChannel={status?.channel ?? 'stable'}
                onUpdateChannelChange={update.chooseUpdateChannel}
                updateCheckError={status?.lastCheckError ?? null}
                updateWaitingNote={status?.waitingNote ?? null}
                onCheckForUpdates={update.checkForUpdates}
              />
            )}
            {page.id === 'runtime' && <RuntimeSettingsView />}
            {page.id === 'about' && (
              <AboutSettingsView
                version={(info?.label || status?.buildLabel) ?? ''}
                home={home}
                onOpenHome={() => home && openPath(home).catch(() => {})}
                onOpenLicence={openLicence}
                onOpenUrl={(url) => void openUrl(url).catch(() => {})}
                onOpenNotices={openNotices}
              />
            )}
          </div>
        </div>
      </div>
      {openDoc && <DocumentDialog title={openDoc.title} load={openDoc.load} onDismiss={() => setOpenDoc(null)} />}
    </div>
  );
}
