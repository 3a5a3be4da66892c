import { describe, expect, it, vi } from "vitest";

import { WebKitTransport, webkitHandler } from "./webkit";

describe("WebKitTransport", () => {
  it("posts JSON text and reads the reply", async () => {
    const post = vi.fn(async (_: string) => '{"ok":true,"result":[1,"x"]}');
    const t = new WebKitTransport({ postMessage: post }, new EventTarget());
    await expect(t.send({ t: "call", name: "kestrova/a.B.C", args: [1, "x"] })).resolves.toEqual({
      ok: true,
      result: [1, "x"],
    });
    expect(post).toHaveBeenCalledWith('{"t":"call","name":"kestrova/a.B.C","args":[1,"x"]}');
  });

  it.each<[string, () => Promise<unknown>, string]>([
    ["a rejected post", () => Promise.reject(new Error("gone")), "bridge: gone"],
    ["a reply that is not text", async () => 3, "bridge: reply is not text"],
    ["a reply that is not JSON", async () => "{", "bridge: reply is not JSON"],
    ["a reply without ok", async () => '{"result":1}', "bridge: malformed reply"],
  ])("fails with a TransportError on %s", async (_, post, message) => {
    const t = new WebKitTransport({ postMessage: post }, new EventTarget());
    await expect(t.send({ t: "storage.snapshot" })).rejects.toMatchObject({
      name: "TransportError",
      message,
    });
  });

  it("delivers the program's DOM events in order and ignores malformed ones", () => {
    const target = new EventTarget();
    const t = new WebKitTransport({ postMessage: async () => "" }, target);
    const got = vi.fn();
    const off = t.listen(got);
    const send = (detail: unknown) =>
      target.dispatchEvent(new CustomEvent("kestrova:event", { detail }));
    send({ name: "a", data: { n: 1 } });
    send(null);
    send({ data: 1 });
    send({ name: "b" });
    off();
    send({ name: "c", data: 3 });
    expect(got.mock.calls).toEqual([[{ name: "a", data: { n: 1 } }], [{ name: "b", data: null }]]);
  });

  it("finds the program's handler only where one is installed", () => {
    const handler = { postMessage: async () => "" };
    expect(webkitHandler({ webkit: { messageHandlers: { kestrova: handler } } } as never)).toBe(
      handler,
    );
    expect(webkitHandler({ webkit: { messageHandlers: {} } } as never)).toBeUndefined();
    expect(webkitHandler({} as never)).toBeUndefined();
  });
});
