import { describe, expect, it } from 'vitest';
import { startScreen } from './startScreen';

describe('startScreen', () => {
  it.each([
    ['false', '0', 'welcome'],
    [' TRUE ', '1', 'hub'],
    ['True', '1', 'hub'],
    ['true', '+2', 'hub'],
    ['true', ' 1 ', 'hub'],
    ['true', '1.0', 'welcome'],
    ['true', undefined, 'welcome'],
    ['true', '-1', 'welcome'],
    ['true', '0', 'welcome'],
    ['true', '1e3', 'welcome'],
    ['yes', '1', 'welcome'],
    [undefined, '1', 'welcome'],
  ])('IS_SETUP_COMPLETED %s, SETUP_VERSION %s: %s', (done, version, screen) => {
    const settings: Record<string, string> = {};
    if (done !== undefined) settings.IS_SETUP_COMPLETED = done;
    if (version !== undefined) settings.SETUP_VERSION = version;
    expect(startScreen(settings)).toBe(screen);
  });
});
