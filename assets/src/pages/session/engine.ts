// The viewer's side of one accepted session: the WebRTC answerer towards the host, its data
// channels, the control dialogue as the viewer, activation through the bridge once both the
// connection and the host's hello are up, and the session's state for the screen.
//
// Everything the browser provides comes in through ports (the peer connection, media capture,
// the recorder, timers), so the rules run and are tested without a browser.
import { codePoints, CHAT_MAX_CHARS, decodeControl, encodeControl } from "../../kep/control";
import type { ControlMessage, ControlType } from "../../kep/control";

export const PROTO = "kep/1";
export const APP = { name: "kestrova-web", version: "0.1.0", platform: "web" } as const;
export const OFFERED_FEATURES = [
  "video.h264",
  "input.v1",
  "input.sysaction",
  "input.sas",
  "clipboard.text",
  "fs.v1",
  "file.v1",
  "chat.v1",
  "audio.opus",
  "audio.mic",
  "record.v1",
  "cursor.v1",
  "overlay.v1",
  "input.touch",
  "input.text",
  "input.keys.basic",
  "screen.single_app",
] as const;

export const HELLO_TIMEOUT_MS = 10_000;
export const PING_EVERY_MS = 5_000;
export const PONG_LIMIT_MS = 20_000;
export const STATS_EVERY_MS = 1_000;
export const PERM_TIMEOUT_MS = 65_000;
export const ENSURE_POLLS = 40;
export const ENSURE_POLL_MS = 50;
export const CHAT_KEEP = 200;
export const CURSOR_SHAPES_KEPT = 32;
export const INPUT_BUFFER_LIMIT = 65536;
export const RECORD_SLICE_MS = 1_000;
export const RECORD_TYPES = ["video/webm;codecs=vp9,opus", "video/webm;codecs=vp8,opus", "video/webm", "video/mp4"];

export const CONTROL_LABEL = "ke.control";
export const INPUT_LABEL = "ke.input";
export const CLIPBOARD_LABEL = "ke.clipboard";
export const FILE_LABEL_PREFIX = "ke.file.";

export type FailureKind =
  | "h264_unsupported"
  | "no_relay"
  | "connection_failed"
  | "connection_lost"
  | "hello_timeout"
  | "hello_mismatch"
  | "control_lost"
  | "protocol";

/** Why a session ended, as the screen shows it. */
export type SessionEnd =
  | { kind: "ended"; reason: string; byHost: boolean }
  | { kind: "error"; code: string }
  | { kind: "failure"; failure: FailureKind };

export type PortEndReason = "user" | "timeout" | "error";

export interface IceCandidateWire {
  candidate: string;
  sdp_mid: string;
  sdp_mline_index: number;
  ufrag: string;
}

/** What the bridge sends to the engine of one session. */
export type PortEvent =
  | { t: "offer"; sdp: string; iceRestart: boolean }
  | { t: "candidate"; candidate: IceCandidateWire }
  | { t: "iceDone" }
  | { t: "ended"; end: SessionEnd };

/** The engine's way to the bridge, bound to one session. */
export interface TransportPort {
  answer(sdp: string): Promise<void>;
  candidate(c: IceCandidateWire): Promise<void>;
  iceDone(): Promise<void>;
  activate(): Promise<void>;
  end(reason: PortEndReason): Promise<void>;
  /** Delivers the events (those kept so far first) until the returned function is called. */
  subscribe(fn: (e: PortEvent) => void): () => void;
}

export interface IceServer {
  urls: string[];
  username: string;
  credential: string;
}

// ---- the browser's pieces, as far as the engine uses them ----

export interface TrackLike {
  kind: string;
  stop(): void;
  onended: (() => void) | null;
}
export interface StreamLike {
  getTracks(): TrackLike[];
  getVideoTracks(): TrackLike[];
  getAudioTracks(): TrackLike[];
}
export interface SenderLike {
  replaceTrack(track: TrackLike | null): Promise<void>;
}
export interface ReceiverLike {
  track: TrackLike;
  jitterBufferTarget?: number | null;
}
export interface CodecLike {
  mimeType: string;
  clockRate?: number;
  sdpFmtpLine?: string;
}
export interface TransceiverLike {
  mid: string | null;
  direction: string;
  sender: SenderLike;
  receiver: ReceiverLike;
  setCodecPreferences(codecs: CodecLike[]): void;
}
export interface ChannelLike {
  label: string;
  readyState: string;
  binaryType: string;
  bufferedAmount: number;
  send(data: string | ArrayBuffer): void;
  close(): void;
  onopen: (() => void) | null;
  onclose: (() => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
}
export interface CandidateLike {
  candidate: string;
  sdpMid: string | null;
  sdpMLineIndex: number | null;
  usernameFragment: string | null;
}
export interface PeerConfig {
  iceServers: IceServer[];
  bundlePolicy: "max-bundle";
  rtcpMuxPolicy: "require";
  iceTransportPolicy: "relay" | "all";
}
export interface PeerLike {
  connectionState: string;
  setRemoteDescription(d: { type: "offer"; sdp: string }): Promise<void>;
  createAnswer(): Promise<{ type: string; sdp?: string }>;
  setLocalDescription(d: { type: string; sdp?: string }): Promise<void>;
  addIceCandidate(c: { candidate: string; sdpMid?: string | null; sdpMLineIndex?: number | null; usernameFragment?: string | null } | null): Promise<void>;
  getTransceivers(): TransceiverLike[];
  getStats(): Promise<Iterable<[string, Record<string, unknown>]> | { forEach(fn: (v: Record<string, unknown>, k: string) => void): void }>;
  close(): void;
  onicecandidate: ((e: { candidate: CandidateLike | null }) => void) | null;
  ontrack: ((e: { track: TrackLike; receiver: ReceiverLike; streams: readonly StreamLike[] }) => void) | null;
  onconnectionstatechange: (() => void) | null;
  ondatachannel: ((e: { channel: ChannelLike }) => void) | null;
  /** A data channel of the viewer's own (uploads open theirs). */
  createDataChannel?(label: string, init: { ordered: boolean }): ChannelLike;
}

export interface RecorderLike {
  state: string;
  ondataavailable: ((e: { data: { size: number } }) => void) | null;
  onstop: (() => void) | null;
  onerror: (() => void) | null;
  start(timeslice: number): void;
  stop(): void;
}
/** A private file being written; close gives the name the screen offers for download. */
export interface FileSinkLike {
  write(chunk: { size: number }): Promise<void>;
  close(): Promise<string>;
  abort(): Promise<void>;
}

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
}

