// Calls to the program's bound services and the events it pushes to this page.
import { MODULE_PATH } from "./protocol";
import type { PageEvent, Reply, WindowOp } from "./protocol";
import type { Transport } from "./transport";

/**
 * A call that the program answered with an error. data is the error as the service sent it:
 * its text, or the object its marshaller made; message is that text, or the object's
 * "message" member, or the object as JSON.
 */
export class CallError extends Error {
  readonly data: unknown;

  constructor(data: unknown) {
    super(errorText(data));
    this.name = "CallError";
    this.data = data;
  }
}

function errorText(data: unknown): string {
  if (typeof data === "string") return data;
  if (typeof data === "object" && data !== null) {
    const m = (data as { message?: unknown }).message;
    if (typeof m === "string") return m;
  }
  return JSON.stringify(data) ?? String(data);
}

/** The result of an ok reply, or a CallError carrying the error of a failed one. */
export function unwrap(reply: Reply): unknown {
  if (reply.ok) return reply.result;
  throw new CallError(reply.error);
}

export class Client {
  private readonly listeners = new Map<string, Set<(data: unknown) => void>>();
  private unlisten: (() => void) | undefined;

  constructor(readonly transport: Transport) {}

  /**
   * Calls a bound method by its full name below the module path: the package path, the type
   * and the method, e.g. "/internal/desktop/app.App.Status". The arguments and the result
   * travel as JSON. Rejects with a CallError when the method fails (or does not exist).
   */
  async call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
    if (!name.startsWith("/")) throw new TypeError(`call: name must begin with "/": ${name}`);
    // Fails here, not in the program, for what JSON cannot carry (cycles, BigInt).
    const wire: unknown[] = JSON.parse(JSON.stringify(args));
    const reply = await this.transport.send({ t: "call", name: MODULE_PATH + name, args: wire });
    return unwrap(reply) as T;
  }

  /**
   * Calls fn with the data of every event of this name that the program sends to this window
   * (whether sent to every window or to this one), until the returned function is called.
   */
  on(event: string, fn: (data: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // Each subscription is its own: a function added twice is called twice, and each handle
    // removes only its own.
    const wrapped = (data: unknown) => fn(data);
    set.add(wrapped);
    this.unlisten ??= this.transport.listen((e) => this.dispatch(e));
    return () => {
      set.delete(wrapped);
    };
  }

  /** Starts moving this (frameless) window with the pointer, from a mouse-down handler. */
  async startDrag(): Promise<void> {
    unwrap(await this.transport.send({ t: "drag" }));
  }

  /** Minimises, maximises or restores, or closes this window, as its title bar's buttons do. */
  async window(op: WindowOp): Promise<void> {
    unwrap(await this.transport.send({ t: "window", op }));
  }

  private dispatch(e: PageEvent): void {
    const set = this.listeners.get(e.name);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(e.data);
      } catch (err) {
        // One failing listener must not keep the event from the others.
        queueMicrotask(() => {
          throw err;
        });
      }
    }
  }
}
