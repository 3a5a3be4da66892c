// Ties the file service, the file panel and the clipboard exchange to one session's engine and
// the page's browser: the service is handed to the engine when it is built, the rest is bound
// to the engine afterwards.
import { ClipboardExchange } from "./clipboard";
import { Store } from "./engine";
import type { Browser, SessionEngine, Timers } from "./engine";
import { FileTransfers } from "./files";
import type { Transfer } from "./files";
import { FilePanel } from "./files_panel";

const pageTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (h) => window.clearTimeout(h as number),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (h) => window.clearInterval(h as number),
};

/** Whether the page has private storage (the origin-private file system). */
function hasPrivateStorage(): boolean {
  return typeof navigator !== "undefined" && typeof navigator.storage?.getDirectory === "function";
}

export class SessionExtras {
  readonly files = new FileTransfers(new Store<Transfer[]>([]));
  panel: FilePanel | null = null;
  clipboard: ClipboardExchange | null = null;
  private off: (() => void) | null = null;

  bind(engine: SessionEngine, browser: Browser): { panel: FilePanel; clipboard: ClipboardExchange } {
    this.files.bind({
      sendControl: (m) => engine.sendControl(m as Parameters<SessionEngine["sendControl"]>[0]),
      controlOpen: () => engine.controlOpen(),
      nextRid: () => engine.nextRid(),
      openChannel: (label) => engine.openFileChannel(label),
      openSink: hasPrivateStorage() && browser.openSink ? (name) => browser.openSink!(name) : null,
      timers: pageTimers,
      randomBytes: (n) => crypto.getRandomValues(new Uint8Array(n)),
    });
    const panel = new FilePanel(
      this.files,
      (cap, scope) => engine.requestPermission(cap, undefined, scope),
      () => engine.state.get().granted,
    );
    const system =
      typeof navigator !== "undefined" && navigator.clipboard
        ? { readText: () => navigator.clipboard.readText(), writeText: (t: string) => navigator.clipboard.writeText(t) }
        : null;
    const clipboard = new ClipboardExchange({
      agreed: () => engine.state.get().features.includes("clipboard.text"),
      ensureRight: (cap) => engine.ensureRight(cap),
      send: (m) => engine.sendClipboard(m),
      system,
      timers: pageTimers,
    });
    this.files.onClipboard = (d) => clipboard.onMessage(d);
    this.off = engine.state.subscribe(() => clipboard.refresh());
    this.panel = panel;
    this.clipboard = clipboard;
    return { panel, clipboard };
  }

  dispose(): void {
    this.off?.();
    this.off = null;
    this.clipboard?.dispose();
    this.files.dispose();
  }
}
