// The transport of WebKit pages: one script message handler whose postMessage returns a
// promise of the program's reply. Requests and replies travel as JSON text, so nothing but
// plain data crosses; events arrive as DOM events dispatched by the program.
import { EVENT_NAME, WEBKIT_HANDLER, isReply } from "./protocol";
import type { PageEvent, Reply, Request } from "./protocol";
import { TransportError } from "./transport";
import type { Transport } from "./transport";

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

/** The handler the program installed in this page, if any. */
export function webkitHandler(w: Window = window): MessageHandler | undefined {
  const handlers = (w as unknown as { webkit?: { messageHandlers?: Record<string, unknown> } })
    .webkit?.messageHandlers;
  const h = handlers?.[WEBKIT_HANDLER] as MessageHandler | undefined;
  return typeof h?.postMessage === "function" ? h : undefined;
}

export class WebKitTransport implements Transport {
  constructor(
    private readonly handler: MessageHandler,
    private readonly target: EventTarget = window,
  ) {}

  async send(request: Request): Promise<Reply> {
    let answer: unknown;
    try {
      answer = await this.handler.postMessage(JSON.stringify(request));
    } catch (e) {
      throw new TransportError(`bridge: ${e instanceof Error ? e.message : String(e)}`);
    }
    if (typeof answer !== "string") throw new TransportError("bridge: reply is not text");
    let reply: unknown;
    try {
      reply = JSON.parse(answer);
    } catch {
      throw new TransportError("bridge: reply is not JSON");
    }
    if (!isReply(reply)) throw new TransportError("bridge: malformed reply");
    return reply;
  }

  listen(fn: (event: PageEvent) => void): () => void {
    const handler = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail as Partial<PageEvent> | null;
      if (typeof detail !== "object" || detail === null || typeof detail.name !== "string") return;
      fn({ name: detail.name, data: detail.data ?? null });
    };
    this.target.addEventListener(EVENT_NAME, handler);
    return () => this.target.removeEventListener(EVENT_NAME, handler);
  }
}
