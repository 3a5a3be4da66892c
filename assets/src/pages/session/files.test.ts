import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { ControlMessage } from "../../kep/control";
import { Store } from "./engine";
import type { ChannelLike, FileSinkLike, Timers } from "./engine";
import { FileRequestError, FileTransfers, joinPath, parentPath } from "./files";
import type { FileChannel, FilePorts, Transfer, UploadSource } from "./files";
import { Sha256 } from "./files_sha256";

const MiB = 1 << 20;

class Chan implements FileChannel {
  readyState = "connecting";
  binaryType = "blob";
  bufferedAmount = 0;
  bufferedAmountLowThreshold?: number;
  onbufferedamountlow: (() => void) | null = null;
  sent: Uint8Array[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly label: string) {}
  send(data: string | ArrayBuffer): void {
    if (this.readyState !== "open") throw new Error("InvalidStateError");
    this.sent.push(new Uint8Array(data as ArrayBuffer));
  }
  close(): void {
    this.closed = true;
    this.readyState = "closed";
  }
  open(): void {
    this.readyState = "open";
    this.onopen?.();
  }
  get bytes(): number {
    return this.sent.reduce((n, c) => n + c.length, 0);
  }
}

const timers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

function rig(opts: { sink?: boolean } = {}) {
  const control: ControlMessage[] = [];
  const channels: Chan[] = [];
  const sinks: Array<{ name: string; bytes: number; closed: boolean; aborted: boolean }> = [];
  let rid = 0;
  let seed = 0;
  const ports: FilePorts = {
    sendControl: (m) => {
      control.push(m as ControlMessage);
      return true;
    },
    controlOpen: () => true,
    nextRid: () => ++rid,
    openChannel: (label) => {
      const ch = new Chan(label);
      channels.push(ch);
      return ch;
    },
    openSink:
      opts.sink === false
        ? null
        : async (name): Promise<FileSinkLike> => {
            const s = { name, bytes: 0, closed: false, aborted: false };
            sinks.push(s);
            return {
              write: async (c) => {
                s.bytes += c.size;
              },
              close: async () => {
                s.closed = true;
                return name;
              },
              abort: async () => {
                s.aborted = true;
              },
            };
          },
    timers,
    randomBytes: (n) => Uint8Array.from({ length: n }, () => ++seed),
  };
  const svc = new FileTransfers(new Store<Transfer[]>([]));
  svc.bind(ports);
  const sent = (t: string) => control.filter((m) => m.t === t);
  const last = (t: string) => sent(t).at(-1) as ControlMessage;
  const transfer = (id: string) => svc.transfers.get().find((x) => x.id === id) as Transfer;
  const answer = (t: string, m: Record<string, unknown>) => svc.onControl({ t, ...m } as ControlMessage);
  const hostChannel = (id: string) => {
    const ch = new Chan(`ke.file.${id}`);
    ch.readyState = "open";
    expect(svc.claimChannel(ch as ChannelLike)).toBe(true);
    return ch;
  };
  return { svc, control, channels, sinks, sent, last, transfer, answer, hostChannel };
}

const pattern = (n: number, from = 0) => new Uint8Array(n).map((_, i) => (from + i) & 255);
// Byte i of a test file is i & 255; slices start on multiples of 256, so one block serves all.
const BLOCK = pattern(MiB);

function source(size: number, name = "f.bin", short = 0): UploadSource {
  return {
    name,
    size,
    slice: (start, end) => ({
      arrayBuffer: async () => {
        const n = Math.max(0, Math.min(end, size - short) - start);
        return BLOCK.slice(0, n).buffer;
      },
    }),
  };
}
const sha = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("SHA-256", () => {
  it("hashes input given in pieces as a whole", () => {
    for (const n of [0, 1, 55, 56, 63, 64, 65, 1000, 100_000]) {
      const d = pattern(n, 7);
      const h = new Sha256();
      for (let i = 0; i < n; i += 37) h.update(d.subarray(i, i + 37));
      expect(h.hex()).toBe(sha(d));
    }
  });
});

describe("paths", () => {
  it.each([
    ["", null],
    ["~", null],
    ["Documents", null],
    ["/", null],
    ["/home", "/"],
    ["/home/ann/", "/home"],
    ["/home/ann//docs//", "/home/ann"],
    ["C:/Users", "C:/"],
    ["C:/", null],
  ])("goes up from %j to %j", (path, want) => {
    expect(parentPath(path)).toBe(want);
  });

  it("joins a folder and a name with one slash", () => {
    expect(joinPath("/home/ann", "a.txt")).toBe("/home/ann/a.txt");
    expect(joinPath("/", "etc")).toBe("/etc");
  });
});

