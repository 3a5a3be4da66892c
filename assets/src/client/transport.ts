// How requests reach the program and its events reach the page. Each engine has one transport:
// WebKit's script message with reply (webkit.ts); another engine adds its own beside it and
// a case in connect (index.ts). Nothing else in the client depends on the engine.
import type { PageEvent, Reply, Request } from "./protocol";

/** Raised when the request never reached the program or its answer was unreadable. */
export class TransportError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TransportError";
  }
}

export interface Transport {
  /**
   * Sends one request. Resolves with the program's reply, an error reply included; rejects
   * with a TransportError only when the request could not be delivered or the answer was not
   * a reply.
   */
  send(request: Request): Promise<Reply>;
  /**
   * Calls fn with every page event from now on, in the order the program sent them, until
   * the returned function is called.
   */
  listen(fn: (event: PageEvent) => void): () => void;
}
