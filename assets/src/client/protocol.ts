// What the pages and the program agree on. The program declares the same texts
// (src/platform/webview/webview.h and message.h); a test there reads this file and fails when
// the two differ.

/** The first part of every bound method's full name. */
export const MODULE_PATH = "kestrova";
/** The name of WebKit's script message handler. */
export const WEBKIT_HANDLER = "kestrova";
/** The DOM event that carries page events; its detail is {name, data}. */
export const EVENT_NAME = "kestrova:event";
/** The path of the WebSocket bridge on the loopback page server (Chromium windows). */
export const BRIDGE_PATH = "/.kestrova/bridge";
/**
 * The query parameter the program adds to the address of a page shown in a Chromium window,
 * whose frame (title, window buttons, moving) the browser draws: the page leaves out its own.
 */
export const FRAME_PARAM = "frame";
export const FRAME_BROWSER = "browser";
/** The page event that carries a storage change. */
export const STORAGE_EVENT = "storage:change";

/** One request to the program; every request gets exactly one Reply. */
export type Request =
  | { t: "call"; name: string; args: unknown[] }
  | { t: "storage.snapshot" }
  | { t: "storage.set"; key: string; value: string }
  | { t: "storage.remove"; key: string }
  | { t: "storage.clear" }
  | { t: "drag" }
  | { t: "window"; op: WindowOp };

/** What a frameless window's own title bar asks of it; "maximise" toggles it back too. */
export type WindowOp = "minimise" | "maximise" | "close";

/**
 * The attribute on the document's root element through which a window of the GTK shell tells
 * its page whether the window is maximised ("maximised" or "normal").
 */
export const WINDOW_STATE_ATTRIBUTE = "data-window-state";

export type Reply = { ok: true; result: unknown } | { ok: false; error: unknown };

/** One event pushed by the program to this page. */
export interface PageEvent {
  name: string;
  data: unknown;
}

/** Checks that a decoded reply has the shape the program promises. */
export function isReply(v: unknown): v is Reply {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  return (r.ok === true && "result" in r) || (r.ok === false && "error" in r);
}
