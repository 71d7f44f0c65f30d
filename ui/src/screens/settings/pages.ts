export type SettingsPageId = 'general' | 'runtime' | 'about';

export interface SettingsPage {
  id: SettingsPageId;
  label: string;
  icon: string;
}

/** The rail's pages, in order. */
export const SETTINGS_PAGES: readonly SettingsPage[] = [
  { id: 'general', label: 'General', icon: 'general-settings' },
  { id: 'runtime', label: 'Runtime', icon: 'cpu' },
  { id: 'about', label: 'About', icon: 'help' },
];

/** The page with that id; General for anything else. */
export function settingsPageById(id: string | null | undefined): SettingsPage {
  return SETTINGS_PAGES.find((p) => p.id === id) ?? SETTINGS_PAGES[0];
}

// The maker's social page shown under About › Follow along.
export const MAKER_SOCIAL = { url: 'https://social.tarn.invalid/@tarn', account: '@tarn on social.tarn.invalid' } as const;
