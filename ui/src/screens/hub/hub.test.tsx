import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost';
import { held } from '../../test/held';

let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  fake = installFakeHost();
  fake.answers.set('runtime_init', () => ({ backendLabel: 'CPU' }));
  for (const c of ['runtime_refresh_models', 'update_check', 'chat_prepare']) fake.answers.set(c, () => null);
  // The Chat page's own reads, beside the hub's start.
  fake.answers.set('chat_setup', () => ({ state: 'READY', progress: 1, bytes: 0, modelName: 'Qwen3 1.7B', error: null }));
  fake.answers.set('chat_list', () => []);
});
afterEach(removeFakeHost);

const CHAT_PAGE_READS = ['chat_setup', 'chat_list'];
const commands = () => fake.calls.map((c) => c.command).filter((c) => !CHAT_PAGE_READS.includes(c));
const START = ['runtime_init', 'runtime_refresh_models', 'update_check', 'chat_prepare'];

async function mountHub(strict = false) {
  const { HubScreen } = await import('./HubScreen');
  const onSettings = vi.fn();
  const hub = <HubScreen isSidebarCollapsed={false} onSettings={onSettings} />;
  const view = render(strict ? <StrictMode>{hub}</StrictMode> : hub);
  return { onSettings, ...view };
}

describe("the hub's start", () => {
  it('holds the card over the model re-read, swallows presses on it, then asks for the update check and chat', async () => {
    const init = held<{ backendLabel: string }>();
    const refresh = held();
    fake.answers.set('runtime_init', () => init.promise);
    fake.answers.set('runtime_refresh_models', () => refresh.promise);
    const { onSettings } = await mountHub();
    const settings = screen.getByRole('button', { name: 'Settings' });
    settings.focus();

    expect(screen.getByRole('status')).toHaveTextContent('Starting Tarn...');
    expect(commands()).toEqual(['runtime_init']);
    await act(async () => init.release({ backendLabel: 'CPU' }));
    const card = screen.getByRole('status');
    expect(card).toHaveTextContent('Loading installed models...');
    expect(commands()).toEqual(['runtime_init', 'runtime_refresh_models']);

    // A press on the card neither moves the focus nor reaches what lies under it.
    const pressed = fireEvent.mouseDown(card);
    fireEvent.click(card);
    expect(pressed).toBe(false);
    expect(settings).toHaveFocus();
    expect(onSettings).not.toHaveBeenCalled();

    await act(async () => refresh.release(null));
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    expect(commands()).toEqual(START);
  });

  it.each([
    ['runtime_init fails: ignored', 'runtime_init', []],
    ['runtime_refresh_models fails: a warning, the hub opens all the same', 'runtime_refresh_models', ['Models not refreshed: disk gone']],
    ['update_check fails: ignored', 'update_check', []],
    ['chat_prepare fails: a warning', 'chat_prepare', ['Chat not prepared: disk gone']],
  ])('%s', async (_name, failing, warnings) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.answers.set(failing, () => {
      throw 'disk gone';
    });
    await mountHub();
    await waitFor(() => expect(commands()).toEqual(START));
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    await act(async () => {});
    expect(warn.mock.calls.map((c) => c[0])).toEqual(warnings);
    warn.mockRestore();
  });

  it.each<[string, unknown, boolean]>([
    ['with "systemEngines" the pages hear the engines are the computer\'s own', { backendLabel: 'CPU', systemEngines: true }, true],
    ['without it they keep the package wording', { backendLabel: 'CPU' }, false],
    ['a failed read tells them nothing', null, false],
  ])('runtime_init %s', async (_name, answer, system) => {
    fake.answers.set('runtime_init', () => {
      if (answer === null) throw 'gone';
      return answer;
    });
    const { SystemEngines } = await import('./systemEngines');
    await mountHub();
    await waitFor(() => expect(commands()).toEqual(START));
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    await act(async () => {});
    expect(SystemEngines.get()).toBe(system);
  });

  it('starts again on every mount, and answers that come after the hub went change nothing', async () => {
    const refresh = held();
    fake.answers.set('runtime_refresh_models', () => refresh.promise);
    const first = await mountHub();
    await waitFor(() => expect(commands()).toEqual(['runtime_init', 'runtime_refresh_models']));
    first.unmount();
    await act(async () => refresh.release(null));
    expect(commands()).toEqual(['runtime_init', 'runtime_refresh_models']);

    fake.answers.set('runtime_refresh_models', () => null);
    await mountHub();
    await waitFor(() => expect(commands()).toEqual(['runtime_init', 'runtime_refresh_models', ...START]));
  });

  it('under StrictMode the start runs twice and the card still goes', async () => {
    await mountHub(true);
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    await waitFor(() => expect(commands().filter((c) => c === 'chat_prepare')).toHaveLength(1));
    expect(commands().filter((c) => c === 'runtime_init')).toHaveLength(2);
  });
});

