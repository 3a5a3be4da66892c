import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Client } from "../../client/client";
import { FakeTransport } from "../../client/fake";
import { SessionPort, ViewerBridge } from "./bridge";
import { SessionEngine, OFFERED_FEATURES, candidateType, h264First, micSectionMid, recordingName, selectedPair } from "./engine";
import type { EngineOptions, FileService, IceServer } from "./engine";
import { FakeBrowser, FakeChannel, FakePort, FakeTransceiver, H264, VP8 } from "./fakes";
import { endMessage, fromEngineEnd } from "./logic";
import { textIn } from "./messages";

const OFFER = [
  "v=0",
  "m=video 9 UDP/TLS/RTP/SAVPF 96",
  "a=mid:0",
  "a=sendonly",
  "m=audio 9 UDP/TLS/RTP/SAVPF 111",
  "a=mid:1",
  "a=sendonly",
  "m=audio 9 UDP/TLS/RTP/SAVPF 111",
  "a=mid:2",
  "a=recvonly",
  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
  "a=mid:3",
  "",
].join("\r\n");

const TURN: IceServer = { urls: ["turn:relay.example:3478"], username: "u", credential: "c" };

function cand(text: string) {
  return { candidate: text, sdp_mid: "0", sdp_mline_index: 0, ufrag: "uf" };
}

