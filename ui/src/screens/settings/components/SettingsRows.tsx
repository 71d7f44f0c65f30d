import type { ReactNode } from 'react';
import { Dropdown, type DropdownOption } from '../../../components/Dropdown';

export function SettingsView({ children }: { children?: ReactNode }) {
  return <div className="tq-settings-view">{children}</div>;
}

export function SettingsGroup({ title, children, className }: { title?: string; children?: ReactNode; className?: string }) {
  return (
    <section className={className ? `tq-settings-group ${className}` : 'tq-settings-group'}>
      {title && <div className="overline tq-settings-group__title">{title}</div>}
      <div className="tq-settings-group__card">{children}</div>
    </section>
  );
}

export function SettingsRowDivider() {
  return <div className="tq-settings-divider" role="separator" />;
}

export function SettingsItemRow({ title, description, children }: { title: string; description?: ReactNode; children?: ReactNode }) {
  return (
    <div className="tq-settings-row">
      <div className="tq-settings-row__text">
        <div className="tq-settings-row__title">{title}</div>
        {description !== undefined && description !== null && description !== '' && <div className="tq-settings-row__description">{description}</div>}
      </div>
      {children !== undefined && <div className="tq-settings-row__control">{children}</div>}
    </div>
  );
}

export interface SettingsActionProps {
  text: string;
  onClick: () => void;
  primary?: boolean;
  danger?: boolean;
  enabled?: boolean;
}

export function SettingsAction({ text, onClick, primary = false, danger = false, enabled = true }: SettingsActionProps) {
  const cls = ['tq-settings-action', primary && 'tq-settings-action--primary', danger && 'tq-settings-action--danger'].filter(Boolean).join(' ');
  return (
    <button type="button" className={cls} disabled={!enabled} onClick={onClick}>
      {text}
    </button>
  );
}

export interface SettingsDropdownProps {
  title: string;
  description?: string;
  options: DropdownOption[];
  selectedValue: string;
  onOptionSelect: (value: string) => void;
}

export function SettingsDropdown({ title, description, options, selectedValue, onOptionSelect }: SettingsDropdownProps) {
  return (
    <SettingsItemRow title={title} description={description}>
      <Dropdown options={options} value={selectedValue} onChange={onOptionSelect} ariaLabel={title} />
    </SettingsItemRow>
  );
}
