// The clipboard exchange of one session over "ke.clipboard": the user's clipboard text goes to
// the host while sending is on (now, and each time the window gets the focus when it changed),
// and the host's completed texts go into the user's clipboard while receiving is on. A text
// that came from the host is remembered so that it is never sent back.
import { ClipboardAssembler, marshalClipboard, parseClipboard, splitClipboardText } from "../../kep/clipboard";
import { Store } from "./engine";
import type { Timers } from "./engine";

export const NOTICE_MS = 4_000;

export type ClipboardNotice = "sent" | "empty" | "received";

export interface ClipboardView {
  supported: boolean;
  sending: boolean;
  receiving: boolean;
  pending: boolean;
  denied: boolean;
  notice: ClipboardNotice | null;
}

export interface ClipboardPorts {
  /** Whether "clipboard.text" was agreed. */
  agreed(): boolean;
  ensureRight(cap: "clipboard.write" | "clipboard.read"): Promise<boolean>;
  /** Sends one message on "ke.clipboard"; false when the channel is not open. */
  send(msg: string): boolean;
  /** The system clipboard; absent where the page may not read and write it. */
  system: { readText(): Promise<string>; writeText(text: string): Promise<void> } | null;
  timers: Timers;
}

export class ClipboardExchange {
  readonly view: Store<ClipboardView>;
  /** Completed incoming texts with their local sequence numbers, the latest last. */
  readonly received = new Store<{ seq: number; text: string } | null>(null);

  private seq = 0;
  private localSeq = 0;
  private last: string | null = null;
  private readonly assembler = new ClipboardAssembler();
  private noticeTimer: unknown = null;

  constructor(private readonly ports: ClipboardPorts) {
    this.view = new Store<ClipboardView>({ supported: false, sending: false, receiving: false, pending: false, denied: false, notice: null });
    this.refresh();
  }

  /** Follows the agreed features (after the host's hello). */
  refresh(): void {
    const supported = this.ports.agreed() && this.ports.system !== null;
    if (supported !== this.view.get().supported) this.view.update({ supported });
  }

  private notice(n: ClipboardNotice): void {
    this.ports.timers.clearTimeout(this.noticeTimer);
    this.view.update({ notice: n });
    this.noticeTimer = this.ports.timers.setTimeout(() => this.view.update({ notice: null }), NOTICE_MS);
  }

  private async right(cap: "clipboard.write" | "clipboard.read"): Promise<boolean> {
    this.view.update({ pending: true, denied: false });
    let ok = false;
    try {
      ok = await this.ports.ensureRight(cap);
    } catch {
      ok = false;
    }
    this.view.update({ pending: false, denied: !ok });
    return ok;
  }

  async setSending(on: boolean): Promise<void> {
    if (!on) {
      this.view.update({ sending: false });
      return;
    }
    if (!this.view.get().supported) return;
    const read = this.readAtOnce();
    if (!(await this.right("clipboard.write"))) return;
    this.view.update({ sending: true });
    this.deliver(await read, true);
  }

  async setReceiving(on: boolean): Promise<void> {
    if (!on) {
      this.view.update({ receiving: false });
      return;
    }
    if (!this.view.get().supported || !(await this.right("clipboard.read"))) return;
    this.view.update({ receiving: true });
  }

  /**
   * The send-now action: asks for the right when needed and sends even an unchanged text. The
   * clipboard is read at the click, before the host answers: the browser lets the page read it
   * only while the page has the person's action and the focus, and both may be gone by the time
   * the host's person has answered (its prompt takes the focus where both share a display). The
   * text stays here unless the host allows.
   */
  async sendNow(): Promise<void> {
    if (!this.view.get().supported) return;
    const read = this.readAtOnce();
    if (!(await this.right("clipboard.write"))) return;
    this.deliver(await read, true);
  }

  /** The window got the focus: while sending, a changed clipboard goes to the host. */
  async onFocus(): Promise<void> {
    if (!this.view.get().sending) return;
    this.deliver(await this.readAtOnce(), false);
  }

  /** Starts reading the clipboard in the caller's turn; null when the browser refuses. */
  private readAtOnce(): Promise<string | null> {
    const sys = this.ports.system;
    if (!sys) return Promise.resolve(null);
    try {
      return sys.readText().then(
        (t) => t,
        () => null,
      );
    } catch {
      return Promise.resolve(null);
    }
  }

  private deliver(text: string | null, always: boolean): void {
    if (text === null) {
      this.view.update({ denied: true });
      return;
    }
    // A refusal shown for an earlier read no longer holds once a read works.
    if (this.view.get().denied) this.view.update({ denied: false });
    if (text === "") {
      if (always) this.notice("empty");
      return;
    }
    if (!always && text === this.last) return;
    if (this.sendText(text)) this.notice("sent");
  }

  /** Splits text into parts under a new sequence number and sends them; false when nothing went. */
  sendText(text: string): boolean {
    const parts = splitClipboardText(this.seq + 1, text);
    if (!parts) return false;
    this.seq++;
    for (const p of parts) if (!this.ports.send(marshalClipboard(p))) return false;
    this.last = text;
    return true;
  }

  /** One "ke.clipboard" message from the host. */
  onMessage(data: unknown): void {
    const part = parseClipboard(data);
    if (!part) return;
    const got = this.assembler.add(part);
    if (!got.ok || got.text === null) return;
    const text = got.text;
    this.received.set({ seq: ++this.localSeq, text });
    if (!this.view.get().receiving || !this.ports.system) return;
    this.last = text;
    this.ports.system.writeText(text).then(
      () => this.notice("received"),
      () => this.view.update({ denied: true }),
    );
  }

  dispose(): void {
    this.ports.timers.clearTimeout(this.noticeTimer);
  }
}
