import { describe, expect, it, vi } from "vitest";

import { deferred, FakeTransport } from "./fake";
import type { Reply, Request } from "./protocol";
import { PageStorage } from "./storage";

const ok = (result: unknown = null): Reply => ({ ok: true, result });

describe("PageStorage.load", () => {
  it("applies changes that arrive while the snapshot is on its way after it", async () => {
    const snap = deferred<Reply>();
    const t = new FakeTransport(() => snap.promise);
    const loading = PageStorage.load(t);
    await Promise.resolve();
    // Taken before the snapshot (which already holds it) and after it (which does not).
    t.emit("storage:change", { key: "lang", value: "de" });
    t.emit("storage:change", { key: "theme", value: "dark" });
    snap.resolve(ok({ lang: "de", size: "9" }));
    const s = await loading;
    expect(Object.fromEntries(s.keys().map((k) => [k, s.getItem(k)]))).toEqual({
      lang: "de",
      size: "9",
      theme: "dark",
    });
    expect(t.sent).toEqual([{ t: "storage.snapshot" }]);
  });

  it("fails without storage and stops listening", async () => {
    const t = new FakeTransport(() => ({ ok: false, error: "webview: no page storage" }));
    await expect(PageStorage.load(t)).rejects.toThrow("webview: no page storage");
    expect(t.listening).toBe(0);
  });
});

describe("PageStorage", () => {
  async function loaded(handler?: (r: Request) => Reply | Promise<Reply>) {
    const t = new FakeTransport((r) => (r.t === "storage.snapshot" ? ok({ a: "1" }) : ok()));
    const s = await PageStorage.load(t);
    if (handler) t.handler = handler;
    return { t, s };
  }

  it("tells listeners of other windows' changes, not of its own", async () => {
    const { t, s } = await loaded();
    const seen = vi.fn();
    s.onChange(seen);
    await s.setItem("b", "2");
    t.emit("storage:change", { key: "b", value: "2", own: true });
    t.emit("storage:change", { key: "a", value: "x" });
    t.emit("storage:change", { key: "b", value: null });
    t.emit("storage:change", { key: null, value: null });
    t.emit("storage:change", { key: 7, value: "bad" });
    expect(seen.mock.calls).toEqual([
      [{ key: "a", oldValue: "1", newValue: "x" }],
      [{ key: "b", oldValue: "2", newValue: null }],
      [{ key: null, oldValue: null, newValue: null }],
    ]);
    expect(s.length).toBe(0);
    expect(t.sent.slice(1)).toEqual([{ t: "storage.set", key: "b", value: "2" }]);
  });

  it("shows a write at once and keeps the store unchanged when it is refused", async () => {
    const answer = deferred<Reply>();
    const { s } = await loaded(() => answer.promise);
    const writing = s.setItem("a", "big");
    expect(s.getItem("a")).toBe("big");
    answer.resolve({
      ok: false,
      error: "QuotaExceededError: the page storage quota has been exceeded",
    });
    await expect(writing).rejects.toThrow(/^QuotaExceededError/);
    expect(s.getItem("a")).toBe("1");
  });

  // Two windows write one key; whatever order their replies and the change events arrive in,
  // this window's copy ends as the store does, which the events' order tells.
  it.each([
    ["other window first, reply after its event", ["other", "own", "reply"], "mine"],
    ["own first, reply after the other's event", ["own", "other", "reply"], "theirs"],
    ["own first, reply before the other's event", ["own", "reply", "other"], "theirs"],
    ["reply before the own echo", ["reply", "other", "own"], "mine"],
  ])("agrees with the store when %s", async (_, order, want) => {
    const answer = deferred<Reply>();
    const { t, s } = await loaded(() => answer.promise);
    const writing = s.setItem("k", "mine");
    for (const step of order) {
      if (step === "other") t.emit("storage:change", { key: "k", value: "theirs" });
      if (step === "own") t.emit("storage:change", { key: "k", value: "mine", own: true });
      if (step === "reply") {
        answer.resolve(ok());
        await writing;
      }
    }
    expect(s.getItem("k")).toBe(want);
  });

  it("hides removed and cleared keys while the program stores the change", async () => {
    const answer = deferred<Reply>();
    const { s } = await loaded(() => answer.promise);
    const removing = s.removeItem("a");
    expect(s.getItem("a")).toBeNull();
    const setting = s.setItem("b", "2");
    expect(s.getItem("b")).toBe("2");
    const clearing = s.clear();
    expect(s.getItem("b")).toBeNull();
    expect(s.length).toBe(0);
    answer.resolve(ok());
    await Promise.all([removing, setting, clearing]);
  });

  it("removes and clears through the program", async () => {
    const { t, s } = await loaded();
    await s.removeItem("a");
    await s.clear();
    expect(t.sent.slice(1)).toEqual([{ t: "storage.remove", key: "a" }, { t: "storage.clear" }]);
    await expect(s.setItem("a", 5 as unknown as string)).rejects.toThrow(TypeError);
  });
});
