import './kit.css';
import type { CSSProperties } from 'react';
import { ICON_SOURCES } from './icons';

const BLACK = /^(black|#000|#000000|#131313)$/i;

/** Readies one drawing: no titles, black painted in the text colour, sized by its box. */
export function prepareIcon(source: string): string {
  const doc = new DOMParser().parseFromString(source, 'image/svg+xml');
  const root = doc.documentElement;
  for (const t of Array.from(root.getElementsByTagName('title'))) t.remove();
  for (const el of [root, ...Array.from(root.querySelectorAll('*'))]) {
    for (const attr of ['stroke', 'fill']) {
      const v = el.getAttribute(attr);
      if (v !== null && BLACK.test(v.trim())) el.setAttribute(attr, 'currentColor');
    }
  }
  root.removeAttribute('width');
  root.removeAttribute('height');
  root.setAttribute('width', '100%');
  root.setAttribute('height', '100%');
  return new XMLSerializer().serializeToString(root);
}

let prepared: Record<string, string> | null = null;
function icons(): Record<string, string> {
  if (!prepared) {
    prepared = {};
    for (const [name, src] of Object.entries(ICON_SOURCES)) prepared[name] = prepareIcon(src);
  }
  return prepared;
}

export interface IconProps {
  name: string;
  size?: number;
  color?: string;
  className?: string;
  title?: string;
}

export function Icon({ name, size = 16, color, className, title }: IconProps) {
  const style: CSSProperties = { width: size, height: size, flex: 'none', color };
  const markup = icons()[name] ?? '';
  return (
    <span
      className={className ? `tq-icon ${className}` : 'tq-icon'}
      style={style}
      aria-hidden={title ? undefined : true}
      role={title ? 'img' : undefined}
      aria-label={title}
      title={title}
      dangerouslySetInnerHTML={{ __html: markup }}
    />
  );
}
