import { describe, expect, it, vi } from "vitest";

import { CallError, Client } from "./client";
import { FakeTransport } from "./fake";
import type { Reply } from "./protocol";

describe("Client.call", () => {
  it("sends the full name and JSON arguments and resolves with the result", async () => {
    const t = new FakeTransport(() => ({ ok: true, result: { sum: 42 } }));
    const c = new Client(t);
    await expect(c.call("/internal/desktop/app.App.Add", 40, "2", { a: [1] })).resolves.toEqual({
      sum: 42,
    });
    expect(t.sent).toEqual([
      { t: "call", name: "kestrova/internal/desktop/app.App.Add", args: [40, "2", { a: [1] }] },
    ]);
  });

  it.each<[string, unknown, string]>([
    ["an error text", "no such peer", "no such peer"],
    ["a marshalled object with a message", { code: "x", message: "key changed" }, "key changed"],
    ["a marshalled object without one", { code: "key_changed" }, '{"code":"key_changed"}'],
  ])("rejects with %s as CallError", async (_, error, message) => {
    const c = new Client(new FakeTransport(() => ({ ok: false, error }) as Reply));
    const err = await c.call("/test.T.Fail").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CallError);
    expect((err as CallError).message).toBe(message);
    expect((err as CallError).data).toEqual(error);
  });

  it("refuses names outside the module and arguments JSON cannot carry, sending nothing", async () => {
    const t = new FakeTransport();
    const c = new Client(t);
    await expect(c.call("test.T.X")).rejects.toThrow(TypeError);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(c.call("/test.T.X", cyclic)).rejects.toThrow(TypeError);
    await expect(c.call("/test.T.X", 1n)).rejects.toThrow(TypeError);
    expect(t.sent).toEqual([]);
  });

  it("passes a transport failure on unchanged", async () => {
    const t = new FakeTransport(() => Promise.reject(new Error("bridge: gone")));
    await expect(new Client(t).call("/test.T.X")).rejects.toThrow("bridge: gone");
  });
});

describe("Client.on", () => {
  it("delivers each event to the listeners of its name until they unsubscribe", () => {
    const t = new FakeTransport();
    const c = new Client(t);
    const a = vi.fn();
    const b = vi.fn();
    const offA = c.on("peer", a);
    c.on("peer", b);
    c.on("other", b);
    expect(t.listening).toBe(1);
    t.emit("peer", { n: 1 });
    offA();
    t.emit("peer", 2);
    t.emit("unknown", 3);
    expect(a.mock.calls).toEqual([[{ n: 1 }]]);
    expect(b.mock.calls).toEqual([[{ n: 1 }], [2]]);
  });

  it("keeps delivering to the others when one listener throws", () => {
    vi.spyOn(globalThis, "queueMicrotask").mockImplementation(() => {});
    const t = new FakeTransport();
    const c = new Client(t);
    const after = vi.fn();
    c.on("e", () => {
      throw new Error("listener failed");
    });
    c.on("e", after);
    t.emit("e", 1);
    expect(after).toHaveBeenCalledWith(1);
    vi.restoreAllMocks();
  });
});
