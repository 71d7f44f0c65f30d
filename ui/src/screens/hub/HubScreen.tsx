import type { CSSProperties, ReactNode } from 'react';
import { SidebarItem } from '../../components/Sidebar';
import './hub.css';

export type SettingsTab = 'general' | 'runtime' | 'about';

// The hub's frame: the sidebar and the page sheet. Its start card, page switcher and the
// Chat, Studio and Train pages arrive with the runtime commands.
export function HubScreen({ isSidebarCollapsed, onSettings }: { isSidebarCollapsed: boolean; onSettings: (tab: SettingsTab) => void }) {
  return (
    <div className="tq-hub">
      <div className="tc-hub">
        <aside className={isSidebarCollapsed ? 'tc-sidebar tc-sidebar--collapsed' : 'tc-sidebar'}>
          <div className="tc-sidebar__body" />
          <div className="tc-sidebar__foot">
            <SidebarItem icon="settings" label="Settings" isCollapsed={isSidebarCollapsed} onClick={() => onSettings('general')} />
          </div>
        </aside>
        <main className="tc-hub__page">
          <PagePane />
        </main>
      </div>
    </div>
  );
}

export function PagePane({ children, className, style }: { children?: ReactNode; className?: string; style?: CSSProperties }) {
  return (
    <div className={className ? `tq-page-pane ${className}` : 'tq-page-pane'} style={style}>
      {children}
    </div>
  );
}
