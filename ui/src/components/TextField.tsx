import type { InputHTMLAttributes, KeyboardEvent, Ref } from 'react';
import { Icon } from './Icon';

type KeyHandler = (e: KeyboardEvent<HTMLInputElement>) => void;

// The caller's handler first; when it prevented the default, nothing more.
function keys(onKeyDown: KeyHandler | undefined, onEnter?: () => void, onEscape?: () => void): KeyHandler {
  return (e) => {
    onKeyDown?.(e);
    if (e.defaultPrevented) return;
    if (e.key === 'Enter' && onEnter) {
      e.preventDefault();
      onEnter();
    } else if (e.key === 'Escape' && onEscape) {
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      onEscape();
    }
  };
}

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'onChange' | 'value'> {
  value: string;
  onChange: (text: string) => void;
  onEnter?: () => void;
  onEscape?: () => void;
  tone?: 'default' | 'danger';
  invalid?: boolean;
  inputRef?: Ref<HTMLInputElement>;
}

export function TextField({ value, onChange, onEnter, onEscape, tone = 'default', invalid = false, className, onKeyDown, inputRef, ...rest }: TextFieldProps) {
  const cls = ['tq-textfield', tone === 'danger' && 'tq-textfield--danger', invalid && 'tq-textfield--invalid', className].filter(Boolean).join(' ');
  return (
    <input
      ref={inputRef}
      className={cls}
      value={value}
      spellCheck={false}
      autoComplete="off"
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={keys(onKeyDown, onEnter, onEscape)}
      aria-invalid={invalid || undefined}
      {...rest}
    />
  );
}

export interface SearchFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'onChange' | 'value' | 'width'> {
  value: string;
  onChange: (text: string) => void;
  onEnter?: () => void;
  onEscape?: () => void;
  width?: number | string;
  inputRef?: Ref<HTMLInputElement>;
}

export function SearchField({ value, onChange, onEnter, onEscape, width, className, onKeyDown, inputRef, ...rest }: SearchFieldProps) {
  return (
    <label className={className ? `tq-searchfield ${className}` : 'tq-searchfield'} style={{ width: width ?? '100%' }}>
      <Icon name="search" size={16} />
      <input
        ref={inputRef}
        className="tq-searchfield__input"
        value={value}
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={keys(onKeyDown, onEnter, onEscape)}
        {...rest}
      />
    </label>
  );
}
