// The viewer's file service: browsing the host's folders, uploads of the user's files and
// downloads of host files over control messages and one "ke.file.<id>" data channel per
// transfer, each file checked against its SHA-256. It plugs into the engine as its
// FileService; the engine's pieces it needs come in through FilePorts.
import type { ControlMessage } from "../../kep/control";
import type { ChannelLike, FileService, FileSinkLike, Store, Timers } from "./engine";
import { Sha256 } from "./files_sha256";

export const CHUNK = 16384;
export const READ_SLICE = 1 << 20;
export const HIGH_WATER = 1 << 20;
export const LOW_WATER = 256 << 10;
export const BUFFER_POLL_MS = 200;
export const PROGRESS_STEP = 256 << 10;
export const HASH_LIMIT = 16 << 20;
export const UPLOAD_SLOTS = 2;
export const DOWNLOAD_SLOTS = 2;
export const DECISION_MS = 65_000;
export const LIST_MS = 30_000;
export const CHANNEL_OPEN_MS = 30_000;
export const VERIFY_MS = 60_000;
export const IDLE_MS = 60_000;
export const EARLY_LIMIT = 4 << 20;
export const LIST_LIMIT = 200;
/** The largest download kept in the page's memory when there is no private storage. */
export const MEMORY_LIMIT = 256 << 20;
export const SINK_PREFIX = "kestrova-download-";
export const FILE_LABEL_PREFIX = "ke.file.";

export type TransferStatus = "waiting" | "transferring" | "verifying" | "done" | "failed" | "cancelled" | "denied";
const FINAL: ReadonlySet<TransferStatus> = new Set(["done", "failed", "cancelled", "denied"]);

export interface Transfer {
  id: string;
  direction: "upload" | "download";
  name: string;
  size: number;
  transferred: number;
  status: TransferStatus;
  code?: string;
  /** A finished download: the private file's name, or the data kept in memory. */
  file?: DownloadedFile;
}

export interface DownloadedFile {
  name: string;
  /** Where it is: the private file's name, or the chunks held in memory. */
  stored: { private: string } | { memory: Uint8Array[] };
}

/** The user's file, as far as an upload reads it. */
export interface UploadSource {
  name: string;
  size: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

/** A channel with the browser's low-buffer notice, where it has one. */
export interface FileChannel extends ChannelLike {
  bufferedAmountLowThreshold?: number;
  onbufferedamountlow?: (() => void) | null;
}

export interface FilePorts {
  sendControl(msg: { t: string } & Record<string, unknown>): boolean;
  controlOpen(): boolean;
  nextRid(): number;
  /** Opens an ordered data channel of the viewer's; null when it cannot. */
  openChannel(label: string): FileChannel | null;
  /** The page's private storage; absent where there is none. */
  openSink?: ((name: string) => Promise<FileSinkLike>) | null;
  timers: Timers;
  randomBytes(n: number): Uint8Array;
}

export interface FSRoot {
  path: string;
  label?: string;
  kind?: string;
  total?: number;
  free?: number;
}
export interface FSEntry {
  name: string;
  type: string;
  size?: number;
  mtime?: number;
  hidden?: boolean;
}
export interface FSPage {
  path: string;
  entries: FSEntry[];
  nextCursor?: string;
}

/** A request that failed: the host's code, "timeout", "unexpected answer" or the like. */
export class FileRequestError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "FileRequestError";
  }
}

class Fail extends Error {
  constructor(
    readonly code: string,
    readonly tell?: string,
  ) {
    super(code);
  }
}

interface Pending {
  expect: string;
  unexpected: string;
  resolve(m: ControlMessage): void;
  reject(e: Error): void;
  timer: unknown;
}

