import { describe, expect, it, vi } from "vitest";

import { detectTransport } from "./index";
import { PROGRAM_GONE_GRACE_MS, WebSocketTransport, bridgeSecret, bridgeURL, onProgramGone } from "./websocket";
import type { BridgePage, BridgeSocket } from "./websocket";

const SECRET = "0123456789abcdef".repeat(4);

// A socket the test plays the program's side of.
class FakeSocket implements BridgeSocket {
  readonly sent: unknown[] = [];
  private readonly handlers = new Map<string, ((e: { data: unknown }) => void)[]>();
  failSend = false;

  constructor(readonly url: string) {}

  send(data: string): void {
    if (this.failSend) throw new Error("socket gone");
    this.sent.push(JSON.parse(data));
  }

  addEventListener(type: string, fn: (e: { data: unknown }) => void): void {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), fn]);
  }

  fire(type: string, data?: unknown): void {
    for (const fn of this.handlers.get(type) ?? []) fn({ data });
  }

  frame(v: unknown): void {
    this.fire("message", typeof v === "string" ? v : JSON.stringify(v));
  }
}

// The page's window: counts its closings and can be left (reload, navigation).
class FakePage implements BridgePage {
  closed = 0;
  private readonly hide: (() => void)[] = [];

  addEventListener(_type: "pagehide", fn: () => void): void {
    this.hide.push(fn);
  }

  close(): void {
    this.closed++;
  }

  leave(): void {
    for (const fn of this.hide) fn();
  }
}

