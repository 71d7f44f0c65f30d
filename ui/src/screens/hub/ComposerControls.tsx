import { useCallback, useEffect, useLayoutEffect, type CSSProperties, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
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

/** A composer's text area grows with its text (its style caps the height) and measures again when its width changes. */
export function useGrowingInput(inputRef: RefObject<HTMLTextAreaElement | null>, text: string): void {
  const grow = useCallback(() => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = '0px';
    el.style.height = `${el.scrollHeight}px`;
  }, [inputRef]);

  useLayoutEffect(grow, [text, grow]);

  // Only a change of width can change how the text wraps.
  useEffect(() => {
    const el = inputRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let width = el.getBoundingClientRect().width;
    const observer = new ResizeObserver(() => {
      const now = el.getBoundingClientRect().width;
      if (now === width) return;
      width = now;
      grow();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [inputRef, grow]);
}

/** Enter sends when sending is possible and never breaks the line; Shift+Enter does. */
export function enterSends(canSend: boolean, onSend: () => void) {
  return (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    // The input method owns Enter while it composes.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    if (canSend) onSend();
  };
}

export interface PromptFieldProps {
  inputRef: RefObject<HTMLTextAreaElement | null>;
  text: string;
  onText: (text: string) => void;
  label: string;
  placeholder: string;
  canSend: boolean;
  onSend: () => void;
  disabled?: boolean;
  style?: CSSProperties;
}

/** A composer's text field: grows with its text, Enter sends, Shift+Enter breaks the line. */
export function PromptField({ inputRef, text, onText, label, placeholder, canSend, onSend, disabled, style }: PromptFieldProps) {
  useGrowingInput(inputRef, text);
  return (
    <div className="vd-composer__field">
      <textarea
        ref={inputRef}
        className="vd-composer__input body1"
        rows={1}
        value={text}
        disabled={disabled}
        placeholder={placeholder}
        aria-label={label}
        onChange={(e) => onText(e.target.value)}
        onKeyDown={enterSends(canSend, onSend)}
        style={style}
      />
    </div>
  );
}

export interface PromptComposerProps extends PromptFieldProps {
  /** The controls on the row under the field, before the send disc. */
  tools: ReactNode;
  /** While a reply is under way the disc stops it. */
  generating?: boolean;
  onStop?: () => void;
}

/** A composer: the prompt field over a row of its page's controls that ends in the send disc. */
export function PromptComposer({ tools, generating = false, onStop = () => {}, ...field }: PromptComposerProps) {
  return (
    <div className="tq-composer">
      <PromptField {...field} />
      <div className="vd-composer__row">
        {tools}
        <span className="vd-grow" />
        <PromptActionIconButton isGenerating={generating} isEnabled={field.canSend} onSend={field.onSend} onCancel={onStop} />
      </div>
    </div>
  );
}
