import type { KeyboardEvent } from 'react';
import { LiveDot } from '../../components/Button';
import { SidebarItem } from '../../components/Sidebar';
import { isWorking, runLine } from './format';
import { TrainMemory, useShownRun, useTrain } from './store';
import './train.css';

/** The Train page's sidebar: New look and the runs, newest first. */
export function TrainSidebar({ isCollapsed }: { isCollapsed: boolean }) {
  const { runs } = useTrain();
  const shown = useShownRun();
  const newLook = <SidebarItem icon="plus" label="New look" isCollapsed={isCollapsed} isActive={shown === null} onClick={() => TrainMemory.set(null)} />;
  if (isCollapsed) return <div className="tc-sidebar__scroll">{newLook}</div>;
  return (
    <div className="tc-sidebar__scroll tr-sidebar">
      <div className="tc-sidebar__heading caption">Train</div>
      {newLook}
      <div className="tc-sidebar__heading caption">Your looks</div>
      {runs.length === 0 ? (
        <div className="tc-sidebar__empty caption">Looks you train appear here.</div>
      ) : (
        <div className="tc-sidebar__list">
          {runs.map((run) => {
            const active = run.id === shown;
            const open = () => TrainMemory.set(run.id);
            const onKeyDown = (e: KeyboardEvent) => {
              if (e.key !== 'Enter' && e.key !== ' ') return;
              e.preventDefault();
              open();
            };
            return (
              <div
                key={run.id}
                className={active ? 'tc-session-item tc-session-item--active' : 'tc-session-item'}
                role="button"
                tabIndex={0}
                aria-current={active ? 'page' : undefined}
                title={`${run.name}\n${run.baseName} · ${run.source}`}
                onClick={open}
                onKeyDown={onKeyDown}
              >
                <span className="tc-session-item__text">
                  <span className="tc-session-item__title tc-ellipsis">{run.name}</span>
                  <span className="caption text-tertiary tc-ellipsis">{runLine(run)}</span>
                </span>
                {isWorking(run) && (
                  <span className="tc-session-item__end">
                    <LiveDot />
                  </span>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
