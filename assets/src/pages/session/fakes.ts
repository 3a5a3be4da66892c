// Scriptable stand-ins for the browser's WebRTC pieces and the bridge port, for the engine's
// and the page's tests.
import type {
  Browser,
  CandidateLike,
  ChannelLike,
  CodecLike,
  IceCandidateWire,
  PeerConfig,
  PeerLike,
  PortEndReason,
  PortEvent,
  ReceiverLike,
  RecorderLike,
  SenderLike,
  StreamLike,
  TrackLike,
  TransceiverLike,
  TransportPort,
} from "./engine";

export class FakeTrack implements TrackLike {
  stopped = false;
  onended: (() => void) | null = null;
  constructor(readonly kind: string) {}
  stop(): void {
    this.stopped = true;
  }
}

export class FakeStream implements StreamLike {
  constructor(readonly tracks: TrackLike[]) {}
  getTracks(): TrackLike[] {
    return [...this.tracks];
  }
  getVideoTracks(): TrackLike[] {
    return this.tracks.filter((t) => t.kind === "video");
  }
  getAudioTracks(): TrackLike[] {
    return this.tracks.filter((t) => t.kind === "audio");
  }
}

export class FakeSender implements SenderLike {
  track: TrackLike | null = null;
  async replaceTrack(track: TrackLike | null): Promise<void> {
    this.track = track;
  }
}

export class FakeTransceiver implements TransceiverLike {
  direction = "recvonly";
  readonly sender = new FakeSender();
  readonly receiver: ReceiverLike;
  prefs: CodecLike[] | null = null;
  constructor(
    public mid: string | null,
    kind: string,
  ) {
    this.receiver = { track: new FakeTrack(kind) };
  }
  setCodecPreferences(codecs: CodecLike[]): void {
    this.prefs = codecs;
  }
}

export class FakeChannel implements ChannelLike {
  readyState = "connecting";
  binaryType = "blob";
  bufferedAmount = 0;
  readonly sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly label: string) {}
  send(data: string | ArrayBuffer): void {
    if (this.readyState !== "open") throw new Error("InvalidStateError");
    this.sent.push(typeof data === "string" ? data : new TextDecoder().decode(data));
  }
  close(): void {
    this.closed = true;
    this.readyState = "closed";
  }
  open(): void {
    this.readyState = "open";
    this.onopen?.();
  }
  /** Closes from the far side. */
  drop(): void {
    this.readyState = "closed";
    this.onclose?.();
  }
  receive(msg: unknown): void {
    this.onmessage?.({ data: typeof msg === "string" ? msg : JSON.stringify(msg) });
  }
  /** The decoded messages sent so far. */
  messages(): Array<Record<string, unknown>> {
    return this.sent.map((s) => JSON.parse(s) as Record<string, unknown>);
  }
}

/** A peer connection whose descriptions apply when the test lets them (hold), else at once. */
export class FakePeer implements PeerLike {
  connectionState = "new";
  readonly log: string[] = [];
  readonly transceivers: FakeTransceiver[] = [];
  readonly added: Array<string | null> = [];
  refuse = new Set<string>();
  answerSdp = "v=0\r\nanswer";
  stats: Map<string, Record<string, unknown>> = new Map();
  closed = false;
  private hold: Promise<void> | null = null;
  private release: (() => void) | null = null;
  onicecandidate: ((e: { candidate: CandidateLike | null }) => void) | null = null;
  ontrack: PeerLike["ontrack"] = null;
  onconnectionstatechange: (() => void) | null = null;
  ondatachannel: ((e: { channel: ChannelLike }) => void) | null = null;

  constructor(readonly config: PeerConfig) {}

  /** Makes the next setRemoteDescription wait until the returned function is called. */
  holdRemote(): () => void {
    this.hold = new Promise<void>((r) => (this.release = r));
    return () => this.release?.();
  }
  async setRemoteDescription(d: { type: "offer"; sdp: string }): Promise<void> {
    this.log.push("remote");
    const h = this.hold;
    this.hold = null;
    if (h) await h;
    if (d.sdp.includes("bad")) throw new Error("InvalidAccessError");
  }
  async createAnswer(): Promise<{ type: string; sdp?: string }> {
    return { type: "answer", sdp: this.answerSdp };
  }
  /** Runs while the local description is applied (e.g. to gather a candidate early). */
  duringLocal: (() => void) | null = null;
  async setLocalDescription(): Promise<void> {
    this.log.push("local");
    this.duringLocal?.();
  }
  async addIceCandidate(c: { candidate: string } | null): Promise<void> {
    const text = c?.candidate ?? null;
    this.log.push(`cand:${text}`);
    if (text !== null && this.refuse.has(text)) throw Object.assign(new Error("bad"), { name: "OperationError" });
    this.added.push(text);
  }
  getTransceivers(): FakeTransceiver[] {
    return this.transceivers;
  }
  async getStats(): Promise<Map<string, Record<string, unknown>>> {
    return this.stats;
  }
  close(): void {
    this.closed = true;
  }
  setState(s: string): void {
    this.connectionState = s;
    this.onconnectionstatechange?.();
  }
  openChannel(label: string): FakeChannel {
    const ch = new FakeChannel(label);
    this.ondatachannel?.({ channel: ch });
    return ch;
  }
}

