import { endable, host, type TarnHost } from './host';

export type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

/** True inside the application's window; fixed for the life of the page. */
export const INSIDE: boolean = host() !== undefined;
const bridge: TarnHost | undefined = host();

const canned = new Map<string, Handler>();
const cannedListeners = new Map<string, Set<(payload: unknown) => void>>();

function toError(value: unknown): Error {
  if (typeof value === 'string') return new Error(value);
  if (value instanceof Error) return new Error(value.message);
  let text: string;
  try {
    text = JSON.stringify(value) ?? String(value);
  } catch {
    text = String(value);
  }
  return new Error(text);
}

/** Sends a command and answers its result; rejects with an Error carrying the back end's message. */
export async function call<T = unknown>(command: string, args: Args = {}): Promise<T> {
  if (bridge) {
    try {
      return (await bridge.invoke(command, args)) as T;
    } catch (e) {
      throw toError(e);
    }
  }
  const handler = canned.get(command);
  if (!handler) throw new Error(`Command ${command} not found`);
  try {
    return (await handler(args)) as T;
  } catch (e) {
    throw toError(e);
  }
}

/** Listens to "tarn:<topic>"; the returned function ends the subscription, even before it is set up. */
export function on<T = unknown>(topic: string, handler: (payload: T) => void): () => void {
  const name = `tarn:${topic}`;
  if (bridge) {
    let ended = false;
    const end = endable(
      bridge.listen(name, (event) => {
        if (!ended) handler(event.payload as T);
      }),
      (err) => console.warn(`Could not listen to ${name}`, err),
    );
    return () => {
      ended = true;
      end();
    };
  }
  const fn = handler as (payload: unknown) => void;
  let set = cannedListeners.get(name);
  if (!set) cannedListeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    cannedListeners.get(name)?.delete(fn);
  };
}

/** The text a snackbar shows for a caught value. */
export function messageOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  return String(value);
}

/** Registers a canned answer for use outside the application. */
export function mock(command: string, handler: Handler): void {
  canned.set(command, handler);
}

/** Pushes an event to the canned listeners. */
export function mockEmit(topic: string, payload: unknown): void {
  for (const fn of [...(cannedListeners.get(`tarn:${topic}`) ?? [])]) fn(payload);
}
