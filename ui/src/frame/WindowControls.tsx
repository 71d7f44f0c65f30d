import { Icon } from '../components/Icon';
import { minimizeWindow, toggleMaximizeWindow, useIsMaximized } from './window';

export function WindowControls({ onClose }: { onClose: () => void }) {
  const maximized = useIsMaximized();
  return (
    <div className="tq-window-controls">
      <button type="button" className="tq-window-controls__button" aria-label="Minimise" title="Minimise" onClick={() => void minimizeWindow()}>
        <span className="tq-window-controls__min" />
      </button>
      <button
        type="button"
        className="tq-window-controls__button"
        aria-label={maximized ? 'Restore' : 'Maximise'}
        title={maximized ? 'Restore' : 'Maximise'}
        onClick={() => void toggleMaximizeWindow()}
      >
        <span className={maximized ? 'tq-window-controls__restore' : 'tq-window-controls__max'} />
      </button>
      <button type="button" className="tq-window-controls__button tq-window-controls__button--close" aria-label="Close" title="Close" onClick={onClose}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}
