// The session page's controller: the launch, the calls to the bridge, the screens and their
// transitions, and what the page writes to the shared storage. The drawing (main.tsx) only
// shows the current screen and calls the actions here.
import { ACCOUNT, HOST, SESSION_WINDOWS, SessionPort, ViewerBridge } from "./bridge";
import type { Caller } from "./bridge";
import { Store } from "./engine";
import type { IceServer, SessionEnd } from "./engine";
import {
  BridgeError,
  CONNECT_PREFIX,
  CONTACTS_KEY,
  DEFAULTS_KEY,
  HISTORY_KEY,
  capsFor,
  fromEngineEnd,
  historyRecord,
  parseAccepted,
  parseEnded,
  parseLaunchRequest,
  parseRejected,
  parseSas,
  prependHistory,
  readDefaults,
  readForceTURN,
  readSettings,
  touchContact,
  viewerName,
} from "./logic";
import type { HostSettings, LaunchRequest, PageEnd, SasPayload, SessionDefaults } from "./logic";

/** What the engine gets for one accepted session. */
export interface Handoff {
  hostId: string;
  hostName: string;
  pinned: boolean;
  port: SessionPort;
  iceServers: IceServer[];
  relayOnly: boolean;
  defaults: SessionDefaults;
  /** The session was asked for files: the screen shows only the file manager. */
  files: boolean;
  onSelectedPair: (local: string, remote: string) => void;
  /** The engine's end; the page records the session and shows why it ended. */
  onEnd: (end: SessionEnd) => void;
}

export type Screen =
  | { t: "loading" }
  | { t: "starting" }
  | { t: "keyChanged"; id: string; oldFingerprint: string; newFingerprint: string }
  | { t: "waiting"; id: string; sas: SasPayload; since: number }
  | { t: "session"; handoff: Handoff }
  | { t: "ended"; end: PageEnd }
  | { t: "notAHost" }
  | { t: "failed"; message: string };

/** The page storage as the controller uses it. */
export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

export interface ControllerDeps {
  client: Caller;
  storage: KeyValue;
  /** The window token, from the page address's "w". */
  token: string;
  now?: () => number;
}

export interface PageInfo {
  settings: HostSettings;
  systemLanguage: string;
  viewerName: string;
  relayOnly: boolean;
  request: LaunchRequest | null;
}

/** The window token from a page address's query ("" when absent). */
export function tokenFrom(search: string): string {
  return new URLSearchParams(search).get("w") ?? "";
}

export class SessionController {
  readonly screen = new Store<Screen>({ t: "loading" });
  readonly info = new Store<PageInfo | null>(null);

  private readonly bridge: ViewerBridge;
  private readonly now: () => number;
  private request: LaunchRequest | null = null;
  private relayOnly = false;
  private name = "";
  private sid: string | null = null;
  private connecting = false;
  private pendingConnect: Promise<void> | null = null;
  private accepted = false;
  private viewOnly = false;
  private attempt = 0;
  private offs: Array<() => void> = [];
  private closing = false;

  constructor(private readonly deps: ControllerDeps) {
    this.bridge = new ViewerBridge(deps.client);
    this.now = deps.now ?? (() => Date.now());
  }

  /** Reads the request, asks the host for its settings, and connects when there is a request. */
  async launch(): Promise<void> {
    const { storage, client, token } = this.deps;
    const key = CONNECT_PREFIX + token;
    let raw: string | null = null;
    try {
      raw = storage.getItem(key);
    } catch {
      raw = null;
    }
    // Removed at once, valid or not, so that a reload cannot connect again.
    storage.removeItem(key).catch(() => {});
    this.request = parseLaunchRequest(raw);

    const [settings, systemLanguage, network] = await Promise.all([
      client.call(`${HOST}.GetSettings`).catch(() => null),
      client.call(`${HOST}.GetSystemLanguage`).catch(() => ""),
      client.call(`${HOST}.GetNetwork`).catch(() => null),
    ]);
    const s = readSettings(settings);
    this.name = viewerName(s);
    this.relayOnly = s.hideIP || readForceTURN(network);
    this.info.set({
      settings: s,
      systemLanguage: typeof systemLanguage === "string" ? systemLanguage : "",
      viewerName: this.name,
      relayOnly: this.relayOnly,
      request: this.request,
    });
    // The account state keeps the shared account data current; the page itself needs no part.
    client.call(`${ACCOUNT}.GetState`).catch(() => {});

    if (!this.request) {
      this.screen.set({ t: "failed", message: "desktop.session.failed" });
      return;
    }
    this.offs.push(
      client.on("viewer.sas", (d) => this.onSas(d)),
      client.on("viewer.rejected", (d) => this.onRejected(d)),
      client.on("viewer.ended", (d) => this.onEnded(d)),
      client.on("viewer.accepted", (d) => void this.onAccepted(d)),
    );
    await this.connect();
  }

  /** Whether an event's sid belongs to this window: any until Connect returned, then its own. */
  private mine(sid: string): boolean {
    return this.sid === null ? this.connecting : sid === this.sid;
  }

  /** Connects (also for a retry and after a confirmed key change). */
  connect(): Promise<void> {
    const p = this.connectOnce();
    this.pendingConnect = p;
    return p;
  }