interface Job {
  t: Transfer;
  settled: Promise<void>;
  settle: () => void;
  cancelled: boolean;
  channel: FileChannel | null;
  // uploads
  verify?: { resolve(m: ControlMessage): void; timer: unknown };
  wake?: () => void;
  // downloads
  decided?: boolean;
  sink?: FileSinkLike | null;
  memory?: Uint8Array[];
  writes?: Promise<void>;
  hash?: Sha256;
  early?: Uint8Array[];
  earlyBytes?: number;
  idle?: unknown;
  expect?: { size: number; sha256: string };
  lastProgress?: number;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isSize = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
const isHash = (v: unknown): v is string => typeof v === "string" && /^[0-9a-f]{64}$/.test(v);
const lastElement = (path: string) => {
  const parts = path.split(/[\\/]+/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "download";
};

/** The folder above path; null means the roots. */
export function parentPath(path: string): string | null {
  const p = path.replace(/\/+$/, "");
  if (p === "" || p === "~") return null;
  const slash = p.lastIndexOf("/");
  if (slash < 0) return null;
  if (slash === 0) return "/";
  const parent = p.slice(0, slash).replace(/\/+$/, "") || "/";
  return /^[A-Za-z]:$/.test(parent) ? parent + "/" : parent;
}

/** A folder path and an entry's name joined by one slash. */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

export class FileTransfers implements FileService {
  readonly transfers: Store<Transfer[]>;
  private ports: FilePorts | null = null;
  private readonly jobs = new Map<string, Job>();
  private readonly pending = new Map<number, Pending>();
  private readonly slotWaiters: Record<"upload" | "download", Array<() => void>> = { upload: [], download: [] };
  private readonly active: Record<"upload" | "download", number> = { upload: 0, download: 0 };
  private ended = false;

  constructor(store: Store<Transfer[]>) {
    this.transfers = store;
  }

  /** Ties the service to its engine (which is built with the service). */
  bind(ports: FilePorts): void {
    this.ports = ports;
  }

  private get p(): FilePorts {
    if (!this.ports) throw new FileRequestError("ke.control is not open");
    return this.ports;
  }

  private publish(): void {
    this.transfers.set([...this.jobs.values()].map((j) => ({ ...j.t })));
  }

  private update(job: Job, patch: Partial<Transfer>): void {
    if (FINAL.has(job.t.status)) return;
    Object.assign(job.t, patch);
    this.publish();
  }

  // ---- requests ----

  private request(msg: { t: string } & Record<string, unknown>, expect: string, unexpected: string, ms: number): Promise<ControlMessage> {
    if (this.ended) return Promise.reject(new FileRequestError("session ended"));
    const p = this.ports;
    if (!p || !p.controlOpen()) return Promise.reject(new FileRequestError("ke.control is not open"));
    const rid = p.nextRid();
    return new Promise<ControlMessage>((resolve, reject) => {
      const timer = p.timers.setTimeout(() => {
        this.pending.delete(rid);
        reject(new FileRequestError("timeout"));
      }, ms);
      this.pending.set(rid, { expect, unexpected, resolve, reject, timer });
      const { t, ...rest } = msg;
      if (!p.sendControl({ t, rid, ...rest })) {
        this.pending.delete(rid);
        p.timers.clearTimeout(timer);
        reject(new FileRequestError("ke.control is not open"));
      }
    });
  }

  private answer(m: ControlMessage): boolean {
    const rid = m.rid;
    if (typeof rid !== "number") return false;
    const w = this.pending.get(rid);
    if (!w) return false;
    this.pending.delete(rid);
    this.ports?.timers.clearTimeout(w.timer);
    if (m.t === w.expect) w.resolve(m);
    else w.reject(new FileRequestError(w.unexpected));
    return true;
  }

  failRequest(rid: number, code: string): boolean {
    const w = this.pending.get(rid);
    if (!w) return false;
    this.pending.delete(rid);
    this.ports?.timers.clearTimeout(w.timer);
    w.reject(new FileRequestError(code));
    return true;
  }

  async roots(): Promise<FSRoot[]> {
    const m = await this.request({ t: "fs.roots" }, "fs.roots.result", "unexpected answer", LIST_MS);
    const roots = Array.isArray(m.roots) ? m.roots : [];
    return roots.filter((r): r is FSRoot => isObject(r) && typeof r.path === "string");
  }

  async list(path: string, cursor?: string): Promise<FSPage> {
    const msg: { t: string } & Record<string, unknown> = { t: "fs.list", path };
    if (cursor) msg.cursor = cursor;
    msg.limit = LIST_LIMIT;
    const m = await this.request(msg, "fs.list.result", "unexpected answer", LIST_MS);
    const entries = (Array.isArray(m.entries) ? m.entries : []).filter((e): e is FSEntry => isObject(e) && typeof e.name === "string" && typeof e.type === "string");
    const page: FSPage = { path: typeof m.path === "string" ? m.path : path, entries };
    if (typeof m.next_cursor === "string" && m.next_cursor !== "") page.nextCursor = m.next_cursor;
    return page;
  }

  // ---- transfers ----

  private newID(): string {
    for (;;) {
      const id = Array.from(this.p.randomBytes(8), (b) => b.toString(16).padStart(2, "0")).join("");
      if (!this.jobs.has(id)) return id;
    }
  }

  private start(direction: "upload" | "download", name: string, size: number): Job {
    let settle = () => {};
    const settled = new Promise<void>((r) => (settle = r));
    const job: Job = { t: { id: this.newID(), direction, name, size, transferred: 0, status: "waiting" }, settled, settle, cancelled: false, channel: null };
    this.jobs.set(job.t.id, job);
    this.publish();
    return job;
  }

  private async slot(kind: "upload" | "download", job: Job): Promise<void> {
    const limit = kind === "upload" ? UPLOAD_SLOTS : DOWNLOAD_SLOTS;
    while (this.active[kind] >= limit) {
      await new Promise<void>((r) => this.slotWaiters[kind].push(r));
      if (this.isOver(job)) throw new Fail("cancelled");
    }
    this.active[kind]++;
  }

  private freeSlot(kind: "upload" | "download"): void {
    this.active[kind]--;
    this.slotWaiters[kind].shift()?.();
  }

  private isOver(job: Job): boolean {
    return job.cancelled || FINAL.has(job.t.status);
  }

  private finish(job: Job, status: TransferStatus, code?: string, file?: DownloadedFile): void {
    if (FINAL.has(job.t.status)) return;
    const patch: Partial<Transfer> = { status };
    if (code !== undefined) patch.code = code;
    if (file) patch.file = file;
    Object.assign(job.t, patch);
    if (job.idle !== undefined) this.ports?.timers.clearTimeout(job.idle);
    if (job.verify) this.ports?.timers.clearTimeout(job.verify.timer);
    job.wake?.();
    if (job.channel) {
      const ch = job.channel;
      ch.onmessage = null;
      ch.onclose = null;
      try {
        ch.close();
      } catch {
        // Already closed.
      }
    }
    if (status !== "done" && job.sink) {
      const sink = job.sink;
      job.sink = null;
      void (job.writes ?? Promise.resolve()).then(() => sink.abort()).catch(() => {});
    }
    if (status !== "done") job.memory = undefined;
    job.early = undefined;
    job.settle();
    this.publish();
  }

  private tellError(job: Job, code: string, message: string): void {
    this.ports?.sendControl({ t: "file.error", xfer_id: job.t.id, code, message });
  }

  // Waits for the decision; resolves with it when the transfer may go ahead.
  private async decision(job: Job, msg: { t: string } & Record<string, unknown>): Promise<ControlMessage | null> {
    let m: ControlMessage;
    try {
      m = await this.request(msg, "file.decision", "bad_request", DECISION_MS);
    } catch (err) {
      throw new Fail(err instanceof FileRequestError ? err.code : "os_error");
    }
    if (this.isOver(job)) return null;
    if (m.decision !== "allow_once" && m.decision !== "allow_session") {
      this.finish(job, "denied", typeof m.decision === "string" ? m.decision : "deny");
      return null;
    }
    return m;
  }

  /** Starts an upload of the user's file; returns its transfer id. */
  upload(file: UploadSource): string {
    const job = this.start("upload", file.name, file.size);
    void this.runUpload(job, file);
    return job.t.id;
  }

  private async runUpload(job: Job, file: UploadSource): Promise<void> {
    let slotted = false;
    try {
      await this.slot("upload", job);
      slotted = true;
      if (this.isOver(job)) return;
      let sha: string | undefined;
      if (file.size <= HASH_LIMIT) {
        const h = new Sha256();
        for (let at = 0; at < file.size; at += READ_SLICE) {
          h.update(new Uint8Array(await file.slice(at, Math.min(file.size, at + READ_SLICE)).arrayBuffer()));
          if (this.isOver(job)) return;
        }
        sha = h.hex();
      }
      const offer: { t: string } & Record<string, unknown> = { t: "file.offer", xfer_id: job.t.id, name: file.name, size: file.size };
      if (sha !== undefined) offer.sha256 = sha;
      if (!(await this.decision(job, offer))) return;
      const ch = this.p.openChannel(FILE_LABEL_PREFIX + job.t.id);
      if (!ch) throw new Fail("os_error", "os_error");
      job.channel = ch;
      this.update(job, { status: "transferring" });
      await this.waitOpen(job, ch);
      if (this.isOver(job)) return;
      const hash = new Sha256();
      let sent = 0;
      let reported = 0;
      for (let at = 0; at < file.size; at += READ_SLICE) {
        const slice = new Uint8Array(await file.slice(at, Math.min(file.size, at + READ_SLICE)).arrayBuffer());
        for (let off = 0; off < slice.length; off += CHUNK) {
          const chunk = slice.subarray(off, Math.min(slice.length, off + CHUNK));
          await this.room(job, ch, chunk.length);
          if (this.isOver(job)) return;
          if (ch.readyState !== "open") throw new Fail("os_error", "os_error");
          ch.send(chunk.slice().buffer);
          hash.update(chunk);
          sent += chunk.length;
          if (sent - reported >= PROGRESS_STEP) {
            reported = sent;
            this.update(job, { transferred: sent });
          }
        }
        if (slice.length === 0) break;
      }
      this.update(job, { transferred: sent });
      if (sent !== file.size) {
        this.tellError(job, "changed", "changed");
        throw new Fail("changed");
      }
      this.update(job, { status: "verifying" });
      const answer = await new Promise<ControlMessage | null>((resolve) => {
        const timer = this.p.timers.setTimeout(() => resolve(null), VERIFY_MS);
        job.verify = { resolve, timer };
        this.p.sendControl({ t: "file.done", xfer_id: job.t.id, size: sent, sha256: hash.hex() });
      });
      job.verify = undefined;
      if (this.isOver(job)) return;
      if (!answer) throw new Fail("timeout");
      if (answer.t === "file.done" && answer.verified === true) this.finish(job, "done");
      else if (answer.t === "file.error") throw new Fail(typeof answer.code === "string" ? answer.code : "os_error");
      else throw new Fail("hash_mismatch");
    } catch (err) {
      if (this.isOver(job)) return;
      // A failure after the host's decision is told, so that it drops the partial file.
      if (err instanceof Fail) {
        if (err.tell && job.channel) this.tellError(job, err.tell, err.tell);
        this.finish(job, "failed", err.code);
      } else {
        if (job.channel) this.tellError(job, "os_error", String((err as Error)?.message ?? err));
        this.finish(job, "failed", "os_error");
      }
    } finally {
      if (slotted) this.freeSlot("upload");
    }
  }

  private waitOpen(job: Job, ch: FileChannel): Promise<void> {
    if (ch.readyState === "open") return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      const timer = this.p.timers.setTimeout(() => reject(new Fail("timeout")), CHANNEL_OPEN_MS);
      const done = (err?: Fail) => {
        this.p.timers.clearTimeout(timer);
        job.wake = undefined;
        if (err) reject(err);
        else resolve();
      };
      job.wake = () => done();
      ch.onopen = () => done();
      ch.onclose = () => done(new Fail("os_error"));
    });
  }

