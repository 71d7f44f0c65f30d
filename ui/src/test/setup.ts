import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => cleanup());

// jsdom draws nothing; the brand mark copes with a missing context.
HTMLCanvasElement.prototype.getContext = (() => null) as never;
