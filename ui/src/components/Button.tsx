import type { ButtonHTMLAttributes, CSSProperties, ReactNode } from 'react';
import { Icon } from './Icon';
import { Tooltip } from './Tooltip';

export type ButtonVariant = 'primary' | 'accent' | 'secondary' | 'ghost' | 'danger' | 'soft';

const cx = (...parts: Array<string | false | null | undefined>) => parts.filter(Boolean).join(' ');

// Kit buttons are never form submits.
export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'children' | 'type'> {
  text?: string;
  variant?: ButtonVariant;
  icon?: string;
  iconPosition?: 'start' | 'end';
  compact?: boolean;
  children?: ReactNode;
}

export function Button({ text, variant = 'primary', icon, iconPosition = 'end', compact = false, className, children, ...rest }: ButtonProps) {
  const label = text ?? children;
  const hasLabel = label !== undefined && label !== null && label !== '';
  const glyph = icon ? <Icon name={icon} size={hasLabel ? 16 : 20} /> : null;
  return (
    <button
      className={cx('tq-button', `tq-button--${variant}`, compact && 'tq-button--compact', !hasLabel && 'tq-button--icon-only', className)}
      {...rest}
      type="button"
    >
      {iconPosition === 'start' && glyph}
      {hasLabel && <span className="tq-button__label">{label}</span>}
      {iconPosition === 'end' && glyph}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'children' | 'title' | 'type'> {
  icon: string;
  size?: number;
  iconSize?: number;
  title?: string;
  active?: boolean;
}

export function IconButton({ icon, size = 32, iconSize = 16, title, active = false, className, style, ...rest }: IconButtonProps) {
  return (
    <button
      className={cx('tq-icon-button', active && 'tq-icon-button--active', className)}
      style={{ width: size, height: size, ...style }}
      title={title}
      aria-label={title}
      {...rest}
      type="button"
    >
      <Icon name={icon} size={iconSize} />
    </button>
  );
}

export function ToolbarIcon({ icon, hint, onClick, tint }: { icon: string; hint: string; onClick?: () => void; tint?: string }) {
  return (
    <Tooltip text={hint} placement="bottom" delay={400}>
      <button type="button" className={cx('tq-icon-button', 'tq-toolbar-icon', tint && 'tq-toolbar-icon--tinted')} style={{ width: 28, height: 28, color: tint }} aria-label={hint} onClick={onClick}>
        <Icon name={icon} size={15} />
      </button>
    </Tooltip>
  );
}

export function Chip({ text, accent = false, icon, className }: { text: string; accent?: boolean; icon?: string; className?: string }) {
  return (
    <span className={cx('tq-chip', accent && 'tq-chip--accent', className)}>
      {icon && <Icon name={icon} size={12} />}
      {text}
    </span>
  );
}

export function LiveDot({ color, thinking = false }: { color?: string; thinking?: boolean }) {
  const style: CSSProperties | undefined = color ? { background: color } : undefined;
  return <span className={cx('tq-live-dot', thinking && 'tq-live-dot--thinking')} style={style} aria-hidden="true" />;
}

export function QuietAction({ text, onClick, icon, disabled = false, title }: { text: string; onClick?: () => void; icon?: string; disabled?: boolean; title?: string }) {
  return (
    <button type="button" className="tq-quiet-action" onClick={onClick} disabled={disabled} title={title}>
      {icon && <Icon name={icon} size={14} />}
      {text}
    </button>
  );
}

export function TextLink({ text, onClick }: { text: string; onClick?: () => void }) {
  return (
    <button type="button" className="tq-text-link" onClick={onClick}>
      {text}
    </button>
  );
}