async function flush(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

interface Rig {
  engine: SessionEngine;
  port: FakePort;
  browser: FakeBrowser;
  pairs: Array<[string, string]>;
}

function rig(over: Partial<EngineOptions> = {}): Rig {
  const port = new FakePort();
  const browser = new FakeBrowser();
  const pairs: Array<[string, string]> = [];
  const engine = new SessionEngine({
    port,
    browser,
    iceServers: [],
    relayOnly: false,
    onSelectedPair: (l, r) => pairs.push([l, r]),
    ...over,
  });
  return { engine, port, browser, pairs };
}

const hostHello = (over: Record<string, unknown> = {}) => ({
  t: "hello",
  proto: "kep/1",
  role: "host",
  features: ["video.h264", "chat.v1", "overlay.v1", "audio.mic", "record.v1", "cursor.v1", "something.else"],
  app: { name: "kestrova", version: "1.0.0", platform: "linux" },
  ...over,
});

/** A started engine with an applied offer and an open control channel. */
async function connected(r: Rig = rig(), opts: { hello?: boolean; up?: boolean } = {}): Promise<Rig & { ctl: FakeChannel }> {
  r.engine.start();
  r.port.emit({ t: "offer", sdp: OFFER, iceRestart: false });
  await flush();
  const ctl = r.browser.peer.openChannel("ke.control");
  ctl.open();
  if (opts.up !== false) r.browser.peer.setState("connected");
  if (opts.hello !== false) ctl.receive(hostHello());
  await flush();
  return { ...r, ctl };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("start", () => {
  it.each([
    ["no H.264 receiver", { codecs: [VP8] }, false, [], "h264_unsupported"],
    ["no codec list at all", { codecs: null }, false, [], "h264_unsupported"],
    ["relay-only without servers", {}, true, [], "no_relay"],
    ["relay-only with a STUN server only", {}, true, [{ urls: ["stun:s.example"], username: "u", credential: "c" }], "no_relay"],
    ["relay-only with a TURN URL but no credential", {}, true, [{ urls: ["turn:t.example"], username: "u", credential: "" }], "no_relay"],
  ] as const)("refuses with %s", (_, b, relayOnly, servers, failure) => {
    const r = rig({ relayOnly, iceServers: servers.map((s) => ({ ...s, urls: [...s.urls] })) });
    if ("codecs" in b) r.browser.codecs = b.codecs === null ? null : [...b.codecs];
    r.engine.start();
    const s = r.engine.state.get();
    expect(s.phase).toBe("ended");
    expect(s.end).toEqual({ kind: "failure", failure });
    expect(r.port.calls).toEqual([["end", "error"]]);
    expect(r.port.subscribed).toBe(false);
  });

  it("connects relay-only through a turns: server and makes the peer on the first offer", async () => {
    const r = rig({ relayOnly: true, iceServers: [{ urls: ["stun:x", "turns:t.example:443"], username: "u", credential: "c" }] });
    r.engine.start();
    expect(r.engine.phase).toBe("connecting");
    expect(r.browser.peers).toHaveLength(0);
    r.port.emit({ t: "offer", sdp: OFFER, iceRestart: false });
    await flush();
    expect(r.browser.peer.config).toEqual({
      iceServers: [{ urls: ["stun:x", "turns:t.example:443"], username: "u", credential: "c" }],
      bundlePolicy: "max-bundle",
      rtcpMuxPolicy: "require",
      iceTransportPolicy: "relay",
    });
    r.engine.start();
    expect(r.browser.peers).toHaveLength(1);
  });
});

describe("offers and candidates", () => {
  it("answers with H.264 first and the first receive-only audio section as the microphone", async () => {
    const { browser, port } = await connected(rig(), { hello: false, up: false });
    const [video, hostSound, mic] = browser.peer.transceivers as [FakeTransceiver, FakeTransceiver, FakeTransceiver];
    expect(video.prefs?.map((c) => c.mimeType)).toEqual(["video/H264", "video/VP8"]);
    expect(hostSound.prefs).toBeNull();
    expect(hostSound.direction).toBe("recvonly");
    expect(mic.direction).toBe("sendonly");
    expect(port.named("answer")).toEqual([["v=0\r\nanswer"]]);
  });

  it("holds a candidate that arrives while the offer is applied and adds it after the answer", async () => {
    const r = rig();
    r.engine.start();
    r.port.emit({ t: "candidate", candidate: cand("early") });
    r.port.emit({ t: "offer", sdp: OFFER, iceRestart: false });
    await flush();
    // The first peer is made by the offer; hold the next description to see the order.
    const release = r.browser.peer.holdRemote();
    r.port.emit({ t: "offer", sdp: OFFER, iceRestart: true });
    r.port.emit({ t: "candidate", candidate: cand("during") });
    r.port.emit({ t: "iceDone" });
    await flush();
    expect(r.browser.peer.added).toEqual(["early"]);
    release();
    await flush();
    expect(r.browser.peer.log).toEqual(["remote", "local", "cand:early", "remote", "local", "cand:during", "cand:"]);
    expect(r.port.named("answer")).toHaveLength(2);
  });

  it("answers an ICE restart like the first offer and keeps the microphone sender", async () => {
    const r = await connected();
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "audio.speak", mode: "session" }] });
    const first = r.browser.peer.transceivers[2]!;
    // After the restart the stack reports the sections afresh; the sender found first stays.
    r.browser.peer.transceivers.splice(0, 3, new FakeTransceiver("0", "video"), new FakeTransceiver("1", "audio"), new FakeTransceiver("2", "audio"));
    r.port.emit({ t: "offer", sdp: OFFER.replace("a=mid:0", "a=mid:0\r\na=ice-options:renomination"), iceRestart: true });
    await flush();
    expect(r.port.named("answer")).toHaveLength(2);
    expect(r.browser.peers).toHaveLength(1);
    await r.engine.enableMicrophone();
    expect(r.engine.state.get().mic).toBe("on");
    expect((first.sender as { track: unknown }).track).not.toBeNull();
    expect((r.browser.peer.transceivers[2]!.sender as { track: unknown }).track).toBeNull();
  });

  it("drops an offer that fails and handles the next event as usual", async () => {
    const r = rig();
    r.engine.start();
    r.port.emit({ t: "offer", sdp: "bad offer", iceRestart: false });
    r.port.emit({ t: "offer", sdp: OFFER, iceRestart: false });
    await flush();
    expect(r.port.named("answer")).toHaveLength(1);
    expect(r.engine.phase).toBe("connecting");
  });

  it("counts a refused candidate with its type and goes on", async () => {
    const r = await connected();
    r.browser.peer.refuse.add("candidate:1 1 udp 1 10.0.0.1 5000 typ srflx");
    r.port.emit({ t: "candidate", candidate: cand("candidate:1 1 udp 1 10.0.0.1 5000 typ srflx") });
    r.port.emit({ t: "candidate", candidate: cand("ok") });
    await flush();
    expect(r.engine.refused).toBe(1);
    expect(r.browser.logs).toContainEqual(["remote candidate refused", { type: "srflx", error: "OperationError" }]);
    expect(r.browser.peer.added).toContain("ok");
    expect(r.engine.phase).toBe("active");
  });

  it("sends a candidate gathered before the answer went out after the answer", async () => {
    const r = rig();
    r.engine.start();
    const make = r.browser.createPeer.bind(r.browser);
    r.browser.createPeer = (config) => {
      const p = make(config);
      p.duringLocal = () => p.onicecandidate?.({ candidate: { candidate: "early", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "f" } });
      return p;
    };
    r.port.emit({ t: "offer", sdp: OFFER, iceRestart: false });
    await flush();
    expect(r.port.calls.map((c) => c[0])).toEqual(["answer", "candidate"]);
  });

  it("holds a candidate gathered while the answer's call runs until that call is done", async () => {
    // The bridge may run a page's calls side by side, and ends a session whose candidate
    // reaches it before the answer.
    const r = rig();
    r.engine.start();
    let done: () => void = () => {};
    const answer = r.port.answer.bind(r.port);
    r.port.answer = (sdp) => answer(sdp).then(() => new Promise<void>((resolve) => (done = resolve)));
    r.port.emit({ t: "offer", sdp: OFFER, iceRestart: false });
    await flush();
    r.browser.peer.onicecandidate?.({ candidate: { candidate: "meanwhile", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "f" } });
    await flush();
    expect(r.port.calls.map((c) => c[0])).toEqual(["answer"]);
    done();
    await flush();
    expect(r.port.calls.map((c) => c[0])).toEqual(["answer", "candidate"]);
  });

  it("holds the candidates of an ICE restart until the restart's own answer call is done", async () => {
    // The restart's gathering starts with its local description, while the call that carries
    // the new answer may still be on its way to the bridge.
    const r = await connected();
    const pc = r.browser.peer;
    const local = (text: string) => ({ candidate: { candidate: text, sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "g2" } });
    pc.onicecandidate?.(local("before"));
    let done: () => void = () => {};
    const answer = r.port.answer.bind(r.port);
    r.port.answer = (sdp) => answer(sdp).then(() => new Promise<void>((resolve) => (done = resolve)));
    pc.duringLocal = () => pc.onicecandidate?.(local("during"));
    r.port.emit({ t: "offer", sdp: OFFER, iceRestart: true });
    await flush();
    pc.onicecandidate?.(local("after"));
    pc.onicecandidate?.({ candidate: null });
    await flush();
    const sent = () => r.port.calls.filter((c) => ["answer", "candidate", "iceDone"].includes(c[0])).map((c) => (c[0] === "candidate" ? (c[1] as { candidate: string }).candidate : c[0]));
    expect(sent()).toEqual(["answer", "before", "answer"]);
    done();
    await flush();
    expect(sent()).toEqual(["answer", "before", "answer", "during", "after", "iceDone"]);
    expect(r.engine.phase).toBe("active");
  });

  it("sends local candidates with defaults for missing members, the end of gathering, and nothing once ended", async () => {
    const r = await connected();
    const pc = r.browser.peer;
    pc.onicecandidate?.({ candidate: { candidate: "a", sdpMid: "0", sdpMLineIndex: 1, usernameFragment: "f" } });
    pc.onicecandidate?.({ candidate: { candidate: "b", sdpMid: null, sdpMLineIndex: null, usernameFragment: null } });
    pc.onicecandidate?.({ candidate: { candidate: "", sdpMid: null, sdpMLineIndex: null, usernameFragment: null } });
    pc.onicecandidate?.({ candidate: null });
    r.engine.end();
    pc.onicecandidate?.({ candidate: { candidate: "c", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "" } });
    expect(r.port.calls.filter((c) => c[0] === "candidate" || c[0] === "iceDone")).toEqual([
      ["candidate", { candidate: "a", sdp_mid: "0", sdp_mline_index: 1, ufrag: "f" }],
      ["candidate", { candidate: "b", sdp_mid: "", sdp_mline_index: 0, ufrag: "" }],
      ["iceDone"],
      ["iceDone"],
    ]);
  });
});

