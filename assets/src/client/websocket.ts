// The transport of pages shown in a Chromium app window: one WebSocket to the loopback page
// server that served the page. The window's secret comes in the page address's fragment
// (which no request line carries) and is the first frame sent; the program answers
// {"ready":true}, then {"id":n,"reply":...} for each request and {"event":{name,data}} for
// each page event, in the order it sent them.
//
// The program closes the connection only when the window goes or the program itself ends
// (however it ends: the kernel closes its sockets). A page left without its program can do
// nothing useful and must not keep what it holds (a session's peer connection, above all), so
// once an accepted connection ends the page closes its window; a page on its way out (reload,
// navigation) does not. Closing the window alone does not tell the partner of a session (a peer
// connection torn down with its document says nothing the partner acts on), so a page that holds
// one ends it first (onProgramGone).
import { BRIDGE_PATH, isReply } from "./protocol";
import type { PageEvent, Reply, Request } from "./protocol";
import { TransportError } from "./transport";
import type { Transport } from "./transport";

/** The part of a WebSocket the transport uses (a browser WebSocket has it). */
export interface BridgeSocket {
  send(data: string): void;
  addEventListener(type: "open" | "close" | "error", fn: () => void): void;
  addEventListener(type: "message", fn: (e: { data: unknown }) => void): void;
}

/** The window's secret from the page address (64 lower-case hex digits), if it has one. */
export function bridgeSecret(w: Window = window): string | undefined {
  const hash = w.location?.hash ?? "";
  const secret = hash.startsWith("#") ? hash.slice(1) : "";
  return /^[0-9a-f]{64}$/.test(secret) ? secret : undefined;
}

/** The bridge's address for a page served from the loopback page server, if it is one. */
export function bridgeURL(w: Window = window): string | undefined {
  const loc = w.location;
  if (loc?.protocol !== "http:" || loc.hostname !== "127.0.0.1" || !loc.port) return undefined;
  return `ws://${loc.host}${BRIDGE_PATH}`;
}

/** The part of the page's window the transport uses: it closes it when the program is gone. */
export interface BridgePage {
  addEventListener(type: "pagehide", fn: () => void): void;
  close(): void;
}

/** How long the page's own ending may take before the window closes regardless. */
export const PROGRAM_GONE_GRACE_MS = 2_000;

const goneHandlers = new Set<() => unknown>();

/**
 * Calls fn once the program showing this page is gone, before the page closes its window: a
 * page that holds something its partner sees (a session) ends it here, telling the partner. The
 * window closes once every promise the handlers return has settled, or after
 * PROGRAM_GONE_GRACE_MS. Returns the function that takes fn back.
 */
export function onProgramGone(fn: () => unknown): () => void {
  goneHandlers.add(fn);
  return () => {
    goneHandlers.delete(fn);
  };
}

async function closeWhenEnded(page: BridgePage): Promise<void> {
  const ends = [...goneHandlers].map(async (fn) => {
    try {
      await fn();
    } catch {
      // A page that fails to end what it holds still closes.
    }
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const grace = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, PROGRAM_GONE_GRACE_MS);
  });
  await Promise.race([Promise.all(ends), grace]);
  clearTimeout(timer);
  page.close();
}

interface Pending {
  resolve: (r: Reply) => void;
  reject: (e: TransportError) => void;
}

export class WebSocketTransport implements Transport {
  private readonly socket: BridgeSocket;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Set<(e: PageEvent) => void>();
  private readonly ready: Promise<void>;
  private nextId = 1;
  private failure: TransportError | undefined;
  private accepted = false;

  constructor(
    url: string,
    secret: string,
    open: (url: string) => BridgeSocket = defaultSocket,
    page: BridgePage | undefined = defaultPage(),
  ) {
    let accepted!: () => void;
    let refused!: (e: TransportError) => void;
    this.ready = new Promise<void>((resolve, reject) => {
      accepted = resolve;
      refused = reject;
    });
    // Nobody may be waiting yet; the failure still reaches every later send.
    this.ready.catch(() => undefined);
    this.socket = open(url);
    this.socket.addEventListener("open", () => this.socket.send(JSON.stringify({ hello: secret })));
    this.socket.addEventListener("message", (e) => this.receive(e.data, accepted));
    let leaving = false;
    page?.addEventListener("pagehide", () => {
      leaving = true;
    });
    const end = () => {
      const err = new TransportError("bridge: connection closed");
      if (this.failure) return;
      this.failure = err;
      refused(err);
      for (const p of this.pending.values()) p.reject(err);
      this.pending.clear();
      // The browser ends with its last window.
      if (this.accepted && !leaving && page) void closeWhenEnded(page);
    };
    this.socket.addEventListener("close", end);
    this.socket.addEventListener("error", end);
  }

  async send(request: Request): Promise<Reply> {
    // Every send waits on the same promise, so requests leave in the order they were made.
    await this.ready;
    if (this.failure) throw this.failure;
    const id = this.nextId++;
    return new Promise<Reply>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.socket.send(JSON.stringify({ id, request }));
      } catch (e) {
        this.pending.delete(id);
        reject(new TransportError(`bridge: ${e instanceof Error ? e.message : String(e)}`));
      }
    });
  }

  listen(fn: (event: PageEvent) => void): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  private receive(data: unknown, accepted: () => void): void {
    if (typeof data !== "string") return;
    let frame: Record<string, unknown>;
    try {
      const v: unknown = JSON.parse(data);
      if (typeof v !== "object" || v === null) return;
      frame = v as Record<string, unknown>;
    } catch {
      return;
    }
    if (frame.ready === true) {
      this.accepted = true;
      accepted();
      return;
    }
    if (typeof frame.id === "number") {
      const p = this.pending.get(frame.id);
      if (!p) return;
      this.pending.delete(frame.id);
      if (isReply(frame.reply)) p.resolve(frame.reply);
      else p.reject(new TransportError("bridge: malformed reply"));
      return;
    }
    const event = frame.event as Partial<PageEvent> | null | undefined;
    if (typeof event === "object" && event !== null && typeof event.name === "string") {
      const e = { name: event.name, data: event.data ?? null };
      for (const fn of [...this.listeners]) fn(e);
    }
  }
}

function defaultPage(): BridgePage | undefined {
  return typeof window === "undefined" ? undefined : window;
}

function defaultSocket(url: string): BridgeSocket {
  return new WebSocket(url) as unknown as BridgeSocket;
}