  // Waits while the channel's buffer and the next chunk exceed 1 MiB: woken when the buffer
  // drops below 256 KiB, by a cancel, or every 200 ms to look again.
  private async room(job: Job, ch: FileChannel, next: number): Promise<void> {
    ch.bufferedAmountLowThreshold = LOW_WATER;
    while (!this.isOver(job) && ch.readyState === "open" && ch.bufferedAmount + next > HIGH_WATER) {
      await new Promise<void>((resolve) => {
        const timer = this.p.timers.setTimeout(() => wake(), BUFFER_POLL_MS);
        const wake = () => {
          this.p.timers.clearTimeout(timer);
          job.wake = undefined;
          ch.onbufferedamountlow = null;
          resolve();
        };
        job.wake = wake;
        ch.onbufferedamountlow = wake;
      });
    }
  }

  /** Starts a download of a host path; returns its transfer id. */
  download(path: string): string {
    const job = this.start("download", lastElement(path), 0);
    job.early = [];
    job.earlyBytes = 0;
    job.hash = new Sha256();
    job.writes = Promise.resolve();
    void this.runDownload(job, path);
    return job.t.id;
  }

  private async runDownload(job: Job, path: string): Promise<void> {
    try {
      await this.slot("download", job);
    } catch {
      return;
    }
    try {
      if (this.isOver(job)) return;
      const m = await this.decision(job, { t: "file.request", xfer_id: job.t.id, path });
      if (!m) return;
      const size = isSize(m.size) ? m.size : 0;
      this.update(job, { size });
      const openSink = this.p.openSink;
      if (openSink) {
        job.sink = await openSink(SINK_PREFIX + job.t.id);
        if (this.isOver(job)) {
          const s = job.sink;
          job.sink = null;
          await s.abort().catch(() => {});
          return;
        }
      } else if (size > MEMORY_LIMIT) {
        // Without private storage the file would sit in the page's memory whatever its size.
        this.tellError(job, "too_large", "too_large");
        this.finish(job, "failed", "too_large");
        return;
      } else {
        job.memory = [];
      }
      job.decided = true;
      this.update(job, { status: "transferring" });
      this.touch(job);
      for (const c of job.early?.splice(0) ?? []) this.take(job, c);
      job.early = undefined;
      this.maybeComplete(job);
      await job.settled;
    } catch (err) {
      if (this.isOver(job)) return;
      const code = err instanceof Fail ? err.code : "os_error";
      if (job.decided) this.tellError(job, "os_error", code);
      this.finish(job, "failed", code);
    } finally {
      this.freeSlot("download");
    }
  }