describe("hello and activation", () => {
  it("sends the viewer's hello once the control channel opens", async () => {
    const { ctl } = await connected(rig(), { hello: false });
    expect(ctl.binaryType).toBe("arraybuffer");
    expect(ctl.messages()).toEqual([
      { t: "hello", proto: "kep/1", role: "viewer", features: [...OFFERED_FEATURES], app: { name: "kestrova-web", version: "0.1.0", platform: "web" } },
    ]);
  });

  it.each([
    ["role viewer", { role: "viewer" }],
    ["another protocol", { proto: "kep/2" }],
  ])("ends a host hello with %s as hello_mismatch", async (_, over) => {
    const r = await connected(rig(), { hello: false });
    r.ctl.receive(hostHello(over));
    await flush();
    expect(r.engine.state.get().end).toEqual({ kind: "failure", failure: "hello_mismatch" });
    expect(r.ctl.messages().at(-1)).toEqual({ t: "session.end", reason: "error" });
    expect(r.port.named("end")).toEqual([["error"]]);
    expect(r.port.named("activate")).toEqual([]);
  });

  it("ends with hello_timeout 10 s after its own hello, ignoring other messages meanwhile", async () => {
    const r = await connected(rig(), { hello: false });
    r.ctl.receive({ t: "chat.msg", id: "h1", text: "hi", ts: 1 });
    r.ctl.receive({ t: "session.end", reason: "user" });
    await vi.advanceTimersByTimeAsync(9_999);
    expect(r.engine.phase).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    expect(r.engine.state.get().end).toEqual({ kind: "failure", failure: "hello_timeout" });
    expect(r.ctl.messages().at(-1)).toEqual({ t: "session.end", reason: "error" });
    expect(r.port.named("end")).toEqual([["error"]]);
    expect(r.engine.state.get().chat).toEqual([]);
  });

  it.each([
    ["connected before the hello", ["up", "hello"]],
    ["the hello before connected", ["hello", "up"]],
  ])("activates once with %s", async (_, order) => {
    const r = await connected(rig(), { hello: false, up: false });
    for (const step of order) {
      expect(r.port.named("activate")).toEqual([]);
      if (step === "up") r.browser.peer.setState("connected");
      else r.ctl.receive(hostHello());
      await flush();
    }
    r.browser.peer.setState("connected");
    r.ctl.receive(hostHello());
    await flush();
    expect(r.port.named("activate")).toHaveLength(1);
    expect(r.engine.phase).toBe("active");
  });

  it("stays connecting when the activation fails", async () => {
    const r = rig();
    r.port.activateResult = () => Promise.reject(new Error("bridge: no such viewer session"));
    await connected(r);
    expect(r.port.named("activate")).toHaveLength(1);
    expect(r.engine.phase).toBe("connecting");
  });

  it("agrees on the features both sides have and knows the host's platform", async () => {
    const r = await connected();
    const s = r.engine.state.get();
    expect(s.features).toEqual(["video.h264", "chat.v1", "audio.mic", "record.v1", "cursor.v1", "overlay.v1"]);
    expect(s.hostPlatform).toBe("linux");
    expect(r.engine.annotations.get().available).toBe(true);
  });
});