describe("listing", () => {
  it("asks for roots and pages of a folder and reads the answers by rid", async () => {
    const r = rig();
    const roots = r.svc.roots();
    expect(r.control).toEqual([{ t: "fs.roots", rid: 1 }]);
    r.answer("fs.roots.result", { rid: 1, roots: [{ path: "/home/ann", label: "Home", kind: "home" }] });
    expect(await roots).toEqual([{ path: "/home/ann", label: "Home", kind: "home" }]);
    const page = r.svc.list("/home/ann", "c1");
    expect(r.control[1]).toEqual({ t: "fs.list", rid: 2, path: "/home/ann", cursor: "c1", limit: 200 });
    r.answer("fs.list.result", { rid: 2, path: "/home/ann", entries: [{ name: "a", type: "file", size: 3, mtime: 1 }], next_cursor: "c2" });
    expect(await page).toEqual({ path: "/home/ann", entries: [{ name: "a", type: "file", size: 3, mtime: 1 }], nextCursor: "c2" });
  });

  it("fails on another answer, a host error, silence and a closed channel", async () => {
    const r = rig();
    const wrong = r.svc.roots();
    r.answer("file.decision", { rid: 1, xfer_id: "0102030405060708", decision: "deny" });
    await expect(wrong).rejects.toEqual(new FileRequestError("unexpected answer"));
    const denied = r.svc.list("/root");
    expect(r.svc.failRequest(2, "permission_denied")).toBe(true);
    await expect(denied).rejects.toMatchObject({ code: "permission_denied" });
    expect(r.svc.failRequest(99, "x")).toBe(false);
    const silent = r.svc.roots();
    const check = expect(silent).rejects.toMatchObject({ code: "timeout" });
    await vi.advanceTimersByTimeAsync(30_000);
    await check;
    const closed = new FileTransfers(new Store<Transfer[]>([]));
    await expect(closed.roots()).rejects.toMatchObject({ code: "ke.control is not open" });
  });
});

describe("uploads", () => {
  it("offers a file of 16 MiB with its hash and one of 17 MiB without", async () => {
    const r = rig();
    r.svc.upload(source(16 * MiB, "a"));
    r.svc.upload(source(17 * MiB, "b"));
    for (let i = 0; i < 100 && r.sent("file.offer").length < 2; i++) await flush();
    const offer = (name: string) => r.sent("file.offer").find((m) => m.name === name);
    const whole = createHash("sha256");
    for (let i = 0; i < 16; i++) whole.update(BLOCK);
    expect(offer("a")).toMatchObject({ size: 16 * MiB, sha256: whole.digest("hex") });
    expect(offer("b")).toMatchObject({ size: 17 * MiB });
    expect(offer("b")).not.toHaveProperty("sha256");
  }, 30_000);

  it("lets a third upload wait until one of the first two is final", async () => {
    const r = rig();
    const ids = [r.svc.upload(source(10)), r.svc.upload(source(10)), r.svc.upload(source(10))];
    await flush();
    expect(r.sent("file.offer").map((m) => m.xfer_id)).toEqual(ids.slice(0, 2));
    expect(r.transfer(ids[2]!).status).toBe("waiting");
    r.answer("file.decision", { rid: 1, xfer_id: ids[0], decision: "deny" });
    await flush();
    expect(r.transfer(ids[0]!)).toMatchObject({ status: "denied", code: "deny" });
    expect(r.sent("file.offer").map((m) => m.xfer_id)).toEqual(ids);
  });

  it("sends the file in chunks, pausing on a full buffer, and waits for the host's verification", async () => {
    const r = rig();
    const size = 2 * MiB + 5;
    const id = r.svc.upload(source(size));
    await flush();
    expect(id).toMatch(/^[0-9a-f]{16}$/);
    r.answer("file.decision", { rid: 1, xfer_id: id, decision: "allow_once" });
    await flush();
    const ch = r.channels[0]!;
    expect(ch.label).toBe(`ke.file.${id}`);
    expect(r.transfer(id).status).toBe("transferring");
    ch.bufferedAmount = MiB - 100;
    ch.open();
    await flush();
    expect(ch.sent).toEqual([]);
    ch.bufferedAmount = 0;
    await vi.advanceTimersByTimeAsync(200);
    expect(ch.sent.every((c) => c.length <= 16384)).toBe(true);
    expect(ch.bytes).toBe(size);
    expect(r.transfer(id)).toMatchObject({ status: "verifying", transferred: size });
    expect(r.last("file.done")).toEqual({ t: "file.done", xfer_id: id, size, sha256: sha(pattern(size)) });
    r.answer("file.done", { xfer_id: id, verified: true });
    await flush();
    expect(r.transfer(id).status).toBe("done");
    expect(ch.closed).toBe(true);
  });

  it.each([
    ["a host error", (r: ReturnType<typeof rig>, id: string) => r.answer("file.error", { xfer_id: id, code: "disk_full", message: "x" }), "disk_full"],
    ["another answer", (r: ReturnType<typeof rig>, id: string) => r.answer("file.done", { xfer_id: id, verified: false }), "hash_mismatch"],
    ["silence for 60 s", () => vi.advanceTimersByTimeAsync(60_000), "timeout"],
  ])("fails the verification on %s", async (_, act, code) => {
    const r = rig();
    const id = r.svc.upload(source(100));
    await flush();
    r.answer("file.decision", { rid: 1, xfer_id: id, decision: "allow_session" });
    await flush();
    r.channels[0]!.open();
    await flush();
    await act(r, id);
    await flush();
    expect(r.transfer(id)).toMatchObject({ status: "failed", code });
  });

  it("fails a file that shrank with changed and tells the host", async () => {
    const r = rig();
    const id = r.svc.upload(source(3 * MiB, "shrunk", 10));
    await flush();
    r.answer("file.decision", { rid: 1, xfer_id: id, decision: "allow_once" });
    await flush();
    const ch = r.channels[0]!;
    ch.open();
    await flush();
    expect(r.transfer(id)).toMatchObject({ status: "failed", code: "changed" });
    expect(r.last("file.error")).toEqual({ t: "file.error", xfer_id: id, code: "changed", message: "changed" });
  });

  it("fails with the host's error for the offer and with timeout after 65 s", async () => {
    const r = rig();
    const a = r.svc.upload(source(1));
    const b = r.svc.upload(source(1));
    await flush();
    r.svc.failRequest(1, "quota");
    await vi.advanceTimersByTimeAsync(65_000);
    expect(r.transfer(a)).toMatchObject({ status: "failed", code: "quota" });
    expect(r.transfer(b)).toMatchObject({ status: "failed", code: "timeout" });
  });
});

