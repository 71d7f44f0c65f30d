import { useRef, useState } from 'react';
import { Icon } from './Icon';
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
  const list = options.map(norm);
  const shown = list.find((o) => o.value === value)?.label ?? value;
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
      <DropdownMenu anchor={trigger} open={open} onClose={() => setOpen(false)} role="listbox">
        {list.map((o) => (
          <button
            key={o.value}
            type="button"
            role="option"
            aria-selected={o.value === value}
            className={o.value === value ? 'tq-select-item tq-select-item--selected' : 'tq-select-item'}
            onClick={() => {
              onChange(o.value);
              setOpen(false);
            }}
          >
            {o.label}
          </button>
        ))}
      </DropdownMenu>
    </>
  );
}