  private touch(job: Job): void {
    const timers = this.p.timers;
    if (job.idle !== undefined) timers.clearTimeout(job.idle);
    job.idle = timers.setTimeout(() => {
      // Verifying counts as well while bytes are missing: the data may stall after file.done.
      if (FINAL.has(job.t.status)) return;
      this.p.sendControl({ t: "file.cancel", xfer_id: job.t.id, reason: "timeout" });
      this.finish(job, "failed", "timeout");
    }, IDLE_MS);
  }

  private downloadFail(job: Job, code: string, tell: string, message: string): void {
    this.tellError(job, tell, message);
    this.finish(job, "failed", code);
  }

  claimChannel(ch: ChannelLike): boolean {
    const id = ch.label.slice(FILE_LABEL_PREFIX.length);
    const job = this.jobs.get(id);
    if (!job || job.t.direction !== "download" || job.cancelled || job.channel) return false;
    if (job.t.status !== "waiting" && job.t.status !== "transferring") return false;
    job.channel = ch;
    ch.binaryType = "arraybuffer";
    ch.onmessage = (e) => this.onData(job, e.data);
    // The host may close the channel before its file.done arrives: only a close with bytes
    // still missing fails the download.
    ch.onclose = () => {
      if (!FINAL.has(job.t.status) && (!job.decided || job.t.transferred < job.t.size)) this.downloadFail(job, "os_error", "os_error", "channel closed");
    };
    return true;
  }

