// A scriptable transport for tests: records every request, answers through a handler (which
// may hold an answer back to reorder replies and events) and sends events on demand.
import type { PageEvent, Reply, Request } from "./protocol";
import type { Transport } from "./transport";

export type FakeHandler = (request: Request) => Reply | Promise<Reply>;

export class FakeTransport implements Transport {
  readonly sent: Request[] = [];
  private readonly listeners = new Set<(e: PageEvent) => void>();

  constructor(public handler: FakeHandler = () => ({ ok: true, result: null })) {}

  send(request: Request): Promise<Reply> {
    // A copy, as the real transports serialise the request when it is sent.
    this.sent.push(JSON.parse(JSON.stringify(request)) as Request);
    return Promise.resolve().then(() => this.handler(request));
  }

  listen(fn: (e: PageEvent) => void): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  /** Delivers one page event to every listener, at once. */
  emit(name: string, data: unknown): void {
    for (const fn of [...this.listeners]) fn({ name, data });
  }

  get listening(): number {
    return this.listeners.size;
  }
}

/** A promise with its resolver outside, for holding an answer back. */
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => {
    resolve = r;
  });
  return { promise, resolve };
}