export interface Browser {
  createPeer(config: PeerConfig): PeerLike;
  /** The codecs the stack can receive for a kind, or null when it cannot tell. */
  receiverCodecs(kind: "video" | "audio"): CodecLike[] | null;
  getUserMedia?(constraints: { audio: Record<string, boolean>; video: false }): Promise<StreamLike>;
  makeStream?(tracks: TrackLike[]): StreamLike;
  recorderSupports?(mime: string): boolean;
  createRecorder?(stream: StreamLike, mime: string): RecorderLike;
  openSink?(name: string): Promise<FileSinkLike>;
  debug?(msg: string, fields?: Record<string, unknown>): void;
}

/** What the file and clipboard service gets from the engine and gives to it. */
export interface FileService {
  /** Takes a "ke.file." channel; false closes it. */
  claimChannel(ch: ChannelLike): boolean;
  /** Takes a control message no other rule handles. */
  onControl(msg: ControlMessage): void;
  /** A host error with this rid; true when it belonged to a file request. */
  failRequest(rid: number, code: string): boolean;
  onClipboard?(data: unknown): void;
  endAll(): void;
}

export interface EngineOptions {
  port: TransportPort;
  iceServers: IceServer[];
  relayOnly: boolean;
  features?: readonly string[];
  onSelectedPair?: (local: string, remote: string) => void;
  browser: Browser;
  timers?: Timers;
  proto?: string;
  app?: { name: string; version: string; platform: string };
  files?: FileService;
}

// ---- published state ----

export type Phase = "idle" | "connecting" | "active" | "ended";
export type MicState = "off" | "starting" | "on" | { error: "denied" | "no_device" | "failed" };
export type RecordingState =
  | "idle"
  | { recording: { bytes: number; startedAt: number } }
  | "saving"
  | { done: { file: string } }
  | "error";

export interface Grant {
  cap: string;
  [k: string]: unknown;
}
export interface ChatMessage {
  id: string;
  from: "me" | "host";
  text: string;
  ts: number;
}
export interface Stats {
  connection: "p2p" | "turn" | "unknown";
  rttMs?: number;
  fps?: number;
  kbps?: number;
  codec?: string;
  freezes?: number;
  framesDropped?: number;
  packetsLost?: number;
  decoder?: string;
  width?: number;
  height?: number;
}
export interface ScreenState {
  monitors: unknown[];
  active: number;
  video: unknown;
  available: boolean;
}
export interface SessionState {
  phase: Phase;
  end?: SessionEnd;
  stream?: StreamLike;
  audioStream?: StreamLike;
  screen?: ScreenState;
  granted: Grant[];
  inputSuspended: { suspended: boolean; reason?: string };
  features: string[];
  hostPlatform?: string;
  stats: Stats;
  lastPermOutcome?: { cap: string; decision: string; reason?: string };
  lastHostError?: string;
  inputReady: boolean;
  chat: ChatMessage[];
  mic: MicState;
  recording: RecordingState;
}

export interface CursorState {
  visible: boolean;
  x: number;
  y: number;
  shape?: { id: string; png: string; w: number; h: number; hot_x: number; hot_y: number };
}
export interface AnnotationState {
  available: boolean;
  enabled: boolean;
}

/** One value with listeners told after each change; a listener that throws is skipped. */
export class Store<T> {
  private readonly listeners = new Set<(v: T) => void>();
  constructor(private value: T) {}
  get(): T {
    return this.value;
  }
  set(v: T): void {
    this.value = v;
    for (const fn of [...this.listeners]) {
      try {
        fn(v);
      } catch {
        // A screen callback's failure must not stop the session.
      }
    }
  }
  update(patch: Partial<T>): void {
    this.set({ ...this.value, ...patch });
  }
  subscribe(fn: (v: T) => void): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }
}

export interface PermOutcome {
  cap: string;
  decision: string;
  reason?: string;
}

export class PermissionError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PermissionError";
  }
}

const defaultTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof globalThis.setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof globalThis.setInterval>),
};

/** True when one of the servers can relay: a username, a credential and a turn: or turns: URL. */
export function hasRelay(servers: readonly IceServer[]): boolean {
  return servers.some(
    (s) => s.username !== "" && s.credential !== "" && s.urls.some((u) => /^turns?:/i.test(u)),
  );
}

function isH264(c: CodecLike): boolean {
  return c.mimeType.toLowerCase() === "video/h264";
}

/** The codecs with H.264 first, the others in their order behind. */
export function h264First(codecs: readonly CodecLike[]): CodecLike[] {
  return [...codecs.filter(isH264), ...codecs.filter((c) => !isH264(c))];
}