describe("keep-alive", () => {
  it("pings every 5 s and ends at the next tick once 20 s passed without a pong", async () => {
    const r = await connected();
    const pings = () => r.ctl.messages().filter((m) => m.t === "ping");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(pings()).toEqual([{ t: "ping", ts: 1_005_000 }]);
    r.ctl.receive({ t: "pong", ts: 1_005_000 });
    // The pong at 5 s keeps the session until the tick at 30 s (25 s after it).
    await vi.advanceTimersByTimeAsync(20_000);
    expect(r.engine.phase).toBe("active");
    expect(pings()).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.engine.state.get().end).toEqual({ kind: "failure", failure: "control_lost" });
    expect(r.ctl.messages().at(-1)).toEqual({ t: "session.end", reason: "error" });
    expect(r.port.named("end")).toEqual([["error"]]);
  });

  it("answers the host's ping with its ts", async () => {
    const r = await connected();
    r.ctl.receive({ t: "ping", ts: 42 });
    expect(r.ctl.messages().at(-1)).toEqual({ t: "pong", ts: 42 });
  });
});

describe("control messages", () => {
  it.each([
    ["an unknown type", { t: "video.magic", rid: 7 }, { t: "error", rid: 7, code: "unsupported", message: "rejected" }],
    ["a bad member", { t: "screen.select", rid: 8, index: -1 }, { t: "error", rid: 8, code: "bad_request", message: "rejected" }],
    ["no rid", { t: "video.magic" }, undefined],
    ["not JSON", "{", undefined],
  ])("answers %s as the protocol says", async (_, msg, reply) => {
    const r = await connected();
    const before = r.ctl.sent.length;
    r.ctl.receive(msg);
    expect(r.ctl.messages().slice(before)).toEqual(reply ? [reply] : []);
    expect(r.engine.phase).toBe("active");
  });

  it("follows the host's screen, rights, suspension, cursor and annotations", async () => {
    const r = await connected();
    r.ctl.receive({ t: "screen.info", monitors: [{ name: "A" }], active: 0, video: { w: 1920, h: 1080 }, available: false });
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "screen.view", mode: "session" }], features: ["chat.v1", "not.offered"], input_suspended: true });
    r.ctl.receive({ t: "cursor.shape", id: "s1", png: "AA==", w: 2, h: 2, hot_x: 0, hot_y: 1 });
    r.ctl.receive({ t: "cursor.pos", x: 5, y: 6, visible: true });
    r.ctl.receive({ t: "overlay.state", enabled: true });
    const s = r.engine.state.get();
    expect(s.screen).toEqual({ monitors: [{ name: "A" }], active: 0, video: { w: 1920, h: 1080 }, available: false });
    expect(s.granted).toEqual([{ cap: "screen.view", mode: "session" }]);
    expect(s.features).toEqual(["chat.v1"]);
    expect(s.inputSuspended).toEqual({ suspended: true });
    // cursor.v1 and overlay.v1 are no longer agreed after the narrowing.
    expect(r.engine.cursor.get()).toEqual({ visible: false, x: 0, y: 0 });
    expect(r.engine.annotations.get().enabled).toBe(false);
    r.ctl.receive({ t: "input.suspended", suspended: true, reason: "sensitive_app" });
    expect(r.engine.state.get().inputSuspended).toEqual({ suspended: true, reason: "sensitive_app" });
  });

  it("ends on the host's session.end as ended by the host", async () => {
    const r = await connected();
    const input = r.browser.peer.openChannel("ke.input");
    r.ctl.receive({ t: "session.end", reason: "revoked" });
    expect(r.engine.state.get().end).toEqual({ kind: "ended", reason: "revoked", byHost: true });
    expect(r.port.named("end")).toEqual([["user"]]);
    expect(r.ctl.closed && input.closed && r.browser.peer.closed).toBe(true);
  });
});

