// The pages' client: calls to bound services, events from the program, and the shared page
// storage, over the transport of the engine that shows the page.
import { Client } from "./client";
import { PageStorage } from "./storage";
import { TransportError } from "./transport";
import type { Transport } from "./transport";
import { FRAME_BROWSER, FRAME_PARAM } from "./protocol";
import { WebKitTransport, webkitHandler } from "./webkit";
import { WebSocketTransport, bridgeSecret, bridgeURL } from "./websocket";
import type { BridgeSocket } from "./websocket";

export { CallError, Client } from "./client";
export { PageStorage } from "./storage";
export type { StorageChange } from "./storage";
export { TransportError } from "./transport";
export type { Transport } from "./transport";
export { MODULE_PATH, WINDOW_STATE_ATTRIBUTE } from "./protocol";
export { onProgramGone } from "./websocket";
export type { PageEvent, Reply, Request, WindowOp } from "./protocol";

/** The transport of the engine showing this page; fails when the page runs outside the program. */
export function detectTransport(
  w: Window = window,
  openSocket?: (url: string) => BridgeSocket,
): Transport {
  const handler = webkitHandler(w);
  if (handler) return new WebKitTransport(handler, w);
  const url = bridgeURL(w);
  const secret = bridgeSecret(w);
  if (url && secret) return new WebSocketTransport(url, secret, openSocket, w);
  throw new TransportError("bridge: this page is not shown by the program");
}

/** Whether the window's frame is the browser's own (the program says so in the page address). */
export function browserFrame(w: Window = window): boolean {
  return new URLSearchParams(w.location?.search ?? "").get(FRAME_PARAM) === FRAME_BROWSER;
}

/**
 * Marks the document (data-frame="browser" on its root) when the browser draws the window's
 * frame, so that the page's style sheet hides its own title bar and window buttons.
 */
export function markFrame(w: Window = window): void {
  if (browserFrame(w)) w.document.documentElement.dataset.frame = FRAME_BROWSER;
}

// Before the first render, so that the page's own frame never shows in the browser's.
if (typeof window !== "undefined" && typeof document !== "undefined") markFrame();

export interface Connection {
  client: Client;
  storage: PageStorage;
}

/** Connects to the program and loads the page storage. */
export async function connect(transport: Transport = detectTransport()): Promise<Connection> {
  const client = new Client(transport);
  const storage = await PageStorage.load(transport);
  return { client, storage };
}