describe("downloads", () => {
  async function started(r: ReturnType<typeof rig>, size: number, path = "/srv/data.bin") {
    const id = r.svc.download(path);
    await flush();
    expect(r.last("file.request")).toEqual({ t: "file.request", rid: 1, xfer_id: id, path });
    r.answer("file.decision", { rid: 1, xfer_id: id, decision: "allow_once", size });
    await flush();
    return id;
  }

  it("receives, checks and keeps a download in private storage", async () => {
    const r = rig();
    const data = pattern(40_000);
    const id = r.svc.download("/srv/data.bin");
    await flush();
    const ch = r.hostChannel(id);
    // Data may come before the decision: it is held.
    ch.onmessage?.({ data: data.slice(0, 16384).buffer });
    r.answer("file.decision", { rid: 1, xfer_id: id, decision: "allow_once", size: data.length });
    await flush();
    ch.onmessage?.({ data: data.slice(16384, 32768).buffer });
    r.answer("file.done", { xfer_id: id, size: data.length, sha256: sha(data) });
    expect(r.transfer(id).status).toBe("verifying");
    ch.onmessage?.({ data: data.slice(32768).buffer });
    await flush();
    expect(r.transfer(id)).toMatchObject({ status: "done", name: "data.bin", transferred: data.length, file: { name: "data.bin", stored: { private: `kestrova-download-${id}` } } });
    expect(r.sinks[0]).toMatchObject({ name: `kestrova-download-${id}`, bytes: data.length, closed: true });
    expect(r.last("file.done")).toEqual({ t: "file.done", xfer_id: id, verified: true });
  });

  it("fails a 16385-byte message with bad_request and tells the host os_error", async () => {
    const r = rig();
    const id = await started(r, 100_000);
    r.hostChannel(id).onmessage?.({ data: new ArrayBuffer(16385) });
    await flush();
    expect(r.transfer(id)).toMatchObject({ status: "failed", code: "bad_request" });
    expect(r.last("file.error")).toMatchObject({ xfer_id: id, code: "os_error" });
    expect(r.sinks[0]!.aborted).toBe(true);
  });

  it("fails a text message as bad_request", async () => {
    const r = rig();
    const id = await started(r, 10);
    r.hostChannel(id).onmessage?.({ data: "text" });
    expect(r.transfer(id)).toMatchObject({ status: "failed", code: "bad_request" });
  });

  it("fails data one byte past the size with too_large", async () => {
    const r = rig();
    const id = await started(r, 10);
    r.hostChannel(id).onmessage?.({ data: new ArrayBuffer(11) });
    await flush();
    expect(r.transfer(id)).toMatchObject({ status: "failed", code: "too_large" });
    expect(r.last("file.error")).toMatchObject({ xfer_id: id, code: "too_large" });
  });

  it("cancels with timeout after 60 s without data", async () => {
    const r = rig();
    const id = await started(r, 10);
    const ch = r.hostChannel(id);
    await vi.advanceTimersByTimeAsync(59_000);
    ch.onmessage?.({ data: new ArrayBuffer(1) });
    await vi.advanceTimersByTimeAsync(59_000);
    expect(r.transfer(id).status).toBe("transferring");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(r.last("file.cancel")).toEqual({ t: "file.cancel", xfer_id: id, reason: "timeout" });
    expect(r.transfer(id)).toMatchObject({ status: "failed", code: "timeout" });
  });

  it("fails a wrong hash with hash_mismatch and tells the host", async () => {
    const r = rig();
    const id = await started(r, 3);
    r.hostChannel(id).onmessage?.({ data: pattern(3).buffer });
    r.answer("file.done", { xfer_id: id, size: 3, sha256: "0".repeat(64) });
    await flush();
    expect(r.transfer(id)).toMatchObject({ status: "failed", code: "hash_mismatch" });
    expect(r.last("file.error")).toEqual({ t: "file.error", xfer_id: id, code: "hash_mismatch", message: "hash_mismatch" });
  });

  it("holds at most 4 MiB before the decision", async () => {
    const r = rig();
    const id = r.svc.download("/big");
    await flush();
    const ch = r.hostChannel(id);
    for (let i = 0; i < 256; i++) ch.onmessage?.({ data: new ArrayBuffer(16384) });
    expect(r.transfer(id).status).toBe("waiting");
    ch.onmessage?.({ data: new ArrayBuffer(1) });
    expect(r.transfer(id)).toMatchObject({ status: "failed", code: "bad_request" });
  });

  it("takes a host channel only for a live download of its id without one", async () => {
    const r = rig();
    const id = await started(r, 10);
    r.hostChannel(id);
    expect(r.svc.claimChannel(new Chan(`ke.file.${id}`))).toBe(false);
    expect(r.svc.claimChannel(new Chan("ke.file.00000000000000ff"))).toBe(false);
    const up = r.svc.upload(source(1));
    expect(r.svc.claimChannel(new Chan(`ke.file.${up}`))).toBe(false);
  });

  it("without private storage keeps a download in memory, refusing one above 256 MiB", async () => {
    const r = rig({ sink: false });
    const big = await started(r, 256 * MiB + 1);
    expect(r.transfer(big)).toMatchObject({ status: "failed", code: "too_large" });
    expect(r.last("file.error")).toEqual({ t: "file.error", xfer_id: big, code: "too_large", message: "too_large" });
    const id = r.svc.download("/srv/small.txt");
    await flush();
    r.answer("file.decision", { rid: 2, xfer_id: id, decision: "allow_once", size: 3 });
    await flush();
    r.hostChannel(id).onmessage?.({ data: pattern(3).buffer });
    r.answer("file.done", { xfer_id: id, size: 3, sha256: sha(pattern(3)) });
    await flush();
    const t = r.transfer(id);
    expect(t.status).toBe("done");
    expect(t.file?.stored).toEqual({ memory: [pattern(3)] });
  });

  it("cancels on the user's word and at the session's end", async () => {
    const r = rig();
    const id = await started(r, 10);
    r.svc.cancel(id);
    await flush();
    expect(r.last("file.cancel")).toEqual({ t: "file.cancel", xfer_id: id, reason: "user" });
    expect(r.transfer(id)).toMatchObject({ status: "cancelled", code: "user" });
    expect(r.sinks[0]!.aborted).toBe(true);
    r.svc.cancel(id);
    expect(r.sent("file.cancel").length).toBe(1);
    const other = r.svc.download("/x");
    const roots = r.svc.roots();
    await flush();
    r.svc.endAll();
    await expect(roots).rejects.toMatchObject({ code: "session ended" });
    expect(r.transfer(other)).toMatchObject({ status: "cancelled", code: "session_end" });
  });

  it("follows the host's cancel and error", async () => {
    const r = rig();
    const a = await started(r, 10);
    r.answer("file.cancel", { xfer_id: a, reason: "revoked" });
    expect(r.transfer(a)).toMatchObject({ status: "cancelled", code: "revoked" });
    const b = r.svc.download("/y");
    await flush();
    r.answer("file.error", { xfer_id: b, code: "not_found", message: "gone" });
    expect(r.transfer(b)).toMatchObject({ status: "failed", code: "not_found" });
  });
});
