// The page's typed wrapper around the program's viewer bridge, and the transport port that
// ties one accepted session's engine to it.
import { CallError } from "../../client/client";
import type { IceServer, PortEndReason, PortEvent, TransportPort } from "./engine";
import { BridgeError, bridgeError, parseEnded, parseIce, parseOffer } from "./logic";

export const BRIDGE = "/internal/desktop/bridge.ViewerService";
export const SESSION_WINDOWS = "/internal/desktop/sessionwin.Service";
export const HOST = "/internal/desktop/host.Service";
export const ACCOUNT = "/internal/desktop/account.Service";

/** What the page needs of the client: calls by name and events. */
export interface Caller {
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>;
  on(event: string, fn: (data: unknown) => void): () => void;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export class ViewerBridge {
  constructor(private readonly client: Caller) {}

  private async call(method: string, ...args: unknown[]): Promise<unknown> {
    try {
      return await this.client.call(`${BRIDGE}.${method}`, ...args);
    } catch (err) {
      throw bridgeError(err instanceof CallError ? err.data : undefined);
    }
  }

  async connect(peer: string, caps: string[], viewerName: string): Promise<string> {
    const sid = await this.call("Connect", peer, caps, viewerName);
    if (typeof sid !== "string") throw new BridgeError("internal");
    return sid;
  }

  async confirmKeyChange(peer: string): Promise<void> {
    await this.call("ConfirmKeyChange", peer);
  }

  async cancel(sid: string): Promise<void> {
    await this.call("Cancel", sid);
  }

  async iceServers(): Promise<IceServer[]> {
    const v = await this.call("IceServers");
    const ok =
      Array.isArray(v) &&
      v.every(
        (s) =>
          isObject(s) &&
          Array.isArray(s.urls) &&
          s.urls.every((u) => typeof u === "string") &&
          typeof s.username === "string" &&
          typeof s.credential === "string",
      );
    if (!ok) throw new BridgeError("internal");
    return (v as IceServer[]).map((s) => ({ urls: [...s.urls], username: s.username, credential: s.credential }));
  }

  async sendAnswer(sid: string, sdp: string): Promise<void> {
    await this.call("SendAnswer", sid, sdp);
  }

  async sendIce(sid: string, c: { candidate: string; sdp_mid: string; sdp_mline_index: number; ufrag: string }): Promise<void> {
    await this.call("SendIce", sid, c);
  }

  async sendIceDone(sid: string): Promise<void> {
    await this.call("SendIceDone", sid);
  }

  async activate(sid: string): Promise<void> {
    await this.call("Activate", sid);
  }

  async reportTransport(sid: string, local: string, remote: string): Promise<void> {
    await this.call("ReportTransport", sid, local, remote);
  }

  /** Ends the session; only "user", "timeout" and "error" go out. */
  async end(sid: string, reason: PortEndReason): Promise<void> {
    if (reason !== "user" && reason !== "timeout" && reason !== "error") throw new BridgeError("bad_request");
    await this.call("End", sid, reason);
  }
}

/**
 * The engine's port for one session. It listens from the moment it is made and keeps what
 * arrives until the engine subscribes, so that an offer pushed while the page still waits for
 * its ICE servers is not lost.
 */
export class SessionPort implements TransportPort {
  private readonly kept: PortEvent[] = [];
  private listener: ((e: PortEvent) => void) | null = null;
  private readonly offs: Array<() => void>;
  private left = false;

  constructor(
    private readonly bridge: ViewerBridge,
    client: Caller,
    readonly sid: string,
  ) {
    this.offs = [
      client.on("viewer.offer", (d) => {
        const p = parseOffer(d);
        if (p && p.sid === sid) this.deliver({ t: "offer", sdp: p.sdp, iceRestart: p.ice_restart });
      }),
      client.on("viewer.ice", (d) => {
        const p = parseIce(d);
        if (!p || p.sid !== sid) return;
        this.deliver(p.done || !p.candidate ? { t: "iceDone" } : { t: "candidate", candidate: p.candidate });
      }),
      client.on("viewer.ended", (d) => {
        const p = parseEnded(d);
        if (!p || p.sid !== sid) return;
        // The page's own End and Cancel finish its engine before their echo comes back, so an
        // end without a code that still reaches the engine is the host's, "user" included.
        this.deliver({
          t: "ended",
          end: p.code ? { kind: "error", code: p.code } : { kind: "ended", reason: p.reason, byHost: true },
        });
      }),
    ];
  }

  private deliver(e: PortEvent): void {
    if (this.left) return;
    if (this.listener) this.listener(e);
    else this.kept.push(e);
  }

  answer(sdp: string): Promise<void> {
    return this.bridge.sendAnswer(this.sid, sdp);
  }
  candidate(c: { candidate: string; sdp_mid: string; sdp_mline_index: number; ufrag: string }): Promise<void> {
    return this.bridge.sendIce(this.sid, c);
  }
  iceDone(): Promise<void> {
    return this.bridge.sendIceDone(this.sid);
  }
  activate(): Promise<void> {
    return this.bridge.activate(this.sid);
  }
  end(reason: string): Promise<void> {
    return this.bridge.end(this.sid, reason === "timeout" || reason === "error" ? reason : "user");
  }

  subscribe(fn: (e: PortEvent) => void): () => void {
    this.listener = fn;
    const kept = this.kept.splice(0);
    for (const e of kept) if (this.listener === fn) fn(e);
    return () => this.leave();
  }

  /** Stops listening for good. */
  leave(): void {
    this.left = true;
    this.listener = null;
    this.kept.length = 0;
    for (const off of this.offs) off();
  }
}
