import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { marshalClipboard, splitClipboardText } from "../../kep/clipboard";
import { ClipboardExchange } from "./clipboard";
import type { ClipboardPorts } from "./clipboard";

function rig(over: Partial<ClipboardPorts> = {}, rights: Record<string, boolean> = { "clipboard.write": true, "clipboard.read": true }) {
  const sent: Array<Record<string, unknown>> = [];
  const asked: string[] = [];
  const sys = { text: "", written: [] as string[] };
  let open = true;
  const ports: ClipboardPorts = {
    agreed: () => true,
    ensureRight: async (cap) => {
      asked.push(cap);
      return rights[cap] ?? false;
    },
    send: (m) => {
      if (!open) return false;
      sent.push(JSON.parse(m) as Record<string, unknown>);
      return true;
    },
    system: {
      readText: async () => sys.text,
      writeText: async (t) => {
        sys.written.push(t);
        sys.text = t;
      },
    },
    timers: {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    },
    ...over,
  };
  const x = new ClipboardExchange(ports);
  return { x, sent, asked, sys, close: () => (open = false) };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("clipboard exchange", () => {
  it("is supported only when agreed and the page may use the system clipboard", () => {
    expect(rig().x.view.get().supported).toBe(true);
    expect(rig({ agreed: () => false }).x.view.get().supported).toBe(false);
    expect(rig({ system: null }).x.view.get().supported).toBe(false);
  });

  it("sends the clipboard when switched on and on focus only when it changed", async () => {
    const r = rig();
    r.sys.text = "one";
    await r.x.setSending(true);
    expect(r.asked).toEqual(["clipboard.write"]);
    expect(r.sent).toEqual([{ t: "clipboard.text", seq: 1, part: 0, parts: 1, text: "one" }]);
    expect(r.x.view.get()).toMatchObject({ sending: true, notice: "sent", pending: false, denied: false });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(r.x.view.get().notice).toBeNull();
    await r.x.onFocus();
    expect(r.sent.length).toBe(1);
    r.sys.text = "two";
    await r.x.onFocus();
    expect(r.sent.at(-1)).toMatchObject({ seq: 2, text: "two" });
    await r.x.sendNow();
    expect(r.sent.at(-1)).toMatchObject({ seq: 3, text: "two" });
    r.sys.text = "";
    await r.x.sendNow();
    expect(r.x.view.get().notice).toBe("empty");
    expect(r.sent.length).toBe(3);
  });

  it("does not send back a text received from the host", async () => {
    const r = rig();
    r.sys.text = "mine";
    await r.x.setSending(true);
    await r.x.setReceiving(true);
    for (const p of splitClipboardText(5, "from host")!) r.x.onMessage(marshalClipboard(p));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sys.written).toEqual(["from host"]);
    expect(r.x.view.get().notice).toBe("received");
    expect(r.x.received.get()).toEqual({ seq: 1, text: "from host" });
    await r.x.onFocus();
    expect(r.sent.map((m) => m.text)).toEqual(["mine"]);
  });

  it("joins a long text's parts and drops malformed ones", async () => {
    const r = rig();
    await r.x.setReceiving(true);
    const long = "é".repeat(40_000);
    const parts = splitClipboardText(1, long)!;
    expect(parts.length).toBe(2);
    r.x.onMessage("not json");
    r.x.onMessage(marshalClipboard(parts[0]!));
    expect(r.x.received.get()).toBeNull();
    r.x.onMessage(marshalClipboard(parts[1]!));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sys.written).toEqual([long]);
  });

  it("shows a refused right and sends nothing without it, nor over a closed channel or above 1 MiB", async () => {
    const r = rig({}, { "clipboard.write": false });
    r.sys.text = "x";
    await r.x.setSending(true);
    expect(r.x.view.get()).toMatchObject({ sending: false, denied: true, pending: false });
    expect(r.sent).toEqual([]);
    const c = rig();
    expect(c.x.sendText("z".repeat(1048577))).toBe(false);
    c.close();
    expect(c.x.sendText("y")).toBe(false);
    expect(c.sent).toEqual([]);
  });

  it.each([
    ["send now", (x: ClipboardExchange) => x.sendNow()],
    ["switching sending on", (x: ClipboardExchange) => x.setSending(true)],
  ])("delivers on the first %s that the host has to allow, though the page lost the focus meanwhile", async (_, act) => {
    // The browser lets the page read the clipboard while it has the person's click and the
    // focus; the host's prompt takes the focus (on a shared display) and its answer comes
    // seconds later, so a read after the answer is refused.
    let answer: (ok: boolean) => void = () => {};
    let focused = true;
    const r = rig({
      ensureRight: (cap) => {
        expect(cap).toBe("clipboard.write");
        return new Promise<boolean>((res) => (answer = res));
      },
      system: {
        readText: () => (focused ? Promise.resolve("from the click") : Promise.reject(new DOMException("Document is not focused.", "NotAllowedError"))),
        writeText: async () => {},
      },
    });
    const done = act(r.x);
    focused = false;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(r.sent).toEqual([]);
    answer(true);
    await done;
    expect(r.sent.map((m) => m.text)).toEqual(["from the click"]);
    expect(r.x.view.get()).toMatchObject({ denied: false, pending: false, notice: "sent" });
  });

  it("sends nothing read at the click when the host refuses, and clears a refused read once a read works", async () => {
    let answer: (ok: boolean) => void = () => {};
    let focused = true;
    let granted = false;
    const r = rig({
      ensureRight: async () => granted || new Promise<boolean>((res) => (answer = (ok) => res((granted = ok)))),
      system: {
        readText: () => (focused ? Promise.resolve("secret") : Promise.reject(new DOMException("Document is not focused.", "NotAllowedError"))),
        writeText: async () => {},
      },
    });
    const refused = r.x.sendNow();
    answer(false);
    await refused;
    expect(r.sent).toEqual([]);
    expect(r.x.view.get()).toMatchObject({ denied: true, sending: false });
    const on = r.x.setSending(true);
    answer(true);
    await on;
    expect(r.x.view.get()).toMatchObject({ denied: false, sending: true });
    focused = false;
    await r.x.sendNow();
    expect(r.x.view.get().denied).toBe(true);
    focused = true;
    await r.x.onFocus();
    expect(r.x.view.get().denied).toBe(false);
    expect(r.sent.map((m) => m.text)).toEqual(["secret"]);
  });

  it("writes nothing into the user's clipboard while receiving is off", () => {
    const r = rig();
    for (const p of splitClipboardText(1, "t")!) r.x.onMessage(marshalClipboard(p));
    expect(r.sys.written).toEqual([]);
    expect(r.x.received.get()).toEqual({ seq: 1, text: "t" });
  });
});