  private onData(job: Job, data: unknown): void {
    if (FINAL.has(job.t.status)) return;
    if (!(data instanceof ArrayBuffer) || data.byteLength > CHUNK) {
      this.downloadFail(job, "bad_request", "os_error", "bad_request");
      return;
    }
    const chunk = new Uint8Array(data);
    if (!job.decided) {
      job.earlyBytes = (job.earlyBytes ?? 0) + chunk.length;
      if (job.earlyBytes > EARLY_LIMIT) {
        this.downloadFail(job, "bad_request", "os_error", "bad_request");
        return;
      }
      job.early?.push(chunk);
      return;
    }
    this.take(job, chunk);
    this.maybeComplete(job);
  }

  private take(job: Job, chunk: Uint8Array): void {
    if (FINAL.has(job.t.status)) return;
    if (job.t.transferred + chunk.length > job.t.size) {
      this.downloadFail(job, "too_large", "too_large", "too_large");
      return;
    }
    job.hash?.update(chunk);
    const sink = job.sink;
    if (sink) {
      job.writes = (job.writes ?? Promise.resolve()).then(() => sink.write(new Blob([chunk.slice()])));
      job.writes.catch(() => {
        if (!FINAL.has(job.t.status)) this.downloadFail(job, "os_error", "os_error", "write failed");
      });
    } else {
      job.memory?.push(chunk.slice());
    }
    const n = job.t.transferred + chunk.length;
    const last = job.lastProgress ?? 0;
    job.t.transferred = n;
    if (n - last >= PROGRESS_STEP || n === job.t.size) {
      job.lastProgress = n;
      this.publish();
    }
    this.touch(job);
  }

