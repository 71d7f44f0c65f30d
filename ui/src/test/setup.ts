import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// A loaded machine can take a while to draw; waiting longer costs nothing when it is quick.
configure({ asyncUtilTimeout: 10000 });
afterEach(() => cleanup());

// jsdom draws nothing; the brand mark copes with a missing context.
HTMLCanvasElement.prototype.getContext = (() => null) as never;
