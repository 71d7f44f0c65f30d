import type { UpdateChannel } from '../../api/update';
import { APP_THEME_MODES, type AppThemeMode } from '../../frame/theme';
import { SettingsAction, SettingsDropdown, SettingsGroup, SettingsItemRow, SettingsRowDivider, SettingsView } from './components/SettingsRows';
import { UsageSetting } from './UsageSetting';

export interface GeneralSettingsProps {
  currentTheme: AppThemeMode;
  onThemeChange: (mode: AppThemeMode) => void;
  onNavigateToNuke: () => void;
  updateChannel?: UpdateChannel;
  onUpdateChannelChange: (channel: UpdateChannel) => void;
  updateCheckError: string | null;
  updateWaitingNote: string | null;
  onCheckForUpdates: () => void;
}

const CHANNEL_TEXT: Record<UpdateChannel, { about: string; schedule: string }> = {
  dev: {
    about: 'Dev: each new build is installed without asking, once nothing is running.',
    schedule: "Checked every minute; every manifest is verified against Tarn's release keys first.",
  },
  stable: {
    about: 'Stable: Tarn asks before it installs a new build.',
    schedule: "Checked every fifteen minutes; every manifest is verified against Tarn's release keys first.",
  },
};

export function GeneralSettingsView({
  currentTheme,
  onThemeChange,
  onNavigateToNuke,
  updateChannel = 'stable',
  onUpdateChannelChange,
  updateCheckError,
  updateWaitingNote,
  onCheckForUpdates,
}: GeneralSettingsProps) {
  const channel = CHANNEL_TEXT[updateChannel] ?? CHANNEL_TEXT.stable;
  return (
    <SettingsView>
      <SettingsGroup>
        <SettingsDropdown title="Theme" options={[...APP_THEME_MODES]} selectedValue={currentTheme} onOptionSelect={(v) => onThemeChange(v as AppThemeMode)} />
      </SettingsGroup>
      <SettingsGroup title="Updates">
        <SettingsDropdown
          title="Channel"
          description={channel.about}
          options={['stable', 'dev']}
          selectedValue={updateChannel}
          onOptionSelect={(v) => onUpdateChannelChange(v === 'dev' ? 'dev' : 'stable')}
        />
        <SettingsRowDivider />
        <SettingsItemRow title="Check now" description={updateCheckError || updateWaitingNote || channel.schedule}>
          <SettingsAction text="Check" onClick={onCheckForUpdates} />
        </SettingsItemRow>
      </SettingsGroup>
      <SettingsGroup title="Privacy">
        <UsageSetting />
      </SettingsGroup>
      <SettingsGroup title="Data">
        <SettingsItemRow title="Erase everything" description="Every setting, the log and the usage counts. Tarn starts over; clips, looks and models stay.">
          <SettingsAction text="Erase…" danger onClick={onNavigateToNuke} />
        </SettingsItemRow>
      </SettingsGroup>
    </SettingsView>
  );
}