describe("channels", () => {
  it("keeps its own labels, offers file channels to the file service and closes the rest", async () => {
    const claimed: string[] = [];
    const files: FileService = {
      claimChannel: (ch) => {
        claimed.push(ch.label);
        return ch.label === "ke.file.0123456789abcdef";
      },
      onControl: () => {},
      failRequest: () => false,
      endAll: () => {},
    };
    const r = await connected(rig({ files }));
    const input = r.browser.peer.openChannel("ke.input");
    expect(r.engine.state.get().inputReady).toBe(false);
    input.open();
    expect(r.engine.state.get().inputReady).toBe(true);
    expect(r.engine.sendInput("k")).toBe(true);
    input.bufferedAmount = 65537;
    expect(r.engine.sendInput("k")).toBe(false);
    const mine = r.browser.peer.openChannel("ke.file.0123456789abcdef");
    const theirs = r.browser.peer.openChannel("ke.file.ffffffffffffffff");
    const other = r.browser.peer.openChannel("surprise");
    expect(claimed).toEqual(["ke.file.0123456789abcdef", "ke.file.ffffffffffffffff"]);
    expect([mine.closed, theirs.closed, other.closed, input.closed]).toEqual([false, true, true, false]);
  });

  it("ends as a protocol failure without a port call when the control channel closes", async () => {
    const r = await connected();
    r.ctl.drop();
    expect(r.engine.state.get().end).toEqual({ kind: "failure", failure: "protocol" });
    expect(r.port.named("end")).toEqual([]);
  });

  // A connection that never came up could not be made; one that was up and then failed was
  // lost, and the user is told which.
  it.each([
    ["never up", "connection_failed", false],
    ["up, then failed", "connection_lost", true],
  ])("ends a failed connection (%s) as %s and tells the bridge timeout", async (_what, failure, up) => {
    const r = await connected(rig(), { up });
    r.browser.peer.setState("failed");
    expect(r.engine.state.get().end).toEqual({ kind: "failure", failure });
    expect(r.port.named("end")).toEqual([["timeout"]]);
  });
});

describe("permissions", () => {
  it("resolves with the host's result, refuses on its error and on the end, times out after 65 s", async () => {
    const r = await connected();
    const allowed = r.engine.requestPermission("audio.listen", "to hear", { roots: true });
    const refused = r.engine.requestPermission("clipboard.read");
    const late = r.engine.requestPermission("file.upload");
    const sent = r.ctl.messages().filter((m) => m.t === "perm.request");
    expect(sent).toEqual([
      { t: "perm.request", rid: 1, cap: "audio.listen", scope: { roots: true }, reason: "to hear" },
      { t: "perm.request", rid: 2, cap: "clipboard.read" },
      { t: "perm.request", rid: 3, cap: "file.upload" },
    ]);
    r.ctl.receive({ t: "perm.result", rid: 1, cap: "audio.listen", decision: "allow_once" });
    r.ctl.receive({ t: "error", rid: 2, code: "permission_denied", message: "no" });
    await expect(allowed).resolves.toEqual({ cap: "audio.listen", decision: "allow_once" });
    await expect(refused).rejects.toThrow("permission_denied");
    expect(r.engine.state.get().lastHostError).toBe("permission_denied");
    const rejection = expect(late).rejects.toThrow("perm.request timed out");
    // Answer the pings meanwhile so the keep-alive does not end the session first.
    for (let t = 0; t < 65_000; t += 5_000) {
      r.ctl.receive({ t: "pong", ts: 0 });
      await vi.advanceTimersByTimeAsync(5_000);
    }
    await rejection;
    expect(r.engine.phase).toBe("active");
    const pending = r.engine.requestPermission("audio.speak");
    r.engine.end();
    await expect(pending).rejects.toThrow("session ended");
  });

  it("ensureRight waits for the grant after an allowing answer, and gives up after 40 polls", async () => {
    const r = await connected();
    const granted = r.engine.ensureRight("audio.listen");
    r.ctl.receive({ t: "perm.result", rid: 1, cap: "audio.listen", decision: "allow_session" });
    await vi.advanceTimersByTimeAsync(100);
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "audio.listen", mode: "session" }] });
    await vi.advanceTimersByTimeAsync(50);
    await expect(granted).resolves.toBe(true);
    await expect(r.engine.ensureRight("audio.listen")).resolves.toBe(true);
    expect(r.ctl.messages().filter((m) => m.t === "perm.request")).toHaveLength(1);

    const never = r.engine.ensureRight("clipboard.read");
    r.ctl.receive({ t: "perm.result", rid: 2, cap: "clipboard.read", decision: "allow_once" });
    await vi.advanceTimersByTimeAsync(40 * 50);
    await expect(never).resolves.toBe(false);
    const denied = r.engine.ensureRight("file.upload");
    r.ctl.receive({ t: "perm.result", rid: 3, cap: "file.upload", decision: "deny", reason: "user" });
    await expect(denied).resolves.toBe(false);
    expect(r.engine.state.get().lastPermOutcome).toEqual({ cap: "file.upload", decision: "deny", reason: "user" });
  });
});

