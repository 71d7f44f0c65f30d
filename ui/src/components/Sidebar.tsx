import { Icon } from './Icon';

export interface SidebarItemProps {
  icon: string;
  label: string;
  isCollapsed: boolean;
  isActive?: boolean;
  accent?: boolean;
  onClick?: () => void;
}

export function SidebarItem({ icon, label, isCollapsed, isActive = false, accent = false, onClick }: SidebarItemProps) {
  const cls = ['tq-sidebar-item', isActive && 'tq-sidebar-item--active', accent && 'tq-sidebar-item--accent', isCollapsed && 'tq-sidebar-item--collapsed'].filter(Boolean).join(' ');
  return (
    <button
      type="button"
      className={cls}
      onClick={onClick}
      aria-current={isActive ? 'page' : undefined}
      aria-label={isCollapsed ? label : undefined}
      title={isCollapsed ? label : undefined}
    >
      {accent ? (
        <span className="tq-sidebar-item__disc">
          <Icon name={icon} size={12} />
        </span>
      ) : (
        <Icon name={icon} size={16} />
      )}
      {!isCollapsed && <span className="tq-sidebar-item__label">{label}</span>}
    </button>
  );
}

export interface SidebarIconButtonProps {
  icon: string;
  onClick?: () => void;
  tint?: string;
  enabled?: boolean;
  size?: number;
  iconSize?: number;
  title?: string;
  className?: string;
}

export function SidebarIconButton({ icon, onClick, tint = 'var(--text-secondary)', enabled = true, size = 24, iconSize = 16, title, className }: SidebarIconButtonProps) {
  return (
    <button
      type="button"
      className={className ? `tq-sidebar-icon-button ${className}` : 'tq-sidebar-icon-button'}
      style={{ width: size, height: size, color: tint }}
      disabled={!enabled}
      title={title}
      aria-label={title}
      onClick={onClick}
    >
      <Icon name={icon} size={iconSize} />
    </button>
  );
}
