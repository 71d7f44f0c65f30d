import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost';

let fake: FakeHost;
beforeEach(() => {
  vi.resetModules();
  fake = installFakeHost();
  fake.answers.set('app_quit', () => null);
});
afterEach(removeFakeHost);

const commands = () => fake.calls.map((c) => c.command);

describe('welcome screen', () => {
  async function mount() {
    const { WelcomeScreen } = await import('./welcome/WelcomeScreen');
    const { SnackbarProvider } = await import('../components/Snackbar');
    const onProceed = vi.fn();
    render(
      <SnackbarProvider>
        <WelcomeScreen onProceed={onProceed} />
      </SnackbarProvider>,
    );
    return onProceed;
  }

  it('shows its texts and "Get started" writes both settings in order, then proceeds', async () => {
    const writes: unknown[] = [];
    let release!: () => void;
    const first = new Promise<void>((r) => (release = r));
    fake.answers.set('settings_set', async (a) => {
      writes.push(a);
      if (writes.length === 1) await first;
      return null;
    });
    const onProceed = await mount();
    expect(screen.getByRole('img', { name: 'Tarn' })).toBeInTheDocument();
    expect(screen.getByText('Your GPU, making your videos.')).toBeInTheDocument();
    expect(
      screen.getByText('Tarn Studio renders short clips from a prompt on this machine, and learns the look of your own clips and photos. Nothing leaves this computer.'),
    ).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Get started' }));
    const busy = await screen.findByRole('button', { name: 'Starting…' });
    expect(busy).toBeDisabled();
    expect(writes).toHaveLength(1);
    await act(async () => release());
    await waitFor(() => expect(onProceed).toHaveBeenCalledTimes(1));
    expect(writes).toEqual([
      { name: 'IS_SETUP_COMPLETED', value: 'true' },
      { name: 'SETUP_VERSION', value: '1' },
    ]);
  });

  it('a failed write brings the button back and says so', async () => {
    fake.answers.set('settings_set', () => {
      throw 'Could not write /home/settings.json';
    });
    const onProceed = await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Get started' }));
    expect(await screen.findByRole('status')).toHaveTextContent('Could not save: Could not write /home/settings.json');
    expect(screen.getByRole('button', { name: 'Get started' })).toBeEnabled();
    expect(onProceed).not.toHaveBeenCalled();
  });
});

describe('erase screen', () => {
  async function mount() {
    const { NukeScreen } = await import('./nuke/NukeScreen');
    const onProceed = vi.fn();
    const onReturn = vi.fn();
    render(<NukeScreen onProceed={onProceed} onReturn={onReturn} />);
    return { onProceed, onReturn, field: screen.getByPlaceholderText("Type 'nuke'"), nuke: () => screen.getByRole('button', { name: /^Nuk/ }) };
  }

  it('focuses its field at once and shows its texts', async () => {
    const { field } = await mount();
    expect(field).toHaveFocus();
    for (const text of [
      'Danger Zone',
      'Nuking the application will permanently erase:',
      '1. Every setting, back to its default',
      '2. The log',
      '3. Usage statistics',
      "Your clips, looks and downloaded models stay in Tarn's data folder.",
      'After this action, no recovery is possible.',
      'Are you sure you want to do this? If so, please type in "nuke" (without quotes) in the following text box.',
    ])
      expect(screen.getByText(text)).toBeInTheDocument();
  });

  it.each([
    ['nuke', true],
    ['Nuke', false],
    ['NUKE', false],
    [' nuke', false],
    ['nuke ', false],
    ['nuk', false],
    ['', false],
  ])('the word %j enables Nuke: %s', async (word, enabled) => {
    const { field, nuke } = await mount();
    fireEvent.change(field, { target: { value: word } });
    expect(nuke()).toHaveProperty('disabled', !enabled);
    fireEvent.keyDown(field, { key: 'Enter' });
    await Promise.resolve();
    expect(commands().includes('app_erase_everything')).toBe(enabled);
  });

  it('Escape and Cancel go back to the hub', async () => {
    const { field, onReturn } = await mount();
    fireEvent.keyDown(field, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onReturn).toHaveBeenCalledTimes(2);
  });

  it('erases, quits, then proceeds; Escape while erasing does nothing', async () => {
    let release!: () => void;
    fake.answers.set('app_erase_everything', () => new Promise((r) => (release = () => r(null))));
    const { field, nuke, onProceed, onReturn } = await mount();
    fireEvent.change(field, { target: { value: 'nuke' } });
    fireEvent.click(nuke());
    expect(await screen.findByRole('button', { name: 'Nuking...' })).toBeDisabled();
    expect(field).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeDisabled();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(onReturn).not.toHaveBeenCalled();
    await act(async () => release());
    await waitFor(() => expect(onProceed).toHaveBeenCalledTimes(1));
    expect(commands()).toEqual(['app_erase_everything', 'app_quit']);
  });

  it.each([
    ['Could not write settings.json', 'Could not write settings.json'],
    ['', 'Nuke operation failed.'],
  ])('a failed erase (%j) shows %j and quits nothing', async (message, shown) => {
    fake.answers.set('app_erase_everything', () => {
      throw message;
    });
    const { field, nuke, onProceed } = await mount();
    fireEvent.change(field, { target: { value: 'nuke' } });
    fireEvent.click(nuke());
    expect(await screen.findByText(shown)).toBeInTheDocument();
    expect(nuke()).toBeEnabled();
    expect(commands()).toEqual(['app_erase_everything']);
    expect(onProceed).not.toHaveBeenCalled();
  });
});
