import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Client } from "../../client";
import { FakeTransport } from "../../client/fake";
import type { Request } from "../../client/protocol";
import { IdentityWatch, LanguageSwitch, faceOf, openSession, realTimers, startUp } from "./controller";
import type { Store } from "./controller";
import { ValidID } from "./id";
import { TRAY_KEYS } from "./logic";
import type { Identity } from "./logic";
import { CONTACTS_KEY, readContacts } from "./records";

type Handler = (name: string, args: unknown[]) => unknown;

function fake(handler: Handler) {
  const transport = new FakeTransport((r: Request) => {
    if (r.t !== "call") return { ok: true, result: null };
    try {
      return { ok: true, result: handler(r.name.replace(/^kestrova/, ""), r.args) };
    } catch (e) {
      return { ok: false, error: (e as Error).message };
    }
  });
  return { transport, client: new Client(transport) };
}

const calls = (t: FakeTransport) =>
  t.sent.flatMap((r) => (r.t === "call" ? [{ name: r.name.replace(/^kestrova/, ""), args: r.args }] : []));

class MemStore implements Store {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
    return Promise.resolve();
  }
}

const settings = (language: string, theme = "dark") => ({
  general: {
    device_name: "pc",
    language,
    theme,
    sound_on_request: true,
    hide_ip: false,
    chat_mute: false,
    chat_off: false,
    annotations_on: false,
    hardware_encoding_off: false,
  },
  security: { blocked_ids: [], known_devices: [] },
});

describe("start-up", () => {
  afterEach(() => vi.useRealTimers());

  it("chooses the face from the query and the edition", () => {
    expect(faceOf("?window=setup", "support")).toBe("setup");
    expect(faceOf("", "support")).toBe("support");
    expect(faceOf("", "full")).toBe("full");
    expect(faceOf("?window=main", undefined)).toBe("full");
  });

  it("takes the settings' language and theme, else the system's language", async () => {
    const { client } = fake((name) => {
      if (name.endsWith(".Edition")) return "support";
      if (name.endsWith(".GetSettings")) return settings("", "light");
      if (name.endsWith(".GetSystemLanguage")) return "he";
      return null;
    });
    const s = await startUp(client, "");
    expect(s).toMatchObject({ face: "support", language: "he", theme: "light", systemLanguage: "he" });
  });

  it("counts a failed edition as the shell and waits at most a second for the rest", async () => {
    vi.useFakeTimers();
    const { client } = fake((name) => {
      if (name.endsWith(".Edition")) throw new Error("no");
      if (name.endsWith(".GetSystemLanguage")) return "de";
      return new Promise(() => {});
    });
    // A handler answering a never-settling promise holds the settings back.
    let done = false;
    const p = startUp(client, "").then((s) => {
      done = true;
      return s;
    });
    await vi.advanceTimersByTimeAsync(999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const s = await p;
    expect(s).toMatchObject({ face: "full", language: "de", theme: "system", settings: null });
  });
});

describe("identity", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const ident = (extra: Partial<Identity>): Identity => ({
    enrolled: true,
    id: "123456789",
    fingerprint: "f",
    certNotAfter: "",
    ephemeral: false,
    ephemeralExpired: false,
    status: "online",
    version: "1",
    server: "",
    ...extra,
  });

  it("is read again on app:status, and a malformed answer keeps the last good one", async () => {
    let answer: unknown = ident({});
    const { client, transport } = fake(() => answer);
    const seen: Array<Identity | null> = [];
    const w = new IdentityWatch(client, (id) => seen.push(id), realTimers);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.identity?.status).toBe("online");
    answer = ident({ status: "offline" });
    transport.emit("app:status", null);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.identity?.status).toBe("offline");
    answer = { status: "online" };
    transport.emit("app:status", null);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.identity?.status).toBe("offline");
    expect(calls(transport).filter((c) => c.name.endsWith(".GetIdentity"))).toHaveLength(3);
    w.close();
  });

  it("shows the temporary ID expired within 250 ms of its end", async () => {
    const start = Date.parse("2030-01-01T00:00:00Z");
    vi.setSystemTime(start);
    const end = start + 60_000;
    // The program keeps answering the same identity; the page's clock decides.
    const { client, transport } = fake(() => ident({ ephemeral: true, certNotAfter: new Date(end).toISOString() }));
    let expiredNow = false;
    let at = 0;
    const w = new IdentityWatch(client, (_, e) => {
      if (e && !expiredNow) at = Date.now();
      expiredNow = e;
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(expiredNow).toBe(false);
    await vi.advanceTimersByTimeAsync(end - start - 1);
    expect(expiredNow).toBe(false);
    await vi.advanceTimersByTimeAsync(251);
    expect(expiredNow).toBe(true);
    expect(at - end).toBeLessThanOrEqual(250);
    expect(calls(transport).filter((c) => c.name.endsWith(".GetIdentity"))).toHaveLength(2);
    w.close();
  });
});

describe("language", () => {
  it("sends the eight tray texts on every change in the shell, none in the support view", async () => {
    const { client, transport } = fake(() => null);
    const applied: string[] = [];
    const texts = (lang: string) => (key: string) => `${lang}:${key}`;
    const shell = new LanguageSwitch(client, "full", (l) => applied.push(l), texts);
    shell.set("en");
    shell.set("en");
    shell.set("de");
    await Promise.resolve();
    const sent = calls(transport).filter((c) => c.name.endsWith(".SetTrayLabels"));
    expect(sent).toHaveLength(2);
    expect(Object.keys(sent[1]!.args[0] as object)).toEqual([...TRAY_KEYS]);
    expect((sent[1]!.args[0] as Record<string, string>).quit).toBe("de:tray.quit");
    expect(applied).toEqual(["en", "de"]);

    const support = fake(() => null);
    const view = new LanguageSwitch(support.client, "support", () => {}, texts);
    view.set("ru");
    view.set("uk");
    await Promise.resolve();
    expect(calls(support.transport)).toHaveLength(0);
  });
});

describe("connecting", () => {
  const id = (() => {
    for (let v = 200000000; ; v++) if (ValidID(String(v))) return String(v);
  })();
  const t = (key: string, vars?: Record<string, string>) => key + (vars ? JSON.stringify(vars) : "");

  it("stores one request per window and marks the contact", async () => {
    let n = 0;
    const { client, transport } = fake(() => "tok" + ++n);
    const store = new MemStore();
    expect(await openSession(client, store, id, "control", t, () => 5)).toBeNull();
    expect(await openSession(client, store, id, "files", t, () => 6)).toBeNull();
    expect(JSON.parse(store.getItem("kestrova.connect.tok1")!)).toEqual({ id, mode: "control", files: false });
    expect(JSON.parse(store.getItem("kestrova.connect.tok2")!)).toEqual({ id, mode: "view", files: true });
    const opens = calls(transport);
    expect(opens.map((c) => c.name)).toEqual([
      "/internal/desktop/sessionwin.Service.Open",
      "/internal/desktop/sessionwin.Service.Open",
    ]);
    expect(opens[0]!.args[0]).toContain(id.slice(0, 3) + "-");
    expect(readContacts(store.getItem(CONTACTS_KEY))).toEqual([
      { id, name: "", note: "", favorite: false, lastConnectedMs: 6, addedAtMs: 5 },
    ]);
  });

  it("shows a failure and stores nothing when the window cannot open", async () => {
    const { client } = fake(() => {
      throw new Error("sessionwin: open window: no");
    });
    const store = new MemStore();
    expect(await openSession(client, store, id, "control", t)).toBe("connect.error.window");
    expect(store.items.size).toBe(0);
  });
});
