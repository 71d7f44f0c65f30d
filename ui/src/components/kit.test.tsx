import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost } from '../test/fakeHost';
import { Button } from './Button';
import { Dialog } from './Dialog';
import { Dropdown } from './Dropdown';
import { Icon, prepareIcon } from './Icon';
import { Menu } from './Menu';
import { placeMenu, placePopover, placeTooltip, type Rect } from './place';
import { ProgressBar, Spinner } from './Progress';
import { useFilesDrop } from './useFilesDrop';
import { Button as KitButton, IconButton } from './Button';
import { SnackbarProvider, useSnackbar } from './Snackbar';
import { SearchField, TextField } from './TextField';
import { Toggle } from './Toggle';
import { Tooltip } from './Tooltip';

const esc = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });

function Field({ onEscape }: { onEscape?: () => void }) {
  const [v, setV] = useState('');
  return <TextField aria-label="field" value={v} onChange={setV} onEscape={onEscape} autoFocus />;
}

function OpenDropdown() {
  return <Dropdown ariaLabel="pick" options={['a', 'b']} value="a" onChange={() => {}} />;
}

describe('Escape order', () => {
  const cases: Array<{ name: string; inside: (spy: () => void) => ReactNode; open?: () => void; dismissed: boolean; own?: string }> = [
    { name: 'a dialog alone is dismissed', inside: () => null, dismissed: true },
    { name: 'an open dropdown inside a dialog closes only the menu', inside: () => <OpenDropdown />, open: () => fireEvent.click(screen.getByLabelText('pick')), dismissed: false, own: 'menu closed' },
    { name: 'a text field with onEscape inside a dialog calls it and keeps the dialog', inside: (spy) => <Field onEscape={spy} />, dismissed: false, own: 'field escaped' },
    { name: 'a text field without onEscape lets the dialog go', inside: () => <Field />, dismissed: true },
    { name: 'a menu inside a dialog closes only the menu', inside: (spy) => <Menu x={10} y={10} items={[{ label: 'One', onSelect: () => {} }]} onClose={spy} />, dismissed: false, own: 'menu closed' },
  ];

  it.each(cases)('$name', ({ inside, open, dismissed, own }) => {
    const onDismiss = vi.fn();
    const ownSpy = vi.fn();
    render(
      <Dialog title="T" onDismiss={onDismiss}>
        {inside(ownSpy)}
      </Dialog>,
    );
    open?.();
    esc();
    expect(onDismiss).toHaveBeenCalledTimes(dismissed ? 1 : 0);
    if (own === 'field escaped' || (own === 'menu closed' && !open)) expect(ownSpy).toHaveBeenCalledTimes(1);
    if (own === 'menu closed' && open) expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('a dialog without onDismiss stays on Escape and on a press on its scrim', () => {
    render(<Dialog title="Stay">body</Dialog>);
    esc();
    fireEvent.mouseDown(document.querySelector('.tq-scrim')!);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('a press on the scrim dismisses, a press on the card does not', () => {
    const onDismiss = vi.fn();
    render(<Dialog title="T" onDismiss={onDismiss} />);
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onDismiss).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.tq-scrim')!);
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it('only the top dialog hears Escape', () => {
    const lower = vi.fn();
    const upper = vi.fn();
    render(
      <>
        <Dialog title="Lower" onDismiss={lower} />
        <Dialog title="Upper" onDismiss={upper} />
      </>,
    );
    esc();
    expect(upper).toHaveBeenCalledTimes(1);
    expect(lower).not.toHaveBeenCalled();
  });
});

describe('text field keys', () => {
  const cases = [
    { key: 'Enter', prevented: false, enter: 1, escape: 0 },
    { key: 'Escape', prevented: false, enter: 0, escape: 1 },
    { key: 'Enter', prevented: true, enter: 0, escape: 0 },
    { key: 'Escape', prevented: true, enter: 0, escape: 0 },
    { key: 'a', prevented: false, enter: 0, escape: 0 },
  ];
  it.each(cases)('$key with the caller preventing: $prevented', ({ key, prevented, enter, escape }) => {
    for (const Comp of [TextField, SearchField]) {
      const onEnter = vi.fn();
      const onEscape = vi.fn();
      const { unmount } = render(
        <Comp aria-label="f" value="" onChange={() => {}} onEnter={onEnter} onEscape={onEscape} onKeyDown={(e) => prevented && e.preventDefault()} />,
      );
      fireEvent.keyDown(screen.getByLabelText('f'), { key });
      expect(onEnter).toHaveBeenCalledTimes(enter);
      expect(onEscape).toHaveBeenCalledTimes(escape);
      unmount();
    }
  });

  it('every change hands over the whole text', () => {
    const onChange = vi.fn();
    render(<TextField aria-label="f" value="ab" onChange={onChange} />);
    fireEvent.change(screen.getByLabelText('f'), { target: { value: 'abc' } });
    expect(onChange).toHaveBeenCalledWith('abc');
  });
});

describe('dropdown', () => {
  it('a second press on the trigger closes its menu; choosing calls onChange and closes', () => {
    const onChange = vi.fn();
    render(<Dropdown ariaLabel="pick" options={[{ value: 'x', label: 'Ex' }, 'y']} value="x" onChange={onChange} />);
    const trigger = screen.getByLabelText('pick');
    expect(trigger).toHaveTextContent('Ex');
    fireEvent.mouseDown(trigger);
    fireEvent.click(trigger);
    expect(trigger).toHaveAttribute('aria-expanded', 'true');
    expect(screen.getByRole('option', { name: 'Ex' })).toHaveAttribute('aria-selected', 'true');
    fireEvent.mouseDown(trigger);
    fireEvent.click(trigger);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole('option', { name: 'y' }));
    expect(onChange).toHaveBeenCalledWith('y');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('a press outside closes it', () => {
    render(<Dropdown ariaLabel="pick" options={['a']} value="a" onChange={() => {}} />);
    fireEvent.click(screen.getByLabelText('pick'));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('works from the keys: the chosen option takes the focus, the arrows move it, Escape gives it back to the trigger', async () => {
    const onChange = vi.fn();
    render(<Dropdown ariaLabel="pick" options={['a', 'b', 'c']} value="b" onChange={onChange} />);
    const trigger = screen.getByLabelText('pick');
    trigger.focus();
    fireEvent.click(trigger);
    await waitFor(() => expect(screen.getByRole('option', { name: 'b' })).toHaveFocus());
    for (const [key, focused] of [['ArrowDown', 'c'], ['ArrowDown', 'a'], ['ArrowUp', 'c'], ['Home', 'a'], ['End', 'c']]) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(screen.getByRole('option', { name: focused })).toHaveFocus();
    }
    esc();
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger).toHaveFocus();
    fireEvent.click(trigger);
    await waitFor(() => expect(screen.getByRole('option', { name: 'b' })).toHaveFocus());
    fireEvent.click(screen.getByRole('option', { name: 'a' }));
    expect(onChange).toHaveBeenCalledWith('a');
    expect(trigger).toHaveFocus();
  });

  it('shows the value itself when no option has it', () => {
    render(<Dropdown ariaLabel="pick" options={['a']} value="zz" onChange={() => {}} />);
    expect(screen.getByLabelText('pick')).toHaveTextContent('zz');
  });
});

describe('menu', () => {
  it('choosing an item closes first, then selects; disabled items do nothing', () => {
    const order: string[] = [];
    const onClose = () => order.push('close');
    render(
      <Menu
        x={0}
        y={0}
        onClose={onClose}
        items={[{ label: 'Go', onSelect: () => order.push('select') }, 'divider', { label: 'Off', disabled: true, onSelect: () => order.push('off') }]}
      />,
    );
    fireEvent.click(screen.getByRole('menuitem', { name: 'Off' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Go' }));
    expect(order).toEqual(['close', 'select']);
  });

  it('works from the keys: the first row takes the focus and the arrows pass over disabled rows', async () => {
    render(
      <Menu
        x={0}
        y={0}
        onClose={() => {}}
        items={[{ label: 'One', onSelect: () => {} }, 'divider', { label: 'Off', disabled: true, onSelect: () => {} }, { label: 'Two', onSelect: () => {} }]}
      />,
    );
    await waitFor(() => expect(screen.getByRole('menuitem', { name: 'One' })).toHaveFocus());
    for (const [key, focused] of [['ArrowDown', 'Two'], ['ArrowDown', 'One'], ['ArrowUp', 'Two'], ['Home', 'One']]) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(screen.getByRole('menuitem', { name: focused })).toHaveFocus();
    }
  });

  it('a press outside closes it, a press inside does not', () => {
    const onClose = vi.fn();
    render(<Menu x={0} y={0} onClose={onClose} items={[{ label: 'Go', onSelect: () => {} }]} />);
    fireEvent.mouseDown(screen.getByRole('menuitem'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.body);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

const rect = (left: number, top: number, width: number, height: number): Rect => ({ left, top, width, height, right: left + width, bottom: top + height });

describe('placement', () => {
  it.each([
    { name: 'below by default', r: rect(100, 100, 80, 30), p: 'bottom-start', want: { left: 100, top: 134 } },
    { name: 'end-aligned', r: rect(100, 100, 80, 30), p: 'bottom-end', want: { left: 80, top: 134 } },
    { name: 'near the bottom it opens above when there is room', r: rect(100, 700, 80, 30), p: 'bottom-start', want: { left: 100, top: 596 } },
    { name: 'a top placement with no room above flips below', r: rect(100, 20, 80, 30), p: 'top-start', want: { left: 100, top: 54 } },
    { name: 'a top placement above', r: rect(100, 400, 80, 30), p: 'top-end', want: { left: 80, top: 296 } },
    { name: 'clamped into the right edge', r: rect(1150, 100, 40, 30), p: 'bottom-start', want: { left: 1092, top: 134 } },
  ] as const)('pop-over $name', ({ r, p, want }) => {
    expect(placePopover(r, 100, 100, p, 4, 1200, 800)).toEqual(want);
  });

  it('a pop-over in a window too small for it sits 8 from the top and left', () => {
    expect(placePopover(rect(10, 10, 20, 20), 500, 500, 'bottom-start', 4, 300, 300)).toEqual({ left: 8, top: 8 });
  });

  it.each([
    [1190, 100, 1, { left: 980, top: 100 }],
    [100, 790, 3, { left: 100, top: 682 }],
    [50, 60, 2, { left: 50, top: 60 }],
  ])('a menu opened at %s, %s with %s rows stands at %o', (x, y, rows, want) => {
    expect(placeMenu(x, y, rows, 1200, 800)).toEqual(want);
  });

  it.each([
    ['top', rect(100, 100, 40, 20), { left: 70, top: 64 }],
    ['top', rect(100, 10, 40, 20), { left: 70, top: 34 }],
    ['bottom', rect(100, 100, 40, 20), { left: 70, top: 124 }],
    ['top', rect(0, 100, 10, 20), { left: 4, top: 64 }],
  ] as const)('a tooltip placed %s of %o goes to %o', (p, r, want) => {
    expect(placeTooltip(r, 100, 30, p, 1200, 800)).toEqual(want);
  });
});

describe('tooltip', () => {
  afterEach(() => vi.useRealTimers());

  it('shows after its delay and hides on leave or a press', () => {
    vi.useFakeTimers();
    render(
      <Tooltip text="Hint" delay={400}>
        <button>b</button>
      </Tooltip>,
    );
    const anchor = document.querySelector('.tq-tooltip-anchor')!;
    fireEvent.pointerEnter(anchor);
    act(() => vi.advanceTimersByTime(399));
    expect(screen.queryByRole('tooltip')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole('tooltip')).toHaveTextContent('Hint');
    fireEvent.mouseDown(anchor);
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.pointerEnter(anchor);
    fireEvent.pointerLeave(anchor);
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});

describe('snackbar', () => {
  afterEach(() => vi.useRealTimers());

  function Sayer() {
    const { say } = useSnackbar();
    return (
      <>
        <button onClick={() => say('first')}>one</button>
        <button onClick={() => say('second')}>two</button>
        <button onClick={() => say('long one', true)}>long</button>
      </>
    );
  }

  it('two messages 3 s apart leave the second on screen for its full 4000 ms', () => {
    vi.useFakeTimers();
    render(
      <SnackbarProvider>
        <Sayer />
      </SnackbarProvider>,
    );
    fireEvent.click(screen.getByText('one'));
    act(() => vi.advanceTimersByTime(3000));
    fireEvent.click(screen.getByText('two'));
    act(() => vi.advanceTimersByTime(3999));
    expect(screen.getByRole('status')).toHaveTextContent('second');
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a long message stays 10000 ms; a click hides it at once', () => {
    vi.useFakeTimers();
    render(
      <SnackbarProvider>
        <Sayer />
      </SnackbarProvider>,
    );
    fireEvent.click(screen.getByText('long'));
    act(() => vi.advanceTimersByTime(9999));
    expect(screen.getByRole('status')).toHaveTextContent('long one');
    fireEvent.click(screen.getByRole('status'));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('outside a provider say only writes to the console', () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    render(<Sayer />);
    fireEvent.click(screen.getByText('one'));
    expect(info).toHaveBeenCalledWith('first');
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('small pieces', () => {
  it.each([
    [1.4, '100%'],
    [-0.2, '0%'],
    [0.5, '50%'],
  ])('a progress bar given %s draws %s', (p, width) => {
    const { container } = render(<ProgressBar progress={p} />);
    expect((container.querySelector('.tq-progress__fill') as HTMLElement).style.width).toBe(width);
  });

  it('a progress bar given null slides', () => {
    const { container } = render(<ProgressBar progress={null} />);
    expect(container.querySelector('.tq-progress__fill--indeterminate')).not.toBeNull();
  });

  it('a toggle hands over the opposite and is a switch with its state', () => {
    const onChange = vi.fn();
    render(<Toggle checked={false} onChange={onChange} label="Share" />);
    const sw = screen.getByRole('switch', { name: 'Share' });
    expect(sw).toHaveAttribute('aria-checked', 'false');
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(true);
  });

  it('an icon outside the set draws an empty box of its size', () => {
    const { container } = render(<Icon name="no-such-icon" size={18} />);
    const box = container.querySelector('.tq-icon') as HTMLElement;
    expect(box.innerHTML).toBe('');
    expect(box.style.width).toBe('18px');
    expect(box).toHaveAttribute('aria-hidden', 'true');
  });

  it('icon preparation drops titles, paints black in the text colour and sizes by the box', () => {
    const out = prepareIcon(
      '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24"><title>x</title><path stroke="BLACK" fill="#131313"/><path fill="#000"/><path stroke="#123456"/></svg>',
    );
    expect(out).not.toContain('<title');
    expect(out.match(/currentColor/g)).toHaveLength(3);
    expect(out).toContain('#123456');
    expect(out).toContain('width="100%"');
    expect(out).toContain('height="100%"');
  });

  it('a disabled danger button keeps full opacity through its own class', () => {
    render(<Button variant="danger" text="Nuke" disabled />);
    expect(screen.getByRole('button', { name: 'Nuke' })).toHaveClass('tq-button', 'tq-button--danger');
  });
});

const ICON_SET = [
  'arrow-down', 'arrow-up-line', 'arrow-up', 'chat', 'check', 'close', 'code', 'copy', 'cpu', 'dots-horizontal', 'download',
  'folder-open', 'general-settings', 'help', 'launch', 'lightbulb', 'loading', 'lock', 'models', 'moon', 'new-chat', 'pause',
  'play', 'plus', 'redo', 'refresh', 'resume', 'search', 'settings', 'stop', 'studio', 'sun', 'switch', 'text', 'trash', 'video',
  'warning',
];

describe('icon set', () => {
  it.each(ICON_SET)('"%s" draws in the text colour', (name) => {
    const { container } = render(<Icon name={name} />);
    const svg = container.querySelector('.tq-icon > svg');
    expect(svg).not.toBeNull();
    expect(svg!.outerHTML).toContain('currentColor');
    expect(svg!.outerHTML).not.toMatch(/#000"|<title/);
  });

  it.each(['folder', 'info', 'Chat'])('"%s" is outside the set and draws nothing', (name) => {
    const { container } = render(<Icon name={name} />);
    expect(container.querySelector('.tq-icon')!.innerHTML).toBe('');
  });
});

describe('spinner colours', () => {
  it.each([
    { name: 'defaults from the sheet', color: undefined, trackColor: undefined, top: '', track: '' },
    { name: 'a colour alone sets the top', color: 'red', trackColor: undefined, top: 'red', track: '' },
    { name: 'a track alone keeps the accent on top', color: undefined, trackColor: 'blue', top: 'var(--primary-variant)', track: 'blue' },
    { name: 'both', color: 'red', trackColor: 'blue', top: 'red', track: 'blue' },
  ])('$name', ({ color, trackColor, top, track }) => {
    render(<Spinner color={color} trackColor={trackColor} />);
    const s = screen.getByRole('progressbar').style;
    expect(s.borderTopColor).toBe(top);
    expect(s.borderBottomColor).toBe(track);
  });
});

describe('kit buttons', () => {
  it('never submit a form, whatever type they are given', () => {
    const onSubmit = vi.fn((e: { preventDefault(): void }) => e.preventDefault());
    render(
      <form onSubmit={onSubmit}>
        <KitButton text="Go" {...({ type: 'submit' } as object)} />
        <IconButton icon="plus" title="Add" {...({ type: 'submit' } as object)} />
      </form>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect(onSubmit).not.toHaveBeenCalled();
    for (const b of screen.getAllByRole('button')) expect(b).toHaveAttribute('type', 'button');
  });
});

describe('useFilesDrop', () => {
  afterEach(removeFakeHost);

  function Drop({ enabled, onDrop }: { enabled: boolean; onDrop: (paths: string[]) => void }) {
    const { hover } = useFilesDrop(enabled, onDrop);
    return <div data-testid="drop">{hover ? 'hover' : 'still'}</div>;
  }

  type Ev = { type: 'enter' | 'over' | 'leave' | 'drop'; paths?: string[] };
  it.each<{ name: string; enabled: boolean; events: Ev[]; hover: string; dropped: string[][] }>([
    { name: 'enter sets hover', enabled: true, events: [{ type: 'enter' }], hover: 'hover', dropped: [] },
    { name: 'over sets hover, leave clears it', enabled: true, events: [{ type: 'over' }, { type: 'leave' }], hover: 'still', dropped: [] },
    { name: 'a drop clears hover and hands over the paths', enabled: true, events: [{ type: 'over' }, { type: 'drop', paths: ['/a/one.mp4', '/b/two.jpg'] }], hover: 'still', dropped: [['/a/one.mp4', '/b/two.jpg']] },
    { name: 'a drop without paths calls nothing', enabled: true, events: [{ type: 'enter' }, { type: 'drop', paths: [] }], hover: 'still', dropped: [] },
    { name: 'disabled, nothing is heard', enabled: false, events: [{ type: 'enter' }, { type: 'drop', paths: ['/a/one.mp4'] }], hover: 'still', dropped: [] },
  ])('$name', ({ enabled, events, hover, dropped }) => {
    const fake = installFakeHost();
    const got: string[][] = [];
    render(<Drop enabled={enabled} onDrop={(p) => got.push(p)} />);
    for (const e of events) act(() => fake.emit('tarn-shell:drop', e));
    expect(screen.getByTestId('drop')).toHaveTextContent(hover);
    expect(got).toEqual(dropped);
  });

  it('turning it off clears hover and removes the listener; the latest handler gets the drop', async () => {
    const fake = installFakeHost();
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<Drop enabled onDrop={first} />);
    rerender(<Drop enabled onDrop={second} />);
    act(() => fake.emit('tarn-shell:drop', { type: 'drop', paths: ['/x'] }));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(['/x']);
    act(() => fake.emit('tarn-shell:drop', { type: 'enter' }));
    expect(screen.getByTestId('drop')).toHaveTextContent('hover');
    rerender(<Drop enabled={false} onDrop={second} />);
    expect(screen.getByTestId('drop')).toHaveTextContent('still');
    await act(async () => {});
    expect(fake.listenerCount('tarn-shell:drop')).toBe(0);
  });
});
