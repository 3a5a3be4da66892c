// The file service and the clipboard exchange behind a real engine: control messages, host
// errors, file channels both ways and the clipboard channel reach them through it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { marshalClipboard, splitClipboardText } from "../../kep/clipboard";
import { ClipboardExchange } from "./clipboard";
import { SessionEngine, Store } from "./engine";
import type { ChannelLike, Timers } from "./engine";
import { FakeBrowser, FakeChannel, FakePort } from "./fakes";
import { FileTransfers } from "./files";
import type { Transfer } from "./files";

const OFFER = ["v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:0", "a=sendonly", ""].join("\r\n");
const timers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function session() {
  const browser = new FakeBrowser();
  const files = new FileTransfers(new Store<Transfer[]>([]));
  const engine = new SessionEngine({ port: new FakePort(), browser, iceServers: [], relayOnly: false, files });
  let seed = 0;
  files.bind({
    sendControl: (m) => engine.sendControl(m as Parameters<SessionEngine["sendControl"]>[0]),
    controlOpen: () => engine.controlOpen(),
    nextRid: () => engine.nextRid(),
    openChannel: (label) => engine.openFileChannel(label),
    openSink: null,
    timers,
    randomBytes: (n) => Uint8Array.from({ length: n }, () => ++seed),
  });
  const written: string[] = [];
  const clip = new ClipboardExchange({
    agreed: () => engine.state.get().features.includes("clipboard.text"),
    ensureRight: async () => true,
    send: (m) => engine.sendClipboard(m),
    system: { readText: async () => "", writeText: async (t) => void written.push(t) },
    timers,
  });
  files.onClipboard = (d) => clip.onMessage(d);
  engine.start();
  (browser as unknown as { transceivers: () => never[] }).transceivers = () => [];
  const port = (engine as unknown as { opts: { port: FakePort } }).opts.port;
  port.emit({ t: "offer", sdp: OFFER, iceRestart: false });
  await flush();
  const peer = browser.peer;
  const created: FakeChannel[] = [];
  Object.assign(peer, {
    createDataChannel: (label: string, init: { ordered: boolean }): ChannelLike => {
      expect(init.ordered).toBe(true);
      const ch = new FakeChannel(label);
      created.push(ch);
      return ch;
    },
  });
  const ctl = peer.openChannel("ke.control");
  ctl.open();
  ctl.receive({ t: "hello", proto: "kep/1", role: "host", features: ["video.h264", "fs.v1", "file.v1", "clipboard.text"], app: { name: "kestrova", version: "1", platform: "linux" } });
  await flush();
  clip.refresh();
  return { engine, files, clip, peer, ctl, created, written };
}

describe("files and clipboard through the engine", () => {
  it("routes answers, host errors and channels to the file service", async () => {
    const s = await session();
    const roots = s.files.roots();
    const req = s.ctl.messages().at(-1)!;
    expect(req).toMatchObject({ t: "fs.roots" });
    s.ctl.receive({ t: "error", rid: req.rid, code: "permission_denied", message: "no" });
    await expect(roots).rejects.toMatchObject({ code: "permission_denied" });
    expect(s.engine.state.get().lastHostError).toBeUndefined();

    const up = s.files.upload({ name: "a.txt", size: 3, slice: () => ({ arrayBuffer: async () => new Uint8Array([1, 2, 3]).buffer }) });
    await flush();
    const offer = s.ctl.messages().at(-1)!;
    expect(offer).toMatchObject({ t: "file.offer", xfer_id: up, name: "a.txt", size: 3 });
    s.ctl.receive({ t: "file.decision", rid: offer.rid, xfer_id: up, decision: "allow_once" });
    await flush();
    expect(s.created.map((c) => c.label)).toEqual([`ke.file.${up}`]);
    s.created[0]!.open();
    await flush();
    expect(s.ctl.messages().at(-1)).toMatchObject({ t: "file.done", xfer_id: up, size: 3 });
    s.ctl.receive({ t: "file.done", xfer_id: up, verified: true });
    await flush();
    expect(s.files.transfers.get()[0]).toMatchObject({ id: up, status: "done" });

    const down = s.files.download("/srv/b.bin");
    await flush();
    const request = s.ctl.messages().at(-1)!;
    s.ctl.receive({ t: "file.decision", rid: request.rid, xfer_id: down, decision: "allow_once", size: 1 });
    await flush();
    const fch = s.peer.openChannel(`ke.file.${down}`);
    expect(fch.closed).toBe(false);
    expect(s.peer.openChannel("ke.file.ffffffffffffffff").closed).toBe(true);
    fch.readyState = "open";
    fch.onmessage?.({ data: new Uint8Array([9]).buffer });
    s.ctl.receive({ t: "file.done", xfer_id: down, size: 1, sha256: "2b4c342f5433ebe591a1da77e013d1b72475562d48578dca8b84bac6651c3cb9" });
    await flush();
    expect(s.files.transfers.get()[1]).toMatchObject({ id: down, status: "done" });
    expect(s.ctl.messages().at(-1)).toEqual({ t: "file.done", xfer_id: down, verified: true });

    s.engine.end();
    await flush();
  });

  it("passes clipboard messages to the exchange and sends its parts", async () => {
    const s = await session();
    const ch = s.peer.openChannel("ke.clipboard");
    ch.open();
    await s.clip.setReceiving(true);
    for (const p of splitClipboardText(1, "hello")!) ch.receive(marshalClipboard(p));
    await flush();
    expect(s.written).toEqual(["hello"]);
    expect(s.clip.sendText("back")).toBe(true);
    expect(ch.messages()).toEqual([{ t: "clipboard.text", seq: 1, part: 0, parts: 1, text: "back" }]);
  });

  it("ends unfinished transfers with the session", async () => {
    const s = await session();
    const id = s.files.download("/x");
    await flush();
    s.engine.end();
    expect(s.files.transfers.get()[0]).toMatchObject({ id, status: "cancelled", code: "session_end" });
  });
});
