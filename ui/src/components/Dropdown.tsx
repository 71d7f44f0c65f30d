import { useEffect, useRef, useState } from 'react';
import { Icon } from './Icon';
import { moveFocus } from './listKeys';
import { DropdownMenu } from './Popover';
import './Dropdown.css';

export type DropdownOption = { value: string; label?: string } | string;

export interface DropdownProps {
  options: DropdownOption[];
  value: string;
  onChange: (value: string) => void;
  minWidth?: number;
  maxWidth?: number;
  disabled?: boolean;
  ariaLabel?: string;
}

const norm = (o: DropdownOption) => (typeof o === 'string' ? { value: o, label: o } : { value: o.value, label: o.label ?? o.value });

export function Dropdown({ options, value, onChange, minWidth = 100, maxWidth = 120, disabled = false, ariaLabel }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const items = useRef<Array<HTMLButtonElement | null>>([]);
  const list = options.map(norm);
  const shown = list.find((o) => o.value === value)?.label ?? value;
  const at = Math.max(0, list.findIndex((o) => o.value === value));

  // The chosen option takes the focus once the menu is placed, so the keys can work the list.
  useEffect(() => {
    if (!open) return;
    const id = requestAnimationFrame(() => items.current[at]?.focus({ preventScroll: true }));
    return () => cancelAnimationFrame(id);
    // only on opening, not when the value changes while open
  }, [open]);

  // A menu worked from the keys hands the focus back to its trigger.
  const close = () => {
    if (items.current.some((el) => el !== null && el === document.activeElement)) trigger.current?.focus({ preventScroll: true });
    setOpen(false);
  };
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className={open ? 'tq-select tq-select--open' : 'tq-select'}
        style={{ minWidth, maxWidth }}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={ariaLabel}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="tq-select__value">{shown}</span>
        <Icon name="arrow-down" size={14} className="tq-select__chevron" />
      </button>
      <DropdownMenu anchor={trigger} open={open} onClose={close} role="listbox">
        {list.map((o, i) => (
          <button
            key={o.value}
            ref={(el) => {
              items.current[i] = el;
            }}
            type="button"
            role="option"
            aria-selected={o.value === value}
            className={o.value === value ? 'tq-select-item tq-select-item--selected' : 'tq-select-item'}
            onKeyDown={(e) => {
              if (moveFocus(e.key, items.current)) e.preventDefault();
            }}
            onClick={() => {
              onChange(o.value);
              close();
            }}
          >
            {o.label}
          </button>
        ))}
      </DropdownMenu>
    </>
  );
}