export const H264: CodecLike = { mimeType: "video/H264" };
export const VP8: CodecLike = { mimeType: "video/VP8" };

export class FakeRecorder implements RecorderLike {
  state = "inactive";
  ondataavailable: RecorderLike["ondataavailable"] = null;
  onstop: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(
    readonly stream: StreamLike,
    readonly mime: string,
  ) {}
  start(): void {
    this.state = "recording";
  }
  stop(): void {
    this.state = "inactive";
    this.ondataavailable?.({ data: { size: 10 } });
    this.onstop?.();
  }
}

export class FakeBrowser implements Browser {
  peers: FakePeer[] = [];
  codecs: CodecLike[] | null = [VP8, H264];
  micError: string | null = null;
  recorders: FakeRecorder[] = [];
  sinks: Array<{ name: string; chunks: number; closed: boolean }> = [];
  logs: Array<[string, Record<string, unknown> | undefined]> = [];
  /** Transceivers the next peer has once a description is applied. */
  transceivers: () => FakeTransceiver[] = () => [new FakeTransceiver("0", "video"), new FakeTransceiver("1", "audio"), new FakeTransceiver("2", "audio")];

  createPeer(config: PeerConfig): FakePeer {
    const p = new FakePeer(config);
    p.transceivers.push(...this.transceivers());
    this.peers.push(p);
    return p;
  }
  get peer(): FakePeer {
    const p = this.peers[0];
    if (!p) throw new Error("no peer yet");
    return p;
  }
  receiverCodecs(): CodecLike[] | null {
    return this.codecs;
  }
  async getUserMedia(): Promise<StreamLike> {
    if (this.micError) throw Object.assign(new Error(this.micError), { name: this.micError });
    return new FakeStream([new FakeTrack("audio")]);
  }
  makeStream(tracks: TrackLike[]): StreamLike {
    return new FakeStream(tracks);
  }
  recorderSupports(mime: string): boolean {
    return mime === "video/webm";
  }
  createRecorder(stream: StreamLike, mime: string): RecorderLike {
    const r = new FakeRecorder(stream, mime);
    this.recorders.push(r);
    return r;
  }
  async openSink(name: string) {
    const s = { name, chunks: 0, closed: false };
    this.sinks.push(s);
    return {
      write: async () => {
        s.chunks++;
      },
      close: async () => {
        s.closed = true;
        return name;
      },
      abort: async () => {},
    };
  }
  debug(msg: string, fields?: Record<string, unknown>): void {
    this.logs.push([msg, fields]);
  }
}

/** The bridge side of one session: records the engine's calls, sends it events. */
export class FakePort implements TransportPort {
  readonly calls: Array<[string, ...unknown[]]> = [];
  activateResult: () => Promise<void> = async () => {};
  private fn: ((e: PortEvent) => void) | null = null;

  async answer(sdp: string): Promise<void> {
    this.calls.push(["answer", sdp]);
  }
  async candidate(c: IceCandidateWire): Promise<void> {
    this.calls.push(["candidate", c]);
  }
  async iceDone(): Promise<void> {
    this.calls.push(["iceDone"]);
  }
  activate(): Promise<void> {
    this.calls.push(["activate"]);
    return this.activateResult();
  }
  async end(reason: PortEndReason): Promise<void> {
    this.calls.push(["end", reason]);
  }
  subscribe(fn: (e: PortEvent) => void): () => void {
    this.fn = fn;
    return () => {
      this.fn = null;
    };
  }
  get subscribed(): boolean {
    return this.fn !== null;
  }
  emit(e: PortEvent): void {
    this.fn?.(e);
  }
  named(name: string): unknown[][] {
    return this.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  }
}
