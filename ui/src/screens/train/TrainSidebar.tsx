import { LiveDot } from '../../components/Button';
import { SidebarItem } from '../../components/Sidebar';
import { SidebarRow } from '../hub/SidebarRow';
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
          {runs.map((run) => (
            <SidebarRow key={run.id} active={run.id === shown} onOpen={() => TrainMemory.set(run.id)} title={`${run.name}\n${run.baseName} · ${run.source}`}>
              <span className="tc-session-item__text">
                <span className="tc-session-item__title tc-ellipsis">{run.name}</span>
                <span className="caption text-tertiary tc-ellipsis">{runLine(run)}</span>
              </span>
              {isWorking(run) && (
                <span className="tc-session-item__end">
                  <LiveDot />
                </span>
              )}
            </SidebarRow>
          ))}
        </div>
      )}
    </div>
  );
}
