import { Icon } from '../../components/Icon';
import { Tooltip } from '../../components/Tooltip';

export interface PromptActionProps {
  isGenerating: boolean;
  isEnabled: boolean;
  onSend: () => void;
  onCancel: () => void;
}

/** A composer's send disc, or its stop disc while a reply or clip is under way. */
export function PromptActionIconButton({ isGenerating, isEnabled, onSend, onCancel }: PromptActionProps) {
  const label = isGenerating ? 'Stop' : 'Send';
  return (
    <Tooltip text={label}>
      <button
        type="button"
        className="tq-prompt-action"
        aria-label={label}
        disabled={!isGenerating && !isEnabled}
        onClick={isGenerating ? onCancel : onSend}
      >
        {isGenerating ? <span className="tq-prompt-action__stop" /> : <Icon name="arrow-up-line" size={16} />}
      </button>
    </Tooltip>
  );
}
