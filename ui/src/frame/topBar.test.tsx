import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TopBar, ThemeToggle, type TopBarProps } from './TopBar';

const base: TopBarProps = {
  isSidebarVisible: true,
  isSidebarCollapsed: false,
  onToggleSidebar: () => {},
  showUpdateBadge: false,
  onUpdateClick: () => {},
  onClose: () => {},
  isDarkTheme: false,
};

// what the strip holds, left to right, by class or accessible name
function order(): string[] {
  const strip = document.querySelector('.tq-topbar')!;
  return [...strip.children].map((el) => {
    if (el.classList.contains('tq-brand')) return 'brand';
    if (el.classList.contains('tq-topbar__spacer')) return 'spacer';
    if (el.classList.contains('tq-window-controls')) return 'controls';
    if (el.classList.contains('tq-topbar-nav')) return 'nav';
    return el.getAttribute('aria-label') ?? el.textContent ?? '?';
  });
}

describe('TopBar', () => {
  it.each<[string, Partial<TopBarProps>, string[]]>([
    ['the hub strip with everything', { showUpdateBadge: true, onToggleTheme: () => {}, nav: <span>pages</span> }, ['brand', 'Hide sidebar', 'nav', 'spacer', 'Update available', 'Switch to dark mode', 'controls']],
    ['no theme switch unless it can toggle', {}, ['brand', 'Hide sidebar', 'spacer', 'controls']],
    ['no brand or sidebar toggle when the sidebar is not visible', { isSidebarVisible: false, onToggleTheme: () => {} }, ['spacer', 'Switch to dark mode', 'controls']],
    ['collapsed, in the dark', { isSidebarCollapsed: true, isDarkTheme: true, onToggleTheme: () => {} }, ['brand', 'Show sidebar', 'spacer', 'Switch to light mode', 'controls']],
  ])('%s', (_, props, parts) => {
    render(<TopBar {...base} {...props} />);
    expect(order()).toEqual(parts);
    expect(screen.queryByText('Tarn') !== null).toBe(!props.isSidebarCollapsed && props.isSidebarVisible !== false);
  });

  it('the update badge is a primary button that reports its click', () => {
    const onUpdateClick = vi.fn();
    render(<TopBar {...base} showUpdateBadge onUpdateClick={onUpdateClick} />);
    const badge = screen.getByRole('button', { name: 'Update available' });
    expect(badge).toHaveClass('tq-button--primary', 'tq-topbar__update');
    fireEvent.click(badge);
    expect(onUpdateClick).toHaveBeenCalledTimes(1);
  });
});

describe('ThemeToggle', () => {
  afterEach(() => vi.useRealTimers());

  const icons = () => [...document.querySelectorAll('.tq-theme-toggle__icon')].map((el) => el.className.replace('tq-theme-toggle__icon', '').trim() || 'still');

  it('draws still at first, then lets the old icon leave for 300 ms while the new one enters', () => {
    vi.useFakeTimers();
    const { rerender } = render(<ThemeToggle isDark={false} onToggle={() => {}} />);
    expect(icons()).toEqual(['still']);
    rerender(<ThemeToggle isDark onToggle={() => {}} />);
    expect(icons()).toEqual(['tq-theme-toggle__icon--out', 'tq-theme-toggle__icon--in']);
    act(() => vi.advanceTimersByTime(299));
    expect(icons()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(icons()).toEqual(['tq-theme-toggle__icon--in']);
    expect(screen.getByRole('button', { name: 'Switch to light mode' })).toHaveAttribute('title', 'Switch to light mode');
  });
});