/** The mid of the first audio section that only receives (the host's microphone input). */
export function micSectionMid(sdp: string): string | null {
  const sections = sdp.split(/\r?\n(?=m=)/);
  for (const s of sections.slice(1)) {
    if (!s.startsWith("m=audio")) continue;
    const lines = s.split(/\r?\n/);
    if (!lines.includes("a=recvonly")) continue;
    const mid = lines.find((l) => l.startsWith("a=mid:"));
    if (mid && mid.length > 6) return mid.slice(6);
  }
  return null;
}

/** The type of a candidate line: host, srflx, prflx, relay or unknown. */
export function candidateType(line: string): string {
  const m = / typ (host|srflx|prflx|relay)(\s|$)/.exec(line);
  return m?.[1] ?? "unknown";
}

export type StatsReport = Map<string, Record<string, unknown>>;

/** The selected candidate pair of a report, after the transport's, the marked and the busiest nominated one. */
export function selectedPair(report: StatsReport): Record<string, unknown> | undefined {
  for (const s of report.values()) {
    if (s.type === "transport" && typeof s.selectedCandidatePairId === "string") {
      const p = report.get(s.selectedCandidatePairId);
      if (p) return p;
    }
  }
  let best: Record<string, unknown> | undefined;
  for (const s of report.values()) {
    if (s.type !== "candidate-pair") continue;
    if (s.selected === true) return s;
    if (s.nominated === true && s.state === "succeeded") {
      if (!best || Number(s.bytesReceived ?? 0) + Number(s.bytesSent ?? 0) > Number(best.bytesReceived ?? 0) + Number(best.bytesSent ?? 0)) best = s;
    }
  }
  return best;
}

