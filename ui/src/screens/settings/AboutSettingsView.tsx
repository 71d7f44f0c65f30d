import { SettingsAction, SettingsGroup, SettingsItemRow, SettingsRowDivider, SettingsView } from './components/SettingsRows';
import { MAKER_SOCIAL } from './pages';

export interface AboutSettingsProps {
  version: string;
  home: string | null;
  onOpenHome: () => void;
  onOpenLicence: () => void;
  onOpenUrl: (url: string) => void;
  onOpenNotices: () => void;
}

export function AboutSettingsView({ version, home, onOpenHome, onOpenLicence, onOpenUrl, onOpenNotices }: AboutSettingsProps) {
  return (
    <SettingsView>
      <SettingsGroup>
        <SettingsItemRow title="Version">
          <span className="tq-settings-version">{version}</span>
        </SettingsItemRow>
        {home && (
          <>
            <SettingsRowDivider />
            <SettingsItemRow title="Data folder" description={<span className="tq-selectable">{home}</span>}>
              <SettingsAction text="Open" onClick={onOpenHome} />
            </SettingsItemRow>
          </>
        )}
        <SettingsRowDivider />
        <SettingsItemRow title="Licence">
          <SettingsAction text="View" onClick={onOpenLicence} />
        </SettingsItemRow>
        <SettingsRowDivider />
        <SettingsItemRow title="Third-party notices" description="The open-source engines, libraries, fonts and Java runtime Tarn is built on.">
          <SettingsAction text="View" onClick={onOpenNotices} />
        </SettingsItemRow>
        <SettingsRowDivider />
        <SettingsItemRow title="Follow along" description={MAKER_SOCIAL.account}>
          <SettingsAction text="Open" onClick={() => onOpenUrl(MAKER_SOCIAL.url)} />
        </SettingsItemRow>
      </SettingsGroup>
    </SettingsView>
  );
}