function open(page?: BridgePage): { t: WebSocketTransport; socket: FakeSocket } {
  let socket!: FakeSocket;
  const t = new WebSocketTransport(
    "ws://127.0.0.1:4242/.kestrova/bridge",
    SECRET,
    (url) => {
      socket = new FakeSocket(url);
      return socket;
    },
    page,
  );
  return { t, socket };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("WebSocketTransport", () => {
  it("says hello with the secret, then sends requests in order once accepted", async () => {
    const { t, socket } = open();
    expect(socket.url).toBe("ws://127.0.0.1:4242/.kestrova/bridge");
    const first = t.send({ t: "storage.snapshot" });
    const second = t.send({ t: "call", name: "kestrova/a.B.C", args: [1] });
    socket.fire("open");
    await tick();
    // Nothing but the hello goes out before the program accepts it.
    expect(socket.sent).toEqual([{ hello: SECRET }]);
    socket.frame({ ready: true });
    await tick();
    expect(socket.sent.slice(1)).toEqual([
      { id: 1, request: { t: "storage.snapshot" } },
      { id: 2, request: { t: "call", name: "kestrova/a.B.C", args: [1] } },
    ]);
    // Replies may come in any order; each finds its request.
    socket.frame({ id: 2, reply: { ok: false, error: "no" } });
    socket.frame({ id: 1, reply: { ok: true, result: { a: "b" } } });
    await expect(second).resolves.toEqual({ ok: false, error: "no" });
    await expect(first).resolves.toEqual({ ok: true, result: { a: "b" } });
  });

  it("delivers events in order and ignores malformed frames", async () => {
    const { t, socket } = open();
    const got: unknown[] = [];
    const off = t.listen((e) => got.push(e));
    socket.frame({ event: { name: "a", data: { n: 1 } } });
    socket.frame("{");
    socket.frame({ event: null });
    socket.frame({ event: { data: 1 } });
    socket.frame({ id: 99, reply: { ok: true, result: 1 } });
    socket.fire("message", new ArrayBuffer(2));
    socket.frame({ event: { name: "b" } });
    off();
    socket.frame({ event: { name: "c", data: 3 } });
    expect(got).toEqual([
      { name: "a", data: { n: 1 } },
      { name: "b", data: null },
    ]);
  });

  it("fails pending and later requests once the connection ends or is refused", async () => {
    const { t, socket } = open();
    socket.fire("open");
    socket.frame({ ready: true });
    const pending = t.send({ t: "storage.snapshot" });
    await tick();
    socket.frame({ id: 1, reply: { nope: 1 } });
    await expect(pending).rejects.toMatchObject({ message: "bridge: malformed reply" });
    const lost = t.send({ t: "storage.clear" });
    await tick();
    socket.fire("close");
    await expect(lost).rejects.toMatchObject({
      name: "TransportError",
      message: "bridge: connection closed",
    });
    await expect(t.send({ t: "storage.clear" })).rejects.toMatchObject({
      message: "bridge: connection closed",
    });

    // Refused before it was accepted: requests made meanwhile fail too.
    const refused = open();
    const waiting = refused.t.send({ t: "storage.snapshot" });
    refused.socket.fire("open");
    refused.socket.fire("error");
    await expect(waiting).rejects.toMatchObject({ message: "bridge: connection closed" });

    const broken = open();
    broken.socket.fire("open");
    broken.socket.frame({ ready: true });
    broken.socket.failSend = true;
    await expect(broken.t.send({ t: "storage.clear" })).rejects.toMatchObject({
      message: "bridge: socket gone",
    });
  });

  it("closes its window once the program is gone, but not while leaving or before accepted", async () => {
    type Case = { name: string; events: Array<"ready" | "close" | "error" | "leave">; closed: number };
    const cases: Case[] = [
      { name: "the program ended", events: ["ready", "close"], closed: 1 },
      { name: "an error, then the close", events: ["ready", "error", "close"], closed: 1 },
      { name: "refused before accepted", events: ["close"], closed: 0 },
      { name: "the page is reloading", events: ["ready", "leave", "close"], closed: 0 },
    ];
    for (const c of cases) {
      const page = new FakePage();
      const { t, socket } = open(page);
      socket.fire("open");
      const pending = t.send({ t: "storage.snapshot" }).catch((e: unknown) => e);
      for (const e of c.events) {
        if (e === "ready") socket.frame({ ready: true });
        else if (e === "leave") page.leave();
        else socket.fire(e);
        await tick();
      }
      expect(page.closed, c.name).toBe(c.closed);
      // Whatever the page does with its window, its requests fail rather than hang.
      expect(await pending, c.name).toMatchObject({ message: "bridge: connection closed" });
    }
  });

  it("lets the page end what it holds before its window closes, for a bounded time", async () => {
    const lose = () => {
      const page = new FakePage();
      const { socket } = open(page);
      socket.fire("open");
      socket.frame({ ready: true });
      socket.fire("close");
      return page;
    };
    // The window waits for the page's ending, whether it succeeds or fails.
    const order: string[] = [];
    let ended!: () => void;
    const offSlow = onProgramGone(() => {
      order.push("slow");
      return new Promise<void>((r) => (ended = r));
    });
    const offFailing = onProgramGone(() => {
      order.push("failing");
      throw new Error("nothing to end");
    });
    const page = lose();
    await tick();
    expect(order).toEqual(["slow", "failing"]);
    expect(page.closed).toBe(0);
    ended();
    await tick();
    expect(page.closed).toBe(1);
    offFailing();

    // An ending that never settles holds the window only for the grace.
    vi.useFakeTimers();
    try {
      const offHung = onProgramGone(() => new Promise(() => {}));
      const hung = lose();
      await vi.advanceTimersByTimeAsync(PROGRAM_GONE_GRACE_MS - 1);
      expect(hung.closed).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(hung.closed).toBe(1);
      offHung();
    } finally {
      vi.useRealTimers();
    }

    // A handler taken back is not called.
    offSlow();
    order.length = 0;
    const last = lose();
    await tick();
    expect(order).toEqual([]);
    expect(last.closed).toBe(1);
  });

  it("finds the bridge only on the loopback page server with a well-formed secret", async () => {
    const page = new FakePage();
    const at = (href: string) =>
      ({
        location: new URL(href),
        addEventListener: page.addEventListener.bind(page),
        close: page.close.bind(page),
      }) as unknown as Window;
    expect(bridgeURL(at(`http://127.0.0.1:4242/session.html?x=1#${SECRET}`))).toBe(
      "ws://127.0.0.1:4242/.kestrova/bridge",
    );
    expect(bridgeSecret(at(`http://127.0.0.1:4242/session.html#${SECRET}`))).toBe(SECRET);
    for (const href of [
      "https://127.0.0.1:4242/",
      "http://localhost:4242/",
      "http://127.0.0.1/",
      "app://main/index.html",
    ]) {
      expect(bridgeURL(at(href))).toBeUndefined();
    }
    for (const hash of ["", "#", `#${SECRET.slice(1)}`, `#${SECRET.toUpperCase()}`, `#${SECRET}0`]) {
      expect(bridgeSecret(at(`http://127.0.0.1:4242/${hash}`))).toBeUndefined();
    }

    let opened: FakeSocket | undefined;
    const t = detectTransport(at(`http://127.0.0.1:4242/session.html#${SECRET}`), (url) => {
      opened = new FakeSocket(url);
      return opened;
    });
    expect(t).toBeInstanceOf(WebSocketTransport);
    expect(opened?.url).toBe("ws://127.0.0.1:4242/.kestrova/bridge");
    // The window the page is shown in is the one that closes when its program is gone.
    opened?.fire("open");
    opened?.frame({ ready: true });
    opened?.fire("close");
    await tick();
    expect(page.closed).toBe(1);
    expect(() => detectTransport(at("http://127.0.0.1:4242/session.html"))).toThrow(
      "bridge: this page is not shown by the program",
    );
  });
});
