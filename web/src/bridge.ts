// The page's only way to the back end: the host injects `window.__VESKO_INTERNALS__`
// before the page's scripts run (see BRIDGE.md). Everything here is a thin call
// through it, so the page works the same in the desktop window and the browser.

export interface VeskoEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export interface VeskoInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (response: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __VESKO_INTERNALS__?: VeskoInternals;
  }
}

function internals(): VeskoInternals {
  const api = window.__VESKO_INTERNALS__;
  if (!api) throw new Error("The page is not running inside Tervanolix");
  return api;
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await internals().invoke(cmd, args)) as T;
}

export type UnlistenFn = () => void;

// Subscribes to a back-end event. The returned function first forgets the page's
// callback, then asks the framework to drop the listener.
export async function listen<T>(
  event: string,
  handler: (event: VeskoEvent<T>) => void,
): Promise<UnlistenFn> {
  const api = internals();
  const handlerId = api.transformCallback((e) => handler(e as VeskoEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    });
  } catch (e) {
    api.unregisterCallback(handlerId);
    throw e;
  }
  return () => {
    api.unregisterCallback(handlerId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

// Null when the dialog was dismissed, else one path or a list of paths.
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

// Said in place of a call's error when the back end could not be reached at
// all: in a browser, the server that served the page has stopped.
export const SERVER_STOPPED = "The Tervanolix server has stopped; start it again and reload this page.";

// The back end answers errors as plain strings. A call that never reached it
// fails inside the browser's fetch, with a TypeError whose text each engine
// words its own way (Chromium, Firefox, WebKit).
const UNREACHABLE_TEXTS = [/^Failed to fetch$/, /^NetworkError when attempting to fetch resource\.?$/, /^Load failed$/];

export function isUnreachable(e: unknown): boolean {
  return e instanceof TypeError && UNREACHABLE_TEXTS.some((text) => text.test(e.message));
}

// The text of a failed call.
export function errorText(e: unknown): string {
  if (isUnreachable(e)) return SERVER_STOPPED;
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