describe("chat", () => {
  it.each([
    ["4000 code points", "😀".repeat(4000), true],
    ["4001 code points", "😀".repeat(4001), false],
    ["white space only", "  \n ", false],
  ])("with %s", async (_, text, ok) => {
    const r = await connected();
    expect(r.engine.sendChat(text)).toBe(ok);
    const sent = r.ctl.messages().filter((m) => m.t === "chat.msg");
    expect(sent).toHaveLength(ok ? 1 : 0);
    if (ok) {
      expect(sent[0]).toEqual({ t: "chat.msg", id: "v1-1000000", text, ts: 1_000_000 });
      expect(r.engine.state.get().chat).toEqual([{ id: "v1-1000000", from: "me", text, ts: 1_000_000 }]);
    }
  });

  it("keeps the last 200 messages and refuses without chat.v1", async () => {
    const r = await connected();
    for (let i = 0; i < 205; i++) r.ctl.receive({ t: "chat.msg", id: `h${i}`, text: `m${i}`, ts: i });
    const chat = r.engine.state.get().chat;
    expect(chat).toHaveLength(200);
    expect(chat[0]?.id).toBe("h5");
    expect(chat[0]?.from).toBe("host");
    const bare = await connected(rig());
    bare.ctl.receive({ t: "perm.state", granted: [], features: ["video.h264"] });
    expect(bare.engine.sendChat("hello")).toBe(false);
  });
});

describe("annotations", () => {
  it("sends marks only while active, agreed and enabled, within the ranges", async () => {
    const r = await connected();
    expect(r.engine.sendPointer(0, 1, 1)).toBe(false);
    r.ctl.receive({ t: "overlay.state", enabled: true });
    expect(r.engine.sendPointer(0, 65535, 0)).toBe(true);
    expect(r.engine.sendStroke(255, 1, 2, 3, true)).toBe(true);
    expect(r.engine.sendStroke(0, 1, 2, 4, false)).toBe(false);
    expect(r.engine.sendPointer(256, 1, 1)).toBe(false);
    expect(r.engine.sendPointer(0, 65536, 1)).toBe(false);
    expect(r.engine.clearMarks()).toBe(true);
    expect(r.engine.noticeSnapshot()).toBe(true);
    expect(r.ctl.messages().slice(-4).map((m) => m.t)).toEqual(["overlay.pointer", "overlay.draw", "overlay.clear", "overlay.snapshot"]);
  });
});