function toMap(r: unknown): StatsReport {
  const out: StatsReport = new Map();
  const add = (v: Record<string, unknown>, k: string) => out.set(k, v);
  if (r && typeof (r as { forEach?: unknown }).forEach === "function") {
    (r as { forEach(fn: (v: Record<string, unknown>, k: string) => void): void }).forEach(add);
  } else if (r && typeof (r as Iterable<unknown>)[Symbol.iterator] === "function") {
    for (const [k, v] of r as Iterable<[string, Record<string, unknown>]>) out.set(k, v);
  }
  return out;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

/** "kestrova-session-YYYYMMDD-HHMMSS" plus the extension of mime, in local time. */
export function recordingName(d: Date, mime: string): string {
  const date = `${d.getFullYear()}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}`;
  const time = `${pad2(d.getHours())}${pad2(d.getMinutes())}${pad2(d.getSeconds())}`;
  return `kestrova-session-${date}-${time}${mime.startsWith("video/mp4") ? ".mp4" : ".webm"}`;
}

export class SessionEngine {
  readonly state: Store<SessionState>;
  readonly cursor = new Store<CursorState>({ visible: false, x: 0, y: 0 });
  readonly annotations = new Store<AnnotationState>({ available: false, enabled: false });

  private readonly timers: Timers;
  private readonly offered: readonly string[];
  private readonly proto: string;
  private readonly app: { name: string; version: string; platform: string };

  private pc: PeerLike | null = null;
  private unsubscribe: (() => void) | null = null;
  private queue: Promise<void> = Promise.resolve();
  private applying = false;
  private held: Array<IceCandidateWire | null> = [];
  private answerIssued = false;
  private localHeld: Array<IceCandidateWire | null> = [];
  private micSender: SenderLike | null = null;
  private control: ChannelLike | null = null;
  private input: ChannelLike | null = null;
  private clipboard: ChannelLike | null = null;
  private helloSent = false;
  private hostHello = false;
  private connected = false;
  private activationTried = false;
  private lastPong = 0;
  private helloTimer: unknown = null;
  private pingTimer: unknown = null;
  private statsTimer: unknown = null;
  private rid = 0;
  private chatSeq = 0;
  private readonly waiting = new Map<number, { resolve: (o: PermOutcome) => void; reject: (e: Error) => void; timer: unknown }>();
  private refusedCandidates = 0;
  private lastPairKey = "";
  private lastInbound: { ts: number; frames: number; bytes: number } | null = null;
  private readonly shapes = new Map<string, NonNullable<CursorState["shape"]>>();
  private micTrack: TrackLike | null = null;
  private recorder: RecorderLike | null = null;
  private sink: FileSinkLike | null = null;
  private sinkWrites: Promise<void> = Promise.resolve();
  private finished = false;

  constructor(private readonly opts: EngineOptions) {
    this.timers = opts.timers ?? defaultTimers;
    this.offered = opts.features ?? OFFERED_FEATURES;
    this.proto = opts.proto ?? PROTO;
    this.app = opts.app ?? APP;
    this.state = new Store<SessionState>({
      phase: "idle",
      granted: [],
      inputSuspended: { suspended: false },
      features: [],
      stats: { connection: "unknown" },
      inputReady: false,
      chat: [],
      mic: "off",
      recording: "idle",
    });
  }

  get phase(): Phase {
    return this.state.get().phase;
  }

  /** Refused remote candidates so far. */
  get refused(): number {
    return this.refusedCandidates;
  }

  private has(feature: string): boolean {
    return this.state.get().features.includes(feature);
  }

  /** Starts the session (once, while idle). */
  start(): void {
    if (this.phase !== "idle") return;
    const codecs = this.opts.browser.receiverCodecs("video");
    if (!codecs?.some(isH264)) {
      this.finish({ kind: "failure", failure: "h264_unsupported" }, "error");
      return;
    }
    if (this.opts.relayOnly && !hasRelay(this.opts.iceServers)) {
      this.finish({ kind: "failure", failure: "no_relay" }, "error");
      return;
    }
    this.state.update({ phase: "connecting" });
    this.unsubscribe = this.opts.port.subscribe((e) => {
      // One event at a time, in arrival order.
      this.queue = this.queue.then(() => this.onPortEvent(e)).catch(() => {});
    });
  }

  /** The user ends the session. */
  end(): void {
    if (this.finished) return;
    if (this.phase === "idle") {
      this.finish({ kind: "ended", reason: "user", byHost: false }, null);
      return;
    }
    this.sendControl({ t: "session.end", reason: "user" });
    this.finish({ kind: "ended", reason: "user", byHost: false }, "user");
  }

  // ---- port events ----

  private async onPortEvent(e: PortEvent): Promise<void> {
    if (this.finished) return;
    if (e.t === "ended") {
      this.finish(e.end, null);
      return;
    }
    if (e.t === "offer") await this.onOffer(e.sdp);
    else await this.addRemote(e.t === "candidate" ? e.candidate : null);
  }

  private ensurePeer(): PeerLike {
    if (this.pc) return this.pc;
    const pc = this.opts.browser.createPeer({
      iceServers: this.opts.iceServers.map((s) => ({ urls: [...s.urls], username: s.username, credential: s.credential })),
      bundlePolicy: "max-bundle",
      rtcpMuxPolicy: "require",
      iceTransportPolicy: this.opts.relayOnly ? "relay" : "all",
    });
    this.pc = pc;
    pc.onicecandidate = (ev) => this.onLocalCandidate(ev.candidate);
    pc.ontrack = (ev) => this.onTrack(ev);
    pc.onconnectionstatechange = () => this.onConnectionState(pc.connectionState);
    pc.ondatachannel = (ev) => this.onChannel(ev.channel);
    this.statsTimer = this.timers.setInterval(() => void this.pollStats(), STATS_EVERY_MS);
    return pc;
  }

  private async onOffer(sdp: string): Promise<void> {
    const pc = this.ensurePeer();
    this.applying = true;
    // Every offer, an ICE restart's too, puts the bridge back to waiting for an answer: what is
    // gathered from here on waits for this offer's answer.
    this.answerIssued = false;
    try {
      await pc.setRemoteDescription({ type: "offer", sdp });
      if (this.finished) return;
      const codecs = this.opts.browser.receiverCodecs("video");
      for (const t of pc.getTransceivers()) {
        if (t.receiver.track.kind !== "video" || !codecs) continue;
        try {
          t.setCodecPreferences(h264First(codecs));
        } catch (err) {
          this.debug("codec preferences refused", { error: String(err) });
        }
      }
      if (!this.micSender) {
        const mid = micSectionMid(sdp);
        const t = mid === null ? undefined : pc.getTransceivers().find((x) => x.mid === mid);
        if (t) {
          t.direction = "sendonly";
          this.micSender = t.sender;
        }
      }
      const answer = await pc.createAnswer();
      if (!answer.sdp) throw new Error("empty answer");
      await pc.setLocalDescription(answer);
      if (this.finished) return;
      // The bridge ends a session whose candidate reaches it before the answer: the ones
      // gathered meanwhile go out once the answer's call is done.
      await this.opts.port.answer(answer.sdp);
      if (this.finished) return;
      this.answerIssued = true;
      for (const c of this.localHeld.splice(0)) this.sendLocal(c);
    } catch (err) {
      // The offer is dropped without an answer; the host gives up waiting for it.
      this.debug("offer dropped", { error: String(err) });
    } finally {
      this.applying = false;
      const held = this.held;
      this.held = [];
      for (const c of held) await this.addRemote(c);
    }
  }

  // Candidates that come before the remote description (or while one is applied) are held and
  // added, in order, once the answer is out.
  private async addRemote(c: IceCandidateWire | null): Promise<void> {
    if (this.finished) return;
    const pc = this.pc;
    if (!pc || this.applying) {
      this.held.push(c);
      return;
    }
    try {
      await pc.addIceCandidate(
        c === null
          ? { candidate: "" }
          : { candidate: c.candidate, sdpMid: c.sdp_mid, sdpMLineIndex: c.sdp_mline_index, usernameFragment: c.ufrag || null },
      );
    } catch (err) {
      this.refusedCandidates++;
      this.debug("remote candidate refused", {
        type: c === null ? "end" : candidateType(c.candidate),
        error: (err as { name?: string })?.name ?? String(err),
      });
    }
  }

  private onLocalCandidate(c: CandidateLike | null): void {
    if (this.finished) return;
    const wire =
      !c || c.candidate === ""
        ? null
        : { candidate: c.candidate, sdp_mid: c.sdpMid ?? "", sdp_mline_index: c.sdpMLineIndex ?? 0, ufrag: c.usernameFragment ?? "" };
    if (!this.answerIssued) this.localHeld.push(wire);
    else this.sendLocal(wire);
  }

  private sendLocal(c: IceCandidateWire | null): void {
    if (this.finished) return;
    (c === null ? this.opts.port.iceDone() : this.opts.port.candidate(c)).catch(() => {});
  }

  private onTrack(ev: { track: TrackLike; receiver: ReceiverLike; streams: readonly StreamLike[] }): void {
    if (this.finished) return;
    const stream = ev.streams[0] ?? this.opts.browser.makeStream?.([ev.track]);
    if (ev.track.kind === "audio") {
      if (stream) this.state.update({ audioStream: stream });
    } else if (ev.track.kind === "video") {
      ev.receiver.jitterBufferTarget = 0;
      if (stream) this.state.update({ stream });
    }
  }

  private onConnectionState(s: string): void {
    if (this.finished) return;
    if (s === "connected") {
      this.connected = true;
      this.tryActivate();
    } else if (s === "failed") {
      // Once up, the partner was reached: the user is told the connection was lost, not that
      // it could not be made.
      this.finish({ kind: "failure", failure: this.connected ? "connection_lost" : "connection_failed" }, "timeout");
    }
  }

  // ---- channels ----

  private onChannel(ch: ChannelLike): void {
    if (this.finished) {
      ch.close();
      return;
    }
    ch.binaryType = "arraybuffer";
    if (ch.label === CONTROL_LABEL && !this.control) {
      this.control = ch;
      ch.onmessage = (e) => this.onControlData(e.data);
      ch.onopen = () => this.onControlOpen();
      ch.onclose = () => {
        if (!this.finished) this.finish({ kind: "failure", failure: "protocol" }, null);
      };
      if (ch.readyState === "open") this.onControlOpen();
    } else if (ch.label === INPUT_LABEL && !this.input) {
      this.input = ch;
      const follow = () => this.state.update({ inputReady: ch.readyState === "open" });
      ch.onopen = follow;
      ch.onclose = follow;
      follow();
    } else if (ch.label === CLIPBOARD_LABEL && !this.clipboard) {
      this.clipboard = ch;
      ch.onmessage = (e) => this.opts.files?.onClipboard?.(e.data);
    } else if (ch.label.startsWith(FILE_LABEL_PREFIX) && ch.label.length > FILE_LABEL_PREFIX.length) {
      if (!this.opts.files?.claimChannel(ch)) ch.close();
    } else {
      ch.close();
    }
  }

  private onControlOpen(): void {
    if (this.helloSent || this.finished) return;
    this.helloSent = true;
    this.sendControl({ t: "hello", proto: this.proto, role: "viewer", features: [...this.offered], app: { ...this.app } });
    this.helloTimer = this.timers.setTimeout(() => {
      if (!this.hostHello) this.fail("hello_timeout");
    }, HELLO_TIMEOUT_MS);
  }

  /** Sends one control message; false when the channel is not open or the message is refused. */
  sendControl(msg: { t: ControlType } & Record<string, unknown>): boolean {
    const ch = this.control;
    if (!ch || ch.readyState !== "open") return false;
    const frame = encodeControl(msg as ControlMessage);
    if (frame === null) return false;
    try {
      ch.send(frame);
      return true;
    } catch {
      return false;
    }
  }

  /** Sends one encoded input message while the input channel is open and not backed up. */
  sendInput(data: string | ArrayBuffer): boolean {
    const ch = this.input;
    if (this.finished || !ch || ch.readyState !== "open" || ch.bufferedAmount > INPUT_BUFFER_LIMIT) return false;
    try {
      ch.send(data);
      return true;
    } catch {
      return false;
    }
  }

  /** Sends one message on the clipboard channel. */
  sendClipboard(data: string): boolean {
    const ch = this.clipboard;
    if (this.finished || !ch || ch.readyState !== "open") return false;
    try {
      ch.send(data);
      return true;
    } catch {
      return false;
    }
  }

  /** Opens an ordered data channel of the viewer's for a file transfer; null when it cannot. */
  openFileChannel(label: string): ChannelLike | null {
    const pc = this.pc;
    if (this.finished || !pc?.createDataChannel || !label.startsWith(FILE_LABEL_PREFIX)) return null;
    try {
      const ch = pc.createDataChannel(label, { ordered: true });
      ch.binaryType = "arraybuffer";
      return ch;
    } catch {
      return null;
    }
  }

  /** Whether the control channel is open. */
  controlOpen(): boolean {
    return this.control?.readyState === "open";
  }

  /** The next request id of this session (shared with the file service). */
  nextRid(): number {
    return ++this.rid;
  }

  private onControlData(data: unknown): void {
    if (this.finished) return;
    if (typeof data !== "string" && !(data instanceof ArrayBuffer)) return;
    const d = decodeControl(data);
    if (!d.ok) {
      // Before the host's hello nothing else is answered either.
      if (this.hostHello && d.refusal.rid !== undefined) {
        this.sendControl({
          t: "error",
          rid: d.refusal.rid,
          code: d.refusal.code === "unsupported" ? "unsupported" : "bad_request",
          message: "rejected",
        });
      }
      return;
    }
    const m = d.msg;
    if (!this.hostHello) {
      if (m.t === "hello") this.onHostHello(m);
      return;
    }
    this.onControl(m);
  }

  private onHostHello(m: ControlMessage): void {
    if (m.role !== "host" || m.proto !== this.proto) {
      this.fail("hello_mismatch");
      return;
    }
    this.hostHello = true;
    this.timers.clearTimeout(this.helloTimer);
    const hostFeatures = (m.features as string[] | undefined) ?? [];
    const features = this.offered.filter((f) => hostFeatures.includes(f));
    const app = m.app as { platform?: unknown } | undefined;
    this.state.update({ features, hostPlatform: typeof app?.platform === "string" ? app.platform : undefined });
    this.annotations.update({ available: features.includes("overlay.v1") });
    this.lastPong = this.timers.now();
    this.pingTimer = this.timers.setInterval(() => this.pingTick(), PING_EVERY_MS);
    this.tryActivate();
  }

  private pingTick(): void {
    if (this.finished) return;
    const now = this.timers.now();
    if (now - this.lastPong > PONG_LIMIT_MS) {
      this.fail("control_lost");
      return;
    }
    this.sendControl({ t: "ping", ts: now });
  }

  private tryActivate(): void {
    if (this.activationTried || !this.connected || !this.hostHello || this.finished) return;
    this.activationTried = true;
    this.opts.port.activate().then(
      () => {
        if (!this.finished && this.phase === "connecting") this.state.update({ phase: "active" });
      },
      (err) => this.debug("activation failed", { error: String(err) }),
    );
  }

  private onControl(m: ControlMessage): void {
    const s = this.state.get();
    switch (m.t) {
      case "hello":
        return;
      case "screen.info":
        this.state.update({
          screen: { monitors: m.monitors as unknown[], active: m.active as number, video: m.video, available: m.available !== false },
        });
        return;
      case "perm.state": {
        const granted = m.granted as Grant[];
        const patch: Partial<SessionState> = {
          granted,
          inputSuspended: { suspended: m.input_suspended === true },
        };
        if (Array.isArray(m.features)) {
          const listed = m.features as string[];
          patch.features = this.offered.filter((f) => listed.includes(f));
        }
        this.state.update(patch);
        const has = (cap: string) => granted.some((g) => g.cap === cap);
        // Only a right that is gone stops anything: a microphone still being asked for waits
        // for its grant, which may come in a later state.
        if (!has("audio.speak") && this.micTrack) this.stopMicrophone();
        if (!has("session.record")) this.stopRecording();
        return;
      }
      case "perm.result": {
        const outcome: PermOutcome = { cap: m.cap as string, decision: m.decision as string };
        if (typeof m.reason === "string" && m.reason !== "") outcome.reason = m.reason;
        this.state.update({ lastPermOutcome: outcome });
        const w = this.waiting.get(m.rid as number);
        if (w) {
          this.waiting.delete(m.rid as number);
          this.timers.clearTimeout(w.timer);
          w.resolve(outcome);
        }
        return;
      }
      case "perm.revoked": {
        this.state.update({ granted: s.granted.filter((g) => g.cap !== m.cap) });
        if (m.cap === "audio.speak") this.stopMicrophone();
        if (m.cap === "session.record") this.stopRecording();
        return;
      }
      case "chat.msg":
        if (this.has("chat.v1")) this.addChat({ id: m.id as string, from: "host", text: m.text as string, ts: m.ts as number });
        return;
      case "cursor.shape": {
        if (!this.has("cursor.v1")) return;
        const shape = { id: m.id as string, png: m.png as string, w: m.w as number, h: m.h as number, hot_x: m.hot_x as number, hot_y: m.hot_y as number };
        this.shapes.delete(shape.id);
        this.shapes.set(shape.id, shape);
        while (this.shapes.size > CURSOR_SHAPES_KEPT) this.shapes.delete(this.shapes.keys().next().value as string);
        this.cursor.update({ shape });
        return;
      }
      case "cursor.pos":
        if (this.has("cursor.v1")) this.cursor.update({ x: m.x as number, y: m.y as number, visible: m.visible as boolean });
        return;
      case "overlay.state":
        if (this.has("overlay.v1")) this.annotations.update({ enabled: m.enabled as boolean });
        return;
      case "input.suspended": {
        const v: SessionState["inputSuspended"] = { suspended: m.suspended as boolean };
        if (typeof m.reason === "string" && m.reason !== "") v.reason = m.reason;
        this.state.update({ inputSuspended: v });
        return;
      }
      case "ping":
        this.sendControl({ t: "pong", ts: m.ts });
        return;
      case "pong":
        this.lastPong = this.timers.now();
        return;
      case "error": {
        const rid = m.rid as number | undefined;
        if (rid !== undefined && this.opts.files?.failRequest(rid, m.code as string)) return;
        this.state.update({ lastHostError: m.code as string });
        const w = rid === undefined ? undefined : this.waiting.get(rid);
        if (w && rid !== undefined) {
          this.waiting.delete(rid);
          this.timers.clearTimeout(w.timer);
          w.reject(new PermissionError(`perm.request refused: ${String(m.code)}`));
        }
        return;
      }
      case "session.end":
        this.finish({ kind: "ended", reason: m.reason as string, byHost: true }, m.reason === "timeout" || m.reason === "error" ? m.reason : "user");
        return;
      default:
        this.opts.files?.onControl(m);
    }
  }

  // ---- screen operations ----

  selectMonitor(index: number): boolean {
    return this.sendControl({ t: "screen.select", rid: this.nextRid(), index });
  }

  setVideoSettings(quality: "speed" | "balanced" | "quality", maxFps: number, maxWidth?: number, clearText?: boolean): boolean {
    return this.sendControl({ t: "video.settings", quality, max_fps: maxFps, max_width: maxWidth, clear_text: clearText });
  }

  requestKeyframe(): boolean {
    return this.sendControl({ t: "video.keyframe" });
  }

  /** Asks the host for a right; resolves with the host's answer. */
  requestPermission(cap: string, reason?: string, scope?: Record<string, unknown>): Promise<PermOutcome> {
    if (this.finished) return Promise.reject(new PermissionError("session ended"));
    const rid = this.nextRid();
    const msg: { t: "perm.request" } & Record<string, unknown> = { t: "perm.request", rid, cap };
    if (scope) msg.scope = scope;
    if (reason) msg.reason = reason;
    if (!this.sendControl(msg)) return Promise.reject(new PermissionError("perm.request not sent"));
    return new Promise<PermOutcome>((resolve, reject) => {
      const timer = this.timers.setTimeout(() => {
        this.waiting.delete(rid);
        reject(new PermissionError("perm.request timed out"));
      }, PERM_TIMEOUT_MS);
      this.waiting.set(rid, { resolve, reject, timer });
    });
  }

  private granted(cap: string): boolean {
    return this.state.get().granted.some((g) => g.cap === cap);
  }

  /** True once the right is granted: at once when it is, else after asking the host. */
  async ensureRight(cap: string): Promise<boolean> {
    if (this.granted(cap)) return true;
    let outcome: PermOutcome;
    try {
      outcome = await this.requestPermission(cap);
    } catch {
      return false;
    }
    if (outcome.decision !== "allow_session" && outcome.decision !== "allow_once") return false;
    for (let i = 0; i < ENSURE_POLLS; i++) {
      if (this.granted(cap)) return true;
      if (this.finished) return false;
      await new Promise<void>((r) => this.timers.setTimeout(r, ENSURE_POLL_MS));
    }
    return this.granted(cap);
  }

  /** Sends a chat message; false for an empty or too long text or without chat. */
  sendChat(text: string): boolean {
    const t = text.trim();
    if (t === "" || codePoints(t) > CHAT_MAX_CHARS || !this.has("chat.v1")) return false;
    const ts = this.timers.now();
    const id = `v${++this.chatSeq}-${ts}`;
    if (!this.sendControl({ t: "chat.msg", id, text: t, ts })) return false;
    this.addChat({ id, from: "me", text: t, ts });
    return true;
  }

  private addChat(m: ChatMessage): void {
    const chat = [...this.state.get().chat, m];
    this.state.update({ chat: chat.slice(-CHAT_KEEP) });
  }

  private canAnnotate(): boolean {
    const a = this.annotations.get();
    return this.has("overlay.v1") && this.phase === "active" && a.enabled;
  }

  sendPointer(monitor: number, x: number, y: number): boolean {
    return this.canAnnotate() && this.sendControl({ t: "overlay.pointer", monitor, x, y });
  }

  sendStroke(monitor: number, x: number, y: number, color: number, cont: boolean): boolean {
    return this.canAnnotate() && this.sendControl({ t: "overlay.draw", monitor, x, y, color, cont });
  }

  clearMarks(): boolean {
    return this.canAnnotate() && this.sendControl({ t: "overlay.clear" });
  }

  noticeSnapshot(): boolean {
    return this.canAnnotate() && this.sendControl({ t: "overlay.snapshot" });
  }

  // ---- microphone ----

  async enableMicrophone(): Promise<void> {
    const b = this.opts.browser;
    if (this.finished || !this.has("audio.mic") || !this.micSender || !b.getUserMedia) return;
    const mic = this.state.get().mic;
    if (mic === "on" || mic === "starting") return;
    this.state.update({ mic: "starting" });
    if (!(await this.ensureRight("audio.speak"))) {
      this.state.update({ mic: { error: "denied" } });
      return;
    }
    let stream: StreamLike;
    try {
      stream = await b.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true }, video: false });
    } catch (err) {
      const name = (err as { name?: string })?.name ?? "";
      const error = name === "NotAllowedError" || name === "SecurityError" ? "denied" : name === "NotFoundError" || name === "OverconstrainedError" ? "no_device" : "failed";
      this.state.update({ mic: { error } });
      return;
    }
    const track = stream.getAudioTracks()[0];
    if (!track || this.finished || this.state.get().mic !== "starting") {
      for (const t of stream.getTracks()) t.stop();
      if (!track && !this.finished) this.state.update({ mic: { error: "no_device" } });
      return;
    }
    try {
      await this.micSender.replaceTrack(track);
    } catch {
      track.stop();
      this.state.update({ mic: { error: "failed" } });
      return;
    }
    this.micTrack = track;
    track.onended = () => this.stopMicrophone();
    this.state.update({ mic: "on" });
  }

  disableMicrophone(): void {
    this.stopMicrophone();
  }

  private stopMicrophone(): void {
    const track = this.micTrack;
    this.micTrack = null;
    if (track) {
      track.onended = null;
      track.stop();
      this.micSender?.replaceTrack(null).catch(() => {});
    }
    if (this.state.get().mic !== "off") this.state.update({ mic: "off" });
  }

  // ---- sound ----

  /** Whether the host's sound may play: agreed, and the right to listen granted (asked for when not). */
  async enableSound(): Promise<boolean> {
    if (this.finished || !this.has("audio.opus")) return false;
    return this.ensureRight("audio.listen");
  }

  // ---- recording ----

  async startRecording(): Promise<boolean> {
    const b = this.opts.browser;
    const s = this.state.get();
    if (this.finished || !this.has("record.v1") || !s.stream || this.recorder) return false;
    if (!b.createRecorder || !b.openSink || !b.makeStream) return false;
    if (!(await this.ensureRight("session.record"))) return false;
    const mime = RECORD_TYPES.find((m) => b.recorderSupports?.(m) ?? false);
    const cur = this.state.get();
    if (!mime || !cur.stream || this.finished || this.recorder) return false;
    const tracks = [...cur.stream.getVideoTracks()];
    if (this.granted("audio.listen") && cur.audioStream) tracks.push(...cur.audioStream.getAudioTracks());
    let sink: FileSinkLike;
    try {
      sink = await b.openSink(recordingName(new Date(this.timers.now()), mime));
    } catch {
      this.state.update({ recording: "error" });
      return false;
    }
    const rec = b.createRecorder(b.makeStream(tracks), mime);
    this.recorder = rec;
    this.sink = sink;
    const startedAt = this.timers.now();
    let bytes = 0;
    rec.ondataavailable = (e) => {
      if (e.data.size === 0) return;
      bytes += e.data.size;
      this.sinkWrites = this.sinkWrites.then(() => sink.write(e.data));
      const r = this.state.get().recording;
      if (typeof r === "object" && "recording" in r) this.state.update({ recording: { recording: { bytes, startedAt } } });
    };
    rec.onstop = () => void this.saveRecording(sink);
    rec.onerror = () => {
      this.recorder = null;
      this.sink = null;
      void sink.abort().catch(() => {});
      this.state.update({ recording: "error" });
    };
    this.state.update({ recording: { recording: { bytes: 0, startedAt } } });
    rec.start(RECORD_SLICE_MS);
    return true;
  }

  stopRecording(): void {
    const rec = this.recorder;
    if (!rec) return;
    this.state.update({ recording: "saving" });
    if (rec.state !== "inactive") rec.stop();
    else void this.saveRecording(this.sink);
  }

  private async saveRecording(sink: FileSinkLike | null): Promise<void> {
    if (!sink || this.sink !== sink) return;
    this.recorder = null;
    this.sink = null;
    try {
      await this.sinkWrites;
      const file = await sink.close();
      this.state.update({ recording: { done: { file } } });
    } catch {
      this.state.update({ recording: "error" });
    }
  }

  // ---- statistics ----

  /** Polls the stack once (every second while the peer connection exists). */
  async pollStats(): Promise<void> {
    const pc = this.pc;
    if (!pc || this.finished) return;
    let report: StatsReport;
    try {
      report = toMap(await pc.getStats());
    } catch {
      return;
    }
    if (this.finished) return;
    const stats: Stats = { connection: "unknown" };
    const pair = selectedPair(report);
    if (pair) {
      const local = report.get(String(pair.localCandidateId));
      const remote = report.get(String(pair.remoteCandidateId));
      const lt = typeof local?.candidateType === "string" ? local.candidateType : "";
      const rt = typeof remote?.candidateType === "string" ? remote.candidateType : "";
      stats.connection = lt === "relay" || rt === "relay" ? "turn" : lt && rt ? "p2p" : "unknown";
      const rtt = num(pair.currentRoundTripTime);
      if (rtt !== undefined) stats.rttMs = Math.round(rtt * 1000);
      const key = `${String(pair.localCandidateId)}|${String(pair.remoteCandidateId)}`;
      if (key !== this.lastPairKey && lt && rt) {
        this.lastPairKey = key;
        this.debug("ICE pair selected", { local: lt, remote: rt, protocol: local?.protocol, relayProtocol: local?.relayProtocol });
        try {
          this.opts.onSelectedPair?.(lt, rt);
        } catch {
          // The page's callback must not stop the statistics.
        }
      }
    }
    const inbound = [...report.values()].find((s) => s.type === "inbound-rtp" && s.kind === "video");
    if (inbound) {
      const codec = report.get(String(inbound.codecId));
      if (typeof codec?.mimeType === "string") stats.codec = codec.mimeType.replace(/^video\//, "");
      stats.freezes = num(inbound.freezeCount);
      stats.framesDropped = num(inbound.framesDropped);
      stats.packetsLost = num(inbound.packetsLost);
      stats.decoder = typeof inbound.decoderImplementation === "string" ? inbound.decoderImplementation : undefined;
      stats.width = num(inbound.frameWidth);
      stats.height = num(inbound.frameHeight);
      const ts = num(inbound.timestamp) ?? this.timers.now();
      const frames = num(inbound.framesDecoded) ?? 0;
      const bytes = num(inbound.bytesReceived) ?? 0;
      const prev = this.lastInbound;
      if (prev && ts > prev.ts) {
        const secs = (ts - prev.ts) / 1000;
        stats.fps = Math.round(Math.max(0, frames - prev.frames) / secs);
        stats.kbps = Math.round((Math.max(0, bytes - prev.bytes) * 8) / 1000 / secs);
      }
      this.lastInbound = { ts, frames, bytes };
    }
    this.state.update({ stats });
  }

  // ---- ending ----

  private fail(kind: FailureKind): void {
    if (this.finished) return;
    if (kind === "hello_timeout" || kind === "hello_mismatch" || kind === "control_lost") {
      this.sendControl({ t: "session.end", reason: "error" });
    }
    this.finish({ kind: "failure", failure: kind }, kind === "connection_failed" ? "timeout" : kind === "protocol" ? null : "error");
  }

  private finish(end: SessionEnd, portReason: PortEndReason | null): void {
    if (this.finished) return;
    this.finished = true;
    if (portReason) this.opts.port.end(portReason).catch(() => {});
    this.cursor.set({ visible: false, x: 0, y: 0 });
    this.annotations.set({ available: false, enabled: false });
    this.timers.clearTimeout(this.helloTimer);
    this.timers.clearInterval(this.pingTimer);
    this.timers.clearInterval(this.statsTimer);
    for (const [, w] of this.waiting) {
      this.timers.clearTimeout(w.timer);
      w.reject(new PermissionError("session ended"));
    }
    this.waiting.clear();
    try {
      this.opts.files?.endAll();
    } catch {
      // The session ends whatever the file service does.
    }
    this.stopMicrophone();
    this.stopRecording();
    this.unsubscribe?.();
    this.unsubscribe = null;
    for (const ch of [this.control, this.input, this.clipboard]) {
      if (!ch) continue;
      ch.onclose = null;
      try {
        ch.close();
      } catch {
        // Already closed.
      }
    }
    try {
      this.pc?.close();
    } catch {
      // Already closed.
    }
    this.state.update({ phase: "ended", end, inputReady: false });
  }

  private debug(msg: string, fields?: Record<string, unknown>): void {
    try {
      this.opts.browser.debug?.(msg, fields);
    } catch {
      // Logging never stops the session.
    }
  }
}
