import { call } from './ipc';

/** Starts Chat's model and engine getting ready in the background; answers at once. */
export const chatPrepare = () => call('chat_prepare');