describe("microphone and recording", () => {
  it.each([
    ["NotAllowedError", "denied"],
    ["SecurityError", "denied"],
    ["NotFoundError", "no_device"],
    ["OverconstrainedError", "no_device"],
    ["AbortError", "failed"],
  ])("reports a %s as %s", async (name, error) => {
    const r = await connected();
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "audio.speak", mode: "session" }] });
    r.browser.micError = name;
    await r.engine.enableMicrophone();
    expect(r.engine.state.get().mic).toEqual({ error });
  });

  it("asks for the right first and is not stopped by a state sent before the grant", async () => {
    const r = await connected();
    const on = r.engine.enableMicrophone();
    expect(r.engine.state.get().mic).toBe("starting");
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "screen.view", mode: "session" }] });
    r.ctl.receive({ t: "perm.result", rid: 1, cap: "audio.speak", decision: "allow_once" });
    await vi.advanceTimersByTimeAsync(50);
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "audio.speak", mode: "once" }] });
    await vi.advanceTimersByTimeAsync(50);
    await on;
    expect(r.engine.state.get().mic).toBe("on");
    expect(r.ctl.messages().filter((m) => m.t === "perm.request")).toEqual([{ t: "perm.request", rid: 1, cap: "audio.speak" }]);
  });

  it("turns the microphone off when its right goes or its track ends", async () => {
    const r = await connected();
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "audio.speak", mode: "session" }] });
    await r.engine.enableMicrophone();
    const sender = r.browser.peer.transceivers[2]!.sender;
    expect(r.engine.state.get().mic).toBe("on");
    r.ctl.receive({ t: "perm.revoked", cap: "audio.speak" });
    await flush();
    expect(r.engine.state.get().mic).toBe("off");
    expect(sender.track).toBeNull();
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "audio.speak", mode: "session" }] });
    await r.engine.enableMicrophone();
    const track = sender.track!;
    track.onended?.();
    expect(r.engine.state.get().mic).toBe("off");
  });

  it("stops and saves the recording when perm.state no longer lists session.record", async () => {
    const r = await connected();
    r.browser.peer.ontrack?.({ track: { kind: "video", stop() {}, onended: null }, receiver: { track: { kind: "video", stop() {}, onended: null } }, streams: [] });
    r.ctl.receive({ t: "perm.state", granted: [{ cap: "session.record", mode: "session" }] });
    await expect(r.engine.startRecording()).resolves.toBe(true);
    expect(r.browser.recorders[0]?.mime).toBe("video/webm");
    expect(r.browser.sinks[0]?.name).toMatch(/^kestrova-session-\d{8}-\d{6}\.webm$/);
    r.ctl.receive({ t: "perm.state", granted: [] });
    await flush();
    expect(r.browser.sinks[0]).toMatchObject({ chunks: 1, closed: true });
    expect(r.engine.state.get().recording).toEqual({ done: { file: r.browser.sinks[0]!.name } });
  });
});

describe("sound", () => {
  it("plays only with audio.opus agreed and after the right to listen", async () => {
    const r = await connected();
    expect(await r.engine.enableSound()).toBe(false);
    const withSound = await connected(rig());
    withSound.ctl.receive({ t: "perm.state", granted: [], features: ["audio.opus"] });
    const on = withSound.engine.enableSound();
    withSound.ctl.receive({ t: "perm.result", rid: 1, cap: "audio.listen", decision: "allow_session" });
    withSound.ctl.receive({ t: "perm.state", granted: [{ cap: "audio.listen", mode: "session" }] });
    await vi.advanceTimersByTimeAsync(50);
    await expect(on).resolves.toBe(true);
  });
});

describe("statistics", () => {
  const report = (local: string, remote: string, pairId = "p1") =>
    new Map<string, Record<string, unknown>>([
      ["t", { type: "transport", selectedCandidatePairId: pairId }],
      [pairId, { type: "candidate-pair", localCandidateId: `l-${pairId}`, remoteCandidateId: `r-${pairId}`, currentRoundTripTime: 0.025 }],
      [`l-${pairId}`, { type: "local-candidate", candidateType: local, protocol: "udp" }],
      [`r-${pairId}`, { type: "remote-candidate", candidateType: remote }],
      ["in", { type: "inbound-rtp", kind: "video", codecId: "c", framesDecoded: 0, bytesReceived: 0, timestamp: 0 }],
      ["c", { type: "codec", mimeType: "video/H264" }],
    ]);

  it("reports each new pair once, with the connection type, and rates from the previous poll", async () => {
    const r = await connected();
    r.browser.peer.stats = report("host", "srflx");
    await vi.advanceTimersByTimeAsync(1_000);
    r.browser.peer.stats = report("host", "srflx");
    r.browser.peer.stats.set("in", { type: "inbound-rtp", kind: "video", codecId: "c", framesDecoded: 30, bytesReceived: 125_000, timestamp: 1000 });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(r.engine.state.get().stats).toMatchObject({ connection: "p2p", rttMs: 25, codec: "H264", fps: 30, kbps: 1000 });
    r.browser.peer.stats = report("relay", "host", "p2");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(r.engine.state.get().stats.connection).toBe("turn");
    expect(r.pairs).toEqual([
      ["host", "srflx"],
      ["relay", "host"],
    ]);
  });

  it("picks the marked pair, else the busiest nominated succeeded one", () => {
    const m = new Map<string, Record<string, unknown>>([
      ["a", { type: "candidate-pair", nominated: true, state: "succeeded", bytesReceived: 10 }],
      ["b", { type: "candidate-pair", nominated: true, state: "succeeded", bytesReceived: 99 }],
      ["c", { type: "candidate-pair", nominated: true, state: "failed", bytesReceived: 1000 }],
    ]);
    expect(selectedPair(m)).toBe(m.get("b"));
    m.set("d", { type: "candidate-pair", selected: true });
    expect(selectedPair(m)).toBe(m.get("d"));
  });
});