  private async connectOnce(): Promise<void> {
    const req = this.request;
    if (!req) return;
    const attempt = ++this.attempt;
    this.sid = null;
    this.accepted = false;
    this.viewOnly = false;
    this.connecting = true;
    this.screen.set({ t: "starting" });
    let sid: string;
    try {
      sid = await this.bridge.connect(req.id, capsFor(req), this.name);
    } catch (err) {
      if (attempt !== this.attempt) return;
      this.connecting = false;
      const e = err instanceof BridgeError ? err : new BridgeError("internal");
      if (e.code === "key_changed") {
        this.screen.set({
          t: "keyChanged",
          id: req.id,
          oldFingerprint: e.fields.old_fingerprint ?? "",
          newFingerprint: e.fields.new_fingerprint ?? "",
        });
      } else if (e.code === "not_a_host") {
        this.screen.set({ t: "notAHost" });
      } else {
        this.screen.set({ t: "ended", end: { kind: "error", code: e.code } });
      }
      return;
    }
    if (attempt !== this.attempt) return;
    this.sid = sid;
    this.connecting = false;
    this.deps.client.call(`${SESSION_WINDOWS}.Bind`, this.deps.token, sid).catch(() => {});
  }

  private onSas(d: unknown): void {
    const p = parseSas(d);
    if (!p || !this.mine(p.sid) || this.accepted || !this.request) return;
    if (this.screen.get().t !== "starting") return;
    this.viewOnly = p.view_only;
    this.screen.set({ t: "waiting", id: this.request.id, sas: p, since: this.now() });
  }

  private onRejected(d: unknown): void {
    const p = parseRejected(d);
    if (!p || !this.mine(p.sid) || this.accepted) return;
    if (this.viewOnly && (p.reason === "view_only" || p.reason === "unsupported_version")) {
      this.screen.set({ t: "notAHost" });
      return;
    }
    this.screen.set({ t: "ended", end: { kind: "rejected", reason: p.reason } });
  }

  private onEnded(d: unknown): void {
    const p = parseEnded(d);
    // After the acceptance the engine hears it through its port; without a code the page
    // itself caused it.
    if (!p || !this.mine(p.sid) || this.accepted || !p.code) return;
    const end: PageEnd = { kind: "error", code: p.code };
    if (p.relay_reason === "rate_limited_new_id") end.newDevice = true;
    if (p.retry_after !== undefined) end.retryAfter = p.retry_after;
    this.screen.set({ t: "ended", end });
  }

  private async onAccepted(d: unknown): Promise<void> {
    const p = parseAccepted(d);
    const req = this.request;
    if (!p || !req || !this.mine(p.sid) || this.accepted) return;
    this.accepted = true;
    this.sid = p.sid;
    const attempt = this.attempt;
    const port = new SessionPort(this.bridge, this.deps.client, p.sid);
    const started = this.now();
    this.write(CONTACTS_KEY, touchContact(this.deps.storage.getItem(CONTACTS_KEY), req.id, p.host_name, started));
    let iceServers: IceServer[] = [];
    try {
      iceServers = await this.bridge.iceServers();
    } catch {
      iceServers = [];
    }
    if (attempt !== this.attempt || this.closing) {
      port.leave();
      return;
    }
    let done = false;
    const sid = p.sid;
    this.screen.set({
      t: "session",
      handoff: {
        hostId: req.id,
        hostName: p.host_name,
        pinned: p.pin === "match",
        port,
        iceServers,
        relayOnly: this.relayOnly,
        defaults: readDefaults(this.deps.storage.getItem(DEFAULTS_KEY)),
        files: req.files,
        onSelectedPair: (local, remote) => void this.bridge.reportTransport(sid, local, remote).catch(() => {}),
        onEnd: (end) => {
          if (done) return;
          done = true;
          port.leave();
          this.write(HISTORY_KEY, prependHistory(this.deps.storage.getItem(HISTORY_KEY), historyRecord(req, p.host_name, started, this.now())));
          this.screen.set({ t: "ended", end: fromEngineEnd(end) });
        },
      },
    });
  }

  private write(key: string, value: unknown): void {
    try {
      this.deps.storage.setItem(key, JSON.stringify(value)).catch(() => {});
    } catch {
      // Storage failures are not the session's.
    }
  }

  /** The key screen's confirmation: trust the new key, then connect again. */
  async confirmKeyChange(): Promise<void> {
    const s = this.screen.get();
    if (s.t !== "keyChanged" || s.oldFingerprint === "" || s.newFingerprint === "") return;
    try {
      await this.bridge.confirmKeyChange(s.id);
    } catch {
      this.screen.set({ t: "ended", end: { kind: "error", code: "internal" } });
      return;
    }
    await this.connect();
  }

  /** The wait screen's cancel: withdraw the request, then close the window. */
  async cancelWait(): Promise<void> {
    // Before Connect has returned the window is not bound yet, so closing it would leave the
    // request open (and the bridge busy) until the partner answers: wait for the sid first.
    if (this.sid === null && this.pendingConnect) await this.pendingConnect;
    const sid = this.sid;
    if (sid !== null) await this.bridge.cancel(sid).catch(() => {});
    await this.close();
  }

  /** Closes the window; the session-window service ends a bound session. */
  async close(): Promise<void> {
    this.closing = true;
    await this.deps.client.call(`${SESSION_WINDOWS}.Close`, this.deps.token).catch(() => {});
  }

  dispose(): void {
    for (const off of this.offs) off();
    this.offs = [];
  }
}
