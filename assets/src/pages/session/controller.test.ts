import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Client } from "../../client/client";
import { FakeTransport } from "../../client/fake";
import type { Reply, Request } from "../../client/protocol";
import { SessionController, tokenFrom } from "./controller";
import type { KeyValue, Screen } from "./controller";
import type { PortEvent } from "./engine";
import { formatID, validID } from "./logic";

const SID = "AAAAAAAAAAAAAAAAAAAAAA";
const OTHER = "BBBBBBBBBBBBBBBBBBBBBB";

function withCheckDigit(body: string): string {
  for (let d = 0; d <= 9; d++) if (validID(body + d)) return body + d;
  throw new Error("no digit");
}
const PARTNER = withCheckDigit("12345678");

class MemoryStorage implements KeyValue {
  readonly items = new Map<string, string>();
  readonly removed: string[] = [];
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  async setItem(key: string, value: string): Promise<void> {
    this.items.set(key, value);
  }
  async removeItem(key: string): Promise<void> {
    this.removed.push(key);
    this.items.delete(key);
  }
}

type Answer = (args: unknown[]) => unknown;

/** The program's side: answers per method (a thrown value becomes the call's error). */
function program(answers: Record<string, Answer> = {}) {
  const calls: Array<[string, unknown[]]> = [];
  const transport = new FakeTransport((req: Request): Reply => {
    if (req.t !== "call") return { ok: true, result: null };
    const method = req.name.replace(/^kestrova\/internal\/desktop\//, "");
    calls.push([method, req.args]);
    const fn = answers[method];
    if (!fn) return { ok: true, result: defaults[method] ?? null };
    try {
      return { ok: true, result: fn(req.args) };
    } catch (error) {
      return { ok: false, error };
    }
  });
  const defaults: Record<string, unknown> = {
    "host.Service.GetSettings": { general: { device_name: "Desk", hide_ip: false } },
    "host.Service.GetSystemLanguage": "en",
    "host.Service.GetNetwork": { force_turn: false },
    "bridge.ViewerService.Connect": SID,
    "bridge.ViewerService.IceServers": [{ urls: ["turn:t"], username: "u", credential: "c" }],
  };
  const client = new Client(transport);
  return {
    client,
    transport,
    calls,
    named: (m: string) => calls.filter((c) => c[0] === m).map((c) => c[1]),
  };
}

async function flush(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

function launchRequest(over: Record<string, unknown> = {}): string {
  return JSON.stringify({ id: PARTNER, mode: "control", files: false, ...over });
}

async function launched(opts: { request?: string | null; answers?: Record<string, Answer>; storage?: MemoryStorage } = {}) {
  const storage = opts.storage ?? new MemoryStorage();
  const request = opts.request === undefined ? launchRequest() : opts.request;
  if (request !== null) storage.items.set("kestrova.connect.tok", request);
  const p = program(opts.answers);
  const ctl = new SessionController({ client: p.client, storage, token: "tok", now: () => Date.now() });
  await ctl.launch();
  await flush();
  return { ...p, ctl, storage, screen: () => ctl.screen.get() };
}

const sas = (over: Record<string, unknown> = {}) => ({ sid: SID, sas: "123 456", peer_id: PARTNER, fingerprint: "fp", pin: "match", view_only: false, ...over });
const accepted = (over: Record<string, unknown> = {}) => ({ sid: SID, granted: ["screen.view"], host_name: "Office PC", features: [], fingerprint: "fp", pin: "match", ...over });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(5_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("launch", () => {
  it("reads and removes the request at once, so that a reload finds none", async () => {
    const storage = new MemoryStorage();
    const first = await launched({ storage });
    expect(storage.removed).toEqual(["kestrova.connect.tok"]);
    expect(first.named("bridge.ViewerService.Connect")).toEqual([[PARTNER, ["screen.view", "input.control"], "Desk"]]);
    expect(first.named("sessionwin.Service.Bind")).toEqual([["tok", SID]]);
    const reload = await launched({ storage, request: null });
    expect(reload.screen()).toEqual({ t: "failed", message: "desktop.session.failed" });
    expect(reload.named("bridge.ViewerService.Connect")).toEqual([]);
  });

  it.each([
    ["mode files", launchRequest({ mode: "files" }), null],
    ["a bad check digit", launchRequest({ id: PARTNER.slice(0, 8) + String((Number(PARTNER[8]) + 1) % 10) }), null],
    ["a grouped ID", launchRequest({ id: formatID(PARTNER) }), null],
    ["not JSON", "{", null],
    ["view", launchRequest({ mode: "view" }), ["screen.view"]],
    ["files in view mode", launchRequest({ mode: "view", files: true }), ["screen.view", "fs.browse"]],
    ["files in control mode", launchRequest({ files: true }), ["screen.view", "fs.browse"]],
    ["files not exactly true", launchRequest({ files: "yes" }), ["screen.view", "input.control"]],
  ])("with %s asks for the right capabilities or nothing", async (_, request, caps) => {
    const r = await launched({ request });
    if (caps === null) {
      expect(r.screen().t).toBe("failed");
      expect(r.named("bridge.ViewerService.Connect")).toEqual([]);
    } else {
      expect(r.named("bridge.ViewerService.Connect")[0]?.[1]).toEqual(caps);
    }
  });

  it.each([
    ["hide_ip alone", { general: { hide_ip: true } }, { force_turn: false }, true, "Kestrova"],
    ["force_turn alone", { general: { device_name: "  " } }, { force_turn: true }, true, "Kestrova"],
    ["neither", { general: { device_name: "Laptop" } }, {}, false, "Laptop"],
    ["failed calls", undefined, undefined, false, "Kestrova"],
  ])("with %s computes the viewer name and relay-only", async (_, settings, network, relayOnly, name) => {
    const fail = () => {
      throw "host: no store";
    };
    const r = await launched({
      answers: {
        "host.Service.GetSettings": settings === undefined ? fail : () => settings,
        "host.Service.GetNetwork": network === undefined ? fail : () => network,
      },
    });
    expect(r.ctl.info.get()).toMatchObject({ relayOnly, viewerName: name });
    expect(r.named("bridge.ViewerService.Connect")[0]?.[2]).toBe(name);
  });
});

describe("connect failures", () => {
  it.each<[string, unknown, Screen]>([
    ["a changed key", { code: "key_changed", old_fingerprint: "old", new_fingerprint: "new" }, { t: "keyChanged", id: "", oldFingerprint: "old", newFingerprint: "new" }],
    ["not a host", { code: "not_a_host" }, { t: "notAHost" }],
    ["offline", { code: "offline" }, { t: "ended", end: { kind: "error", code: "offline" } }],
    ["an unknown code", { code: "weird" }, { t: "ended", end: { kind: "error", code: "internal" } }],
    ["a plain text error", "bridge: boom", { t: "ended", end: { kind: "error", code: "internal" } }],
  ])("shows %s", async (_, error, screen) => {
    const r = await launched({
      answers: {
        "bridge.ViewerService.Connect": () => {
          throw error;
        },
      },
    });
    if (screen.t === "keyChanged") screen.id = PARTNER;
    expect(r.screen()).toEqual(screen);
    expect(r.named("sessionwin.Service.Bind")).toEqual([]);
  });

  it("confirms a changed key and connects again; a failed confirmation ends with internal", async () => {
    let first = true;
    const r = await launched({
      answers: {
        "bridge.ViewerService.Connect": () => {
          if (!first) return SID;
          first = false;
          throw { code: "key_changed", old_fingerprint: "old", new_fingerprint: "new" };
        },
      },
    });
    await r.ctl.confirmKeyChange();
    await flush();
    expect(r.named("bridge.ViewerService.ConfirmKeyChange")).toEqual([[PARTNER]]);
    expect(r.named("bridge.ViewerService.Connect")).toHaveLength(2);
    expect(r.screen()).toEqual({ t: "starting" });

    const bad = await launched({
      answers: {
        "bridge.ViewerService.Connect": () => {
          throw { code: "key_changed", old_fingerprint: "old", new_fingerprint: "new" };
        },
        "bridge.ViewerService.ConfirmKeyChange": () => {
          throw { code: "bad_request" };
        },
      },
    });
    await bad.ctl.confirmKeyChange();
    expect(bad.screen()).toEqual({ t: "ended", end: { kind: "error", code: "internal" } });
  });

  it("offers no confirmation without both fingerprints", async () => {
    const r = await launched({
      answers: {
        "bridge.ViewerService.Connect": () => {
          throw { code: "key_changed", new_fingerprint: "new" };
        },
      },
    });
    await r.ctl.confirmKeyChange();
    expect(r.named("bridge.ViewerService.ConfirmKeyChange")).toEqual([]);
  });
});

describe("waiting", () => {
  it("takes any sid until Connect returns, then only its own", async () => {
    let release!: (v: unknown) => void;
    const storage = new MemoryStorage();
    storage.items.set("kestrova.connect.tok", launchRequest());
    const p = program({});
    // Hold Connect's answer: the sas comes first, with whatever sid.
    p.transport.handler = (req: Request) => {
      if (req.t === "call" && req.name.endsWith("Connect")) return new Promise<Reply>((res) => (release = (v) => res({ ok: true, result: v })));
      return { ok: true, result: req.t === "call" && req.name.endsWith("GetSettings") ? {} : null };
    };
    const ctl = new SessionController({ client: p.client, storage, token: "tok" });
    const done = ctl.launch();
    await flush();
    p.transport.emit("viewer.sas", sas({ sid: OTHER, pin: "none", view_only: true }));
    expect(ctl.screen.get()).toMatchObject({ t: "waiting", sas: { pin: "none", view_only: true } });
    release(SID);
    await done;
    p.transport.emit("viewer.rejected", { sid: OTHER, reason: "denied" });
    expect(ctl.screen.get().t).toBe("waiting");
    p.transport.emit("viewer.rejected", { sid: SID, reason: "unsupported_version" });
    expect(ctl.screen.get()).toEqual({ t: "notAHost" });
  });

  it.each([
    ["view-only, unsupported_version", true, "unsupported_version", { t: "notAHost" }],
    ["view-only, view_only", true, "view_only", { t: "notAHost" }],
    ["normal, unsupported_version", false, "unsupported_version", { t: "ended", end: { kind: "rejected", reason: "unsupported_version" } }],
    ["normal, denied", false, "denied", { t: "ended", end: { kind: "rejected", reason: "denied" } }],
  ])("shows a %s refusal", async (_, viewOnly, reason, screen) => {
    const r = await launched();
    r.transport.emit("viewer.sas", sas({ view_only: viewOnly }));
    r.transport.emit("viewer.rejected", { sid: SID, reason });
    expect(r.screen()).toEqual(screen);
  });

  it("shows a code-carrying end with the new-device flag and wait, and ignores one without a code", async () => {
    const r = await launched();
    r.transport.emit("viewer.sas", sas());
    r.transport.emit("viewer.ended", { sid: SID, reason: "user" });
    expect(r.screen().t).toBe("waiting");
    r.transport.emit("viewer.ended", { sid: SID, reason: "error", code: "rate_limited", relay_reason: "rate_limited_new_id", retry_after: 0 });
    expect(r.screen()).toEqual({ t: "ended", end: { kind: "error", code: "rate_limited", newDevice: true } });
  });

  it("drops payloads that fail the checks", async () => {
    const r = await launched();
    r.transport.emit("viewer.sas", sas({ pin: "maybe" }));
    r.transport.emit("viewer.sas", sas({ view_only: "yes" }));
    r.transport.emit("viewer.sas", { ...sas(), sas: 123456 });
    expect(r.screen().t).toBe("starting");
  });

  it("cancels the request with its sid and closes the window", async () => {
    const r = await launched();
    r.transport.emit("viewer.sas", sas());
    await r.ctl.cancelWait();
    expect(r.calls.slice(-2)).toEqual([
      ["bridge.ViewerService.Cancel", [SID]],
      ["sessionwin.Service.Close", ["tok"]],
    ]);
  });
});

describe("accepted session", () => {
  async function accept(opts: Parameters<typeof launched>[0] = {}) {
    const r = await launched(opts);
    r.transport.emit("viewer.sas", sas());
    r.transport.emit("viewer.accepted", accepted());
    // The offer comes while the page still waits for its ICE servers.
    r.transport.emit("viewer.offer", { sid: SID, sdp: "v=0", ice_restart: false });
    r.transport.emit("viewer.offer", { sid: OTHER, sdp: "other", ice_restart: false });
    await flush();
    const s = r.screen();
    if (s.t !== "session") throw new Error(`screen ${s.t}`);
    return { ...r, handoff: s.handoff };
  }

  it("hands over with the ICE servers and keeps the port's events until the engine subscribes", async () => {
    const r = await accept();
    expect(r.handoff).toMatchObject({ hostId: PARTNER, hostName: "Office PC", pinned: true, relayOnly: false, iceServers: [{ urls: ["turn:t"], username: "u", credential: "c" }] });
    r.transport.emit("viewer.ice", { sid: SID, done: false, candidate: { candidate: "c1", sdp_mid: "0", sdp_mline_index: 0, ufrag: "f" } });
    r.transport.emit("viewer.ice", { sid: SID, done: true });
    const got: PortEvent[] = [];
    r.handoff.port.subscribe((e) => got.push(e));
    r.transport.emit("viewer.ended", { sid: SID, reason: "host_closed" });
    r.transport.emit("viewer.ended", { sid: SID, reason: "error", code: "bad_request" });
    expect(got).toEqual([
      { t: "offer", sdp: "v=0", iceRestart: false },
      { t: "candidate", candidate: { candidate: "c1", sdp_mid: "0", sdp_mline_index: 0, ufrag: "f" } },
      { t: "iceDone" },
      { t: "ended", end: { kind: "ended", reason: "host_closed", byHost: true } },
      { t: "ended", end: { kind: "error", code: "bad_request" } },
    ]);
    expect(r.screen().t).toBe("session");
  });

  it("passes the engine's calls to the bridge with the sid, ends only with the three reasons", async () => {
    const r = await accept();
    const port = r.handoff.port;
    await port.answer("v=0 answer");
    await port.candidate({ candidate: "c", sdp_mid: "", sdp_mline_index: 0, ufrag: "" });
    await port.iceDone();
    await port.activate();
    await port.end("host_closed");
    r.handoff.onSelectedPair("relay", "host");
    await flush();
    expect(r.calls.slice(-6)).toEqual([
      ["bridge.ViewerService.SendAnswer", [SID, "v=0 answer"]],
      ["bridge.ViewerService.SendIce", [SID, { candidate: "c", sdp_mid: "", sdp_mline_index: 0, ufrag: "" }]],
      ["bridge.ViewerService.SendIceDone", [SID]],
      ["bridge.ViewerService.Activate", [SID]],
      ["bridge.ViewerService.End", [SID, "user"]],
      ["bridge.ViewerService.ReportTransport", [SID, "relay", "host"]],
    ]);
  });

  it("starts without ICE servers when the call fails or answers badly", async () => {
    for (const answer of [() => { throw { code: "internal" }; }, () => [{ urls: "turn:t" }]]) {
      const r = await accept({ answers: { "bridge.ViewerService.IceServers": answer } });
      expect(r.handoff.iceServers).toEqual([]);
    }
  });

  it("records the contact at acceptance and the history at the end, as files when asked", async () => {
    const storage = new MemoryStorage();
    storage.items.set("kestrova.contacts", JSON.stringify([{ id: PARTNER, name: "", note: "n", favorite: true, addedAtMs: 1 }, { id: "bad" }]));
    storage.items.set("kestrova.history", JSON.stringify(Array.from({ length: 200 }, (_, i) => ({ partnerId: String(i) }))));
    const r = await accept({ storage, request: launchRequest({ files: true }) });
    expect(JSON.parse(storage.items.get("kestrova.contacts")!)).toEqual([
      { id: PARTNER, name: "Office PC", note: "n", favorite: true, addedAtMs: 1, lastConnectedMs: 5_000_000 },
    ]);
    await vi.advanceTimersByTimeAsync(61_600);
    r.handoff.onEnd({ kind: "failure", failure: "control_lost" });
    r.handoff.onEnd({ kind: "ended", reason: "user", byHost: false });
    const history = JSON.parse(storage.items.get("kestrova.history")!) as unknown[];
    expect(history).toHaveLength(200);
    expect(history[0]).toEqual({ partnerId: PARTNER, partnerName: "Office PC", mode: "files", startedAtMs: 5_000_000, durationSec: 62, direction: "outgoing" });
    expect(history[1]).toEqual({ partnerId: "0" });
    expect(r.screen()).toEqual({ t: "ended", end: { kind: "failure", failure: "control_lost" } });
  });

  it("leaves the session's ends to the engine once accepted", async () => {
    const r = await accept();
    r.transport.emit("viewer.ended", { sid: SID, reason: "error", code: "timeout" });
    r.transport.emit("viewer.rejected", { sid: SID, reason: "denied" });
    expect(r.screen().t).toBe("session");
  });
});

it("takes the window token from the address", () => {
  expect(tokenFrom("?w=abc&x=1")).toBe("abc");
  expect(tokenFrom("")).toBe("");
});

describe("cancelling before the sid is known", () => {
  it("waits for Connect's sid and withdraws the request before closing", async () => {
    let release!: (v: unknown) => void;
    const storage = new MemoryStorage();
    storage.items.set("kestrova.connect.tok", launchRequest());
    const p = program({});
    const calls: string[] = [];
    p.transport.handler = (req: Request) => {
      if (req.t !== "call") return { ok: true, result: null };
      calls.push(`${req.name.split(".").pop()} ${JSON.stringify(req.args)}`);
      if (req.name.endsWith("Connect")) return new Promise<Reply>((res) => (release = (v) => res({ ok: true, result: v })));
      return { ok: true, result: null };
    };
    const ctl = new SessionController({ client: p.client, storage, token: "tok" });
    void ctl.launch();
    await flush();
    p.transport.emit("viewer.sas", sas());
    const cancelled = ctl.cancelWait();
    await flush();
    expect(calls.filter((c) => c.startsWith("Cancel") || c.startsWith("Close"))).toEqual([]);
    release(SID);
    await cancelled;
    expect(calls.slice(-3)).toEqual([`Bind ["tok","${SID}"]`, `Cancel ["${SID}"]`, `Close ["tok"]`]);
  });
});