describe("helpers", () => {
  it("reads SDP and candidate lines", () => {
    expect(micSectionMid(OFFER)).toBe("2");
    expect(micSectionMid(OFFER.replace("a=mid:2\r\n", ""))).toBeNull();
    expect(candidateType("candidate:1 1 udp 5 1.2.3.4 9 typ relay raddr 0.0.0.0")).toBe("relay");
    expect(candidateType("garbage")).toBe("unknown");
    expect(h264First([VP8, H264, { mimeType: "video/AV1" }, H264]).map((c) => c.mimeType)).toEqual(["video/H264", "video/H264", "video/VP8", "video/AV1"]);
    expect(recordingName(new Date(2026, 0, 2, 3, 4, 5), "video/mp4")).toBe("kestrova-session-20260102-030405.mp4");
  });

  it("finishes once: the user's end after the host's is not sent", async () => {
    const r = await connected();
    const calls: string[] = [];
    r.engine.state.subscribe((s) => {
      calls.push(s.phase);
      throw new Error("a screen callback that throws");
    });
    r.engine.end();
    r.engine.end();
    r.port.emit({ t: "ended", end: { kind: "error", code: "timeout" } });
    await flush();
    expect(r.port.named("end")).toEqual([["user"]]);
    expect(r.ctl.messages().filter((m) => m.t === "session.end")).toEqual([{ t: "session.end", reason: "user" }]);
    expect(r.engine.state.get().end).toEqual({ kind: "ended", reason: "user", byHost: false });
    expect(calls.at(-1)).toBe("ended");
  });

  it("ends with the bridge's end", async () => {
    const r = await connected();
    r.port.emit({ t: "ended", end: { kind: "error", code: "bad_request" } });
    await flush();
    expect(r.engine.state.get()).toMatchObject({ phase: "ended", end: { kind: "error", code: "bad_request" } });
    expect(r.port.named("end")).toEqual([]);
    expect(r.port.subscribed).toBe(false);
  });
});

describe("the end as the user reads it", () => {
  // Who ended the session decides its words as much as why: the host's own "user" end must not
  // read as the viewer's. The host's end comes over the control channel or, when that is gone,
  // through the service; the page's own End and a lost connection are the other sides.
  const SID = "AAAAAAAAAAAAAAAAAAAAAA";
  type How = "the End button" | "control" | "service" | "connection";
  const cases: Array<[string, How, string, string]> = [
    ["this side", "the End button", "user", "You ended the session."],
    ["the partner", "control", "user", "The partner ended the session."],
    ["the partner", "control", "host_closed", "The partner's program closed."],
    ["the partner", "control", "revoked", "The partner ended your access."],
    ["the partner", "control", "error", "The partner's program ended the session because of an error."],
    ["a time limit", "control", "timeout", "The connection timed out."],
    ["the partner", "service", "user", "The partner ended the session."],
    ["the partner", "service", "host_closed", "The partner's program closed."],
    ["the partner", "service", "revoked", "The partner ended your access."],
    ["the partner", "service", "error", "The partner's program ended the session because of an error."],
    ["a time limit", "service", "timeout", "The connection timed out."],
    ["the connection", "connection", "", "The connection to the partner was lost."],
  ];
  it.each(cases)("ended by %s through %s with %j reads %j", async (_, how, reason, words) => {
    const transport = new FakeTransport();
    const client = new Client(transport);
    const port = new SessionPort(new ViewerBridge(client), client, SID);
    const r = rig({ port });
    r.engine.start();
    transport.emit("viewer.offer", { sid: SID, sdp: OFFER, ice_restart: false });
    await flush();
    const ctl = r.browser.peer.openChannel("ke.control");
    ctl.open();
    r.browser.peer.setState("connected");
    ctl.receive(hostHello());
    await flush();
    if (how === "the End button") r.engine.end();
    else if (how === "control") ctl.receive({ t: "session.end", reason });
    else if (how === "service") transport.emit("viewer.ended", { sid: SID, reason });
    else r.browser.peer.setState("failed");
    await flush();
    const end = r.engine.state.get().end;
    expect(end).toBeDefined();
    expect(textIn("en", endMessage(fromEngineEnd(end!)).key)).toBe(words);
  });
});