  // Once the host's file.done has come and every byte is in: check and settle.
  private maybeComplete(job: Job): void {
    const want = job.expect;
    if (!want || !job.decided || FINAL.has(job.t.status)) return;
    if (job.t.transferred < want.size) return;
    if (job.t.transferred !== want.size || job.hash?.hex() !== want.sha256) {
      this.downloadFail(job, "hash_mismatch", "hash_mismatch", "hash_mismatch");
      return;
    }
    void this.complete(job);
  }

  private async complete(job: Job): Promise<void> {
    if (job.idle !== undefined) this.p.timers.clearTimeout(job.idle);
    let file: DownloadedFile;
    try {
      await job.writes;
      if (FINAL.has(job.t.status)) return;
      if (job.sink) {
        const sink = job.sink;
        job.sink = null;
        await sink.close();
        file = { name: job.t.name, stored: { private: SINK_PREFIX + job.t.id } };
      } else {
        file = { name: job.t.name, stored: { memory: job.memory ?? [] } };
      }
    } catch {
      if (!FINAL.has(job.t.status)) this.downloadFail(job, "os_error", "os_error", "write failed");
      return;
    }
    if (FINAL.has(job.t.status)) return;
    this.p.sendControl({ t: "file.done", xfer_id: job.t.id, verified: true });
    this.finish(job, "done", undefined, file);
  }

  onControl(m: ControlMessage): void {
    if (m.t === "file.decision" || m.t === "fs.roots.result" || m.t === "fs.list.result") {
      this.answer(m);
      return;
    }
    const job = typeof m.xfer_id === "string" ? this.jobs.get(m.xfer_id) : undefined;
    if (!job || FINAL.has(job.t.status)) return;
    switch (m.t) {
      case "file.done":
        if (job.t.direction === "upload") {
          job.verify?.resolve(m);
          return;
        }
        if (!isSize(m.size) || !isHash(m.sha256)) return;
        job.expect = { size: m.size, sha256: m.sha256 };
        this.update(job, { status: "verifying" });
        this.maybeComplete(job);
        return;
      case "file.error":
        if (job.verify) {
          job.verify.resolve(m);
          return;
        }
        this.finish(job, "failed", typeof m.code === "string" ? m.code : "os_error");
        return;
      case "file.cancel":
        job.cancelled = true;
        this.finish(job, "cancelled", typeof m.reason === "string" ? m.reason : "user");
        return;
    }
  }

  /** The user cancels a transfer that is not final. */
  cancel(id: string): void {
    const job = this.jobs.get(id);
    if (!job || FINAL.has(job.t.status)) return;
    job.cancelled = true;
    this.ports?.sendControl({ t: "file.cancel", xfer_id: id, reason: "user" });
    this.finish(job, "cancelled", "user");
    this.wakeSlots();
  }

  private wakeSlots(): void {
    // Waiters recheck their own transfer; a cancelled one leaves the queue.
    for (const kind of ["upload", "download"] as const) {
      const waiters = this.slotWaiters[kind].splice(0);
      for (const w of waiters) w();
    }
  }

  /** Where the engine's "ke.clipboard" messages go (the clipboard exchange). */
  onClipboard?: (data: unknown) => void;

  endAll(): void {
    if (this.ended) return;
    this.ended = true;
    for (const [rid, w] of this.pending) {
      this.pending.delete(rid);
      this.ports?.timers.clearTimeout(w.timer);
      w.reject(new FileRequestError("session ended"));
    }
    for (const job of this.jobs.values()) {
      if (FINAL.has(job.t.status)) continue;
      job.cancelled = true;
      this.finish(job, "cancelled", "session_end");
    }
    this.wakeSlots();
  }

  dispose(): void {
    this.endAll();
  }
}
