import { useState } from 'react';
import { Setting, settingsSet } from '../../api/app';
import { messageOf } from '../../api/ipc';
import { Button } from '../../components/Button';
import { useSnackbar } from '../../components/Snackbar';
import { Logo } from '../../components/FanMark';
import { WELCOME_FLOW_VERSION } from './version';
import './welcome.css';

export { WELCOME_FLOW_VERSION };

export function WelcomeScreen({ onProceed }: { onProceed: () => void }) {
  const [starting, setStarting] = useState(false);
  const { say } = useSnackbar();
  const start = async () => {
    setStarting(true);
    try {
      await settingsSet(Setting.IS_SETUP_COMPLETED, 'true');
      await settingsSet(Setting.SETUP_VERSION, String(WELCOME_FLOW_VERSION));
    } catch (e) {
      setStarting(false);
      say(`Could not save: ${messageOf(e)}`);
      return;
    }
    onProceed();
  };
  return (
    <div className="tq-welcome">
      <div className="tq-welcome__column">
        <Logo size={56} className="tq-welcome__logo" />
        <h1 className="tq-welcome__title h3">Your GPU, making your videos.</h1>
        <p className="tq-welcome__body body-large">
          Tarn Studio renders short clips from a prompt on this machine, and learns the look of your own clips and photos. Nothing leaves this computer.
        </p>
        <Button text={starting ? 'Starting…' : 'Get started'} disabled={starting} onClick={() => void start()} />
      </div>
    </div>
  );
}
