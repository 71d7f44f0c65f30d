import { useEffect, useRef, useState } from 'react';
import { eraseEverything, quit } from '../../api/app';
import { messageOf } from '../../api/ipc';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { TextField } from '../../components/TextField';
import './nuke.css';

export const NUKE_WORD = 'nuke';

export function NukeScreen({ onProceed, onReturn }: { onProceed: () => void; onReturn: () => void }) {
  const [text, setText] = useState('');
  const [erasing, setErasing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  const canNuke = text === NUKE_WORD && !erasing;
  const back = () => {
    if (!erasing) onReturn();
  };
  const nuke = async () => {
    if (!canNuke) return;
    setErasing(true);
    setError(null);
    try {
      await eraseEverything();
    } catch (e) {
      setError(messageOf(e) || 'Nuke operation failed.');
      setErasing(false);
      return;
    }
    await quit().catch(() => {});
    onProceed();
  };

  return (
    <div className="tq-nuke">
      <div className="tq-nuke__card" role="dialog" aria-labelledby="tq-nuke-title">
        <div className="tq-nuke__header">
          <Icon name="warning" size={20} />
          <span id="tq-nuke-title" className="tq-nuke__title h6">Danger Zone</span>
        </div>
        <div className="tq-nuke__divider" />
        <p className="body2">Nuking the application will permanently erase:</p>
        <div className="tq-nuke__list body2">
          <div>1. Every setting, back to its default</div>
          <div>2. The log</div>
          <div>3. Usage statistics</div>
        </div>
        <p className="caption text-secondary">Your clips, looks and downloaded models stay in Tarn's data folder.</p>
        <p className="tq-nuke__final body2">After this action, no recovery is possible.</p>
        <p className="tq-nuke__ask body2">Are you sure you want to do this? If so, please type in "nuke" (without quotes) in the following text box.</p>
        <TextField
          inputRef={field}
          className="tq-nuke__input"
          tone="danger"
          placeholder="Type 'nuke'"
          value={text}
          disabled={erasing}
          onChange={setText}
          onEnter={() => void nuke()}
          onEscape={back}
        />
        {error && <p className="tq-nuke__error body2">{error}</p>}
        <div className="tq-nuke__actions">
          <Button variant="ghost" text="Cancel" disabled={erasing} onClick={back} />
          <Button variant="danger" text={erasing ? 'Nuking...' : 'Nuke'} disabled={!canNuke} onClick={() => void nuke()} />
        </div>
      </div>
    </div>
  );
}
