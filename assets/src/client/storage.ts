// The string store that every page shares, whichever window or engine shows it.
//
// The page keeps a copy: the snapshot taken at load with every change applied in the order the
// program made them (other windows' changes and the echoes of this page's own), and over it
// this page's writes that the program has not answered yet. Reads are synchronous, like a
// browser's local storage; writes resolve once the program has stored them (or reject, with
// the store unchanged, past its quota). Because the echoes come in the program's order, the
// copy agrees with the store once every write is answered, however writes of several windows
// interleave.
import { STORAGE_EVENT } from "./protocol";
import type { Request } from "./protocol";
import { unwrap } from "./client";
import type { Transport } from "./transport";

/** A change made by another window. key is null after a clear. */
export interface StorageChange {
  key: string | null;
  oldValue: string | null;
  newValue: string | null;
}

type Op =
  | { t: "storage.set"; key: string; value: string }
  | { t: "storage.remove"; key: string }
  | { t: "storage.clear" };

// One change as the program reports it.
interface Applied {
  key: string | null;
  value: string | null;
  own: boolean;
}

function parseChange(data: unknown): Applied | undefined {
  if (typeof data !== "object" || data === null) return undefined;
  const d = data as Record<string, unknown>;
  const key = d.key;
  const value = d.value ?? null;
  if (key !== null && typeof key !== "string") return undefined;
  if (value !== null && typeof value !== "string") return undefined;
  return { key, value: key === null ? null : value, own: d.own === true };
}

function applyOp(items: Map<string, string>, op: Op): void {
  if (op.t === "storage.set") items.set(op.key, op.value);
  else if (op.t === "storage.remove") items.delete(op.key);
  else items.clear();
}

export class PageStorage {
  private confirmed = new Map<string, string>();
  private readonly pending: Op[] = [];
  private readonly listeners = new Set<(c: StorageChange) => void>();
  private unlisten: () => void = () => {};

  private constructor(private readonly transport: Transport) {}

  /**
   * Takes the snapshot and starts following changes. Changes that arrive while the snapshot
   * is on its way are applied after it (in order, so one the snapshot already holds is
   * harmless). Rejects when the program has no page storage.
   */
  static async load(transport: Transport): Promise<PageStorage> {
    const s = new PageStorage(transport);
    let early: Applied[] | undefined = [];
    s.unlisten = transport.listen((e) => {
      if (e.name !== STORAGE_EVENT) return;
      const c = parseChange(e.data);
      if (!c) return;
      if (early) early.push(c);
      else s.apply(c);
    });
    try {
      const snapshot = unwrap(await transport.send({ t: "storage.snapshot" }));
      if (typeof snapshot !== "object" || snapshot === null || Array.isArray(snapshot)) {
        throw new TypeError("storage: snapshot is not an object");
      }
      for (const [k, v] of Object.entries(snapshot)) {
        if (typeof v === "string") s.confirmed.set(k, v);
      }
    } catch (e) {
      s.close();
      throw e;
    }
    const queued = early;
    early = undefined;
    for (const c of queued) s.apply(c);
    return s;
  }

  /** Stops following changes; the copy stays as it is. */
  close(): void {
    this.unlisten();
    this.unlisten = () => {};
  }

  get length(): number {
    return this.view().size;
  }

  getItem(key: string): string | null {
    // The newest unanswered write of the key decides, without copying the store.
    for (let i = this.pending.length - 1; i >= 0; i--) {
      const op = this.pending[i]!;
      if (op.t === "storage.clear") return null;
      if (op.key === key) return op.t === "storage.set" ? op.value : null;
    }
    return this.confirmed.get(key) ?? null;
  }

  keys(): string[] {
    return [...this.view().keys()];
  }

  setItem(key: string, value: string): Promise<void> {
    if (typeof key !== "string" || typeof value !== "string") {
      return Promise.reject(new TypeError("storage: keys and values are strings"));
    }
    return this.write({ t: "storage.set", key, value });
  }

  removeItem(key: string): Promise<void> {
    return this.write({ t: "storage.remove", key });
  }

  clear(): Promise<void> {
    return this.write({ t: "storage.clear" });
  }

  /** Calls fn after every change another window makes, until the returned function is called. */
  onChange(fn: (c: StorageChange) => void): () => void {
    const wrapped = (c: StorageChange) => fn(c);
    this.listeners.add(wrapped);
    return () => {
      this.listeners.delete(wrapped);
    };
  }

  private view(): Map<string, string> {
    if (this.pending.length === 0) return this.confirmed;
    const items = new Map(this.confirmed);
    for (const op of this.pending) applyOp(items, op);
    return items;
  }

  private async write(op: Op): Promise<void> {
    this.pending.push(op);
    let reply;
    try {
      reply = await this.transport.send(op as Request);
    } finally {
      // Answered either way: a stored write's echo has come or is on its way, a refused one
      // changed nothing.
      this.pending.splice(this.pending.indexOf(op), 1);
    }
    unwrap(reply);
  }

  private apply(c: Applied): void {
    const oldValue = c.key === null ? null : this.getItem(c.key);
    if (c.key === null) this.confirmed.clear();
    else if (c.value === null) this.confirmed.delete(c.key);
    else this.confirmed.set(c.key, c.value);
    if (c.own) return;
    const change: StorageChange =
      c.key === null
        ? { key: null, oldValue: null, newValue: null }
        : { key: c.key, oldValue, newValue: this.getItem(c.key) };
    for (const fn of [...this.listeners]) {
      try {
        fn(change);
      } catch (err) {
        queueMicrotask(() => {
          throw err;
        });
      }
    }
  }
}
