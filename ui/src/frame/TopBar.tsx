import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { DRAG_REGION } from '../api/host';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { FanMark } from '../components/FanMark';
import { WindowControls } from './WindowControls';

export function BrandMark({ showWordmark }: { showWordmark: boolean }) {
  return (
    <div className="tq-brand">
      <FanMark size={24} />
      {showWordmark && <span className="tq-brand__wordmark">Tarn</span>}
    </div>
  );
}

export function SidebarToggle({ collapsed, onClick }: { collapsed: boolean; onClick: () => void }) {
  const label = collapsed ? 'Show sidebar' : 'Hide sidebar';
  return (
    <button
      type="button"
      className={collapsed ? 'tq-topbar-button tq-sidebar-toggle tq-sidebar-toggle--collapsed' : 'tq-topbar-button tq-sidebar-toggle'}
      aria-label={label}
      title={label}
      onClick={onClick}
    >
      <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.75" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
        <rect x="2.5" y="3.5" width="19" height="17" rx="3.5" />
        <line className="tq-sidebar-toggle__edge" x1="9" y1="3.5" x2="9" y2="20.5" />
      </svg>
    </button>
  );
}

export function ThemeToggle({ isDark, onToggle }: { isDark: boolean; onToggle: () => void }) {
  const icon = isDark ? 'sun' : 'moon';
  const [leaving, setLeaving] = useState<string | null>(null);
  const [animate, setAnimate] = useState(false);
  const previous = useRef(icon);
  // before paint, so the new icon never shows a frame without its animation
  useLayoutEffect(() => {
    if (previous.current === icon) return;
    setLeaving(previous.current);
    setAnimate(true);
    previous.current = icon;
    const t = setTimeout(() => setLeaving(null), 300);
    return () => clearTimeout(t);
  }, [icon]);
  const label = isDark ? 'Switch to light mode' : 'Switch to dark mode';
  return (
    <button type="button" className="tq-topbar-button tq-topbar-button--theme" aria-label={label} title={label} onClick={onToggle}>
      {leaving && (
        <span key={`out-${leaving}`} className="tq-theme-toggle__icon tq-theme-toggle__icon--out">
          <Icon name={leaving} size={16} />
        </span>
      )}
      <span key={`in-${icon}`} className={animate ? 'tq-theme-toggle__icon tq-theme-toggle__icon--in' : 'tq-theme-toggle__icon'}>
        <Icon name={icon} size={16} />
      </span>
    </button>
  );
}

export interface TopBarProps {
  isSidebarVisible: boolean;
  isSidebarCollapsed: boolean;
  onToggleSidebar: () => void;
  showUpdateBadge: boolean;
  onUpdateClick: () => void;
  onClose: () => void;
  isDarkTheme: boolean;
  onToggleTheme?: () => void;
  nav?: ReactNode;
}

export function TopBar(props: TopBarProps) {
  return (
    <div className="tq-topbar" {...DRAG_REGION}>
      {props.isSidebarVisible && (
        <>
          <BrandMark showWordmark={!props.isSidebarCollapsed} />
          <SidebarToggle collapsed={props.isSidebarCollapsed} onClick={props.onToggleSidebar} />
        </>
      )}
      {props.nav && <div className="tq-topbar-nav">{props.nav}</div>}
      <div className="tq-topbar__spacer" />
      {props.showUpdateBadge && (
        <Button variant="primary" className="tq-topbar__update" text="Update available" onClick={props.onUpdateClick} />
      )}
      {props.onToggleTheme && <ThemeToggle isDark={props.isDarkTheme} onToggle={props.onToggleTheme} />}
      <WindowControls onClose={props.onClose} />
    </div>
  );
}

export function SetupHeader({ onClose, onScrim = false }: { onClose: () => void; onScrim?: boolean }) {
  return (
    <div className={onScrim ? 'tq-topbar tq-topbar--setup tq-topbar--on-scrim' : 'tq-topbar tq-topbar--setup'} {...DRAG_REGION}>
      <WindowControls onClose={onClose} />
    </div>
  );
}