describe('the hub pages', () => {
  it('shows the page PageMemory holds, Studio loaded on first use, and keeps Settings at the foot', async () => {
    const { onSettings } = await mountHub();
    const { PageMemory } = await import('./pages');
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    expect(document.querySelector('.ct-page')).not.toBeNull();
    act(() => PageMemory.set('studio'));
    await waitFor(() => expect(document.querySelector('.vd-page')).not.toBeNull());
    expect(document.querySelector('.ct-page')).toBeNull();
    act(() => PageMemory.set('train'));
    await waitFor(() => expect(document.querySelector('.tr-page')).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(onSettings).toHaveBeenCalledWith('general');
  });

  it('PageMemory outlives the hub: a fresh mount opens on the page last chosen', async () => {
    const { PageMemory } = await import('./pages');
    expect(PageMemory.get()).toBe('chat');
    PageMemory.set('train');
    const view = await mountHub();
    await waitFor(() => expect(document.querySelector('.tr-page')).not.toBeNull());
    view.unmount();
    await mountHub();
    await waitFor(() => expect(document.querySelector('.tr-page')).not.toBeNull());
  });
});

describe('the page switcher', () => {
  async function mountNav() {
    const { HubNav } = await import('../../frame/HubNav');
    const { PageMemory } = await import('./pages');
    render(<HubNav />);
    return { PageMemory, pill: screen.getByRole('button', { name: /Chat|Studio|Train/ }) };
  }
  const focusedItem = () => (document.activeElement as HTMLElement | null)?.querySelector('.tq-page-menu__name')?.textContent;

  it.each([
    ['Arrow Up on the first item wraps to the last', 'chat', ['ArrowUp'], 'Train'],
    ['Arrow Down on the last item wraps to the first', 'train', ['ArrowDown'], 'Chat'],
    ['Arrow Down moves to the next', 'chat', ['ArrowDown', 'ArrowDown'], 'Train'],
    ['End goes to the last, Home to the first', 'studio', ['End', 'Home'], 'Chat'],
    ['End from the open page', 'chat', ['End'], 'Train'],
  ])('%s', async (_name, open, keys, expected) => {
    const { PageMemory, pill } = await mountNav();
    act(() => PageMemory.set(open as 'chat'));
    pill.focus();
    fireEvent.keyDown(pill, { key: 'ArrowDown' });
    const openItem = screen.getByRole('menuitemradio', { checked: true });
    await waitFor(() => expect(openItem).toHaveFocus());
    for (const key of keys) fireEvent.keyDown(document.activeElement!, { key });
    expect(focusedItem()).toBe(expected);
  });

  it('choosing shuts the list, sets the page and gives the focus back to the pill', async () => {
    const { PageMemory, pill } = await mountNav();
    fireEvent.click(pill);
    expect(pill).toHaveAttribute('aria-expanded', 'true');
    const items = screen.getAllByRole('menuitemradio');
    expect(items.map((i) => i.textContent)).toEqual([
      'ChatAsk anything; Tarn makes videos and pictures too',
      'StudioType what you want to see, get a video',
      'TrainTeach Studio a look from your own clips',
    ]);
    expect(items[0]).toHaveAttribute('aria-checked', 'true');
    fireEvent.click(items[1]);
    expect(PageMemory.get()).toBe('studio');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(pill).toHaveFocus();
    expect(pill).toHaveTextContent('Studio');
    expect(pill).toHaveAttribute('aria-expanded', 'false');
  });

  it('Arrow Down opens only a shut list; other keys on the pill do nothing', async () => {
    const { pill } = await mountNav();
    fireEvent.keyDown(pill, { key: 'ArrowUp' });
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.keyDown(pill, { key: 'ArrowDown' });
    expect(screen.getByRole('menu')).toBeInTheDocument();
  });
});

describe('the composer disc', () => {
  it.each([
    ['generating: Stop, which cancels', true, false, 'Stop', 'onCancel'],
    ['idle and enabled: Send, which sends', false, true, 'Send', 'onSend'],
  ])('%s', async (_name, isGenerating, isEnabled, label, called) => {
    const { PromptActionIconButton } = await import('./ComposerControls');
    const handlers = { onSend: vi.fn(), onCancel: vi.fn() };
    render(<PromptActionIconButton isGenerating={isGenerating} isEnabled={isEnabled} {...handlers} />);
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(handlers[called as 'onSend']).toHaveBeenCalledTimes(1);
  });

  it('idle and not enabled: Send is disabled', async () => {
    const { PromptActionIconButton } = await import('./ComposerControls');
    render(<PromptActionIconButton isGenerating={false} isEnabled={false} onSend={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole('button', { name: 'Send' })).toBeDisabled();
  });
});

describe('a sidebar row', () => {
  it.each<[string, 'row' | 'inner', string, boolean]>([
    ['Enter on the row opens it', 'row', 'Enter', true],
    ['Space on the row opens it', 'row', ' ', true],
    ['another key on the row does nothing', 'row', 'a', false],
    ['Enter on a control inside the row is the control\'s', 'inner', 'Enter', false],
    ['Space on a control inside the row is the control\'s', 'inner', ' ', false],
  ])('%s', async (_name, on, key, opens) => {
    const { SidebarRow } = await import('./SidebarRow');
    const onOpen = vi.fn();
    render(
      <SidebarRow active={false} onOpen={onOpen}>
        <button type="button">Inner</button>
      </SidebarRow>,
    );
    const inner = screen.getByText('Inner');
    const target = on === 'row' ? (inner.parentElement as HTMLElement) : inner;
    const unhandled = fireEvent.keyDown(target, { key });
    expect(onOpen).toHaveBeenCalledTimes(opens ? 1 : 0);
    // an opening key does not also scroll the sidebar or press anything else
    expect(unhandled).toBe(!opens);
  });
});
