import { afterEach, describe, expect, it } from "vitest";

import { CAPS } from "../../kep/codes";
import { LANGUAGES } from "../main/logic";

import {
  EMPTY_STATE,
  announcesAlert,
  blockCapOf,
  chatSeenNow,
  chatToSend,
  elapsed,
  encoderText,
  fileNoticeText,
  fileWarnings,
  firstSessionChat,
  formatSize,
  groupPeerId,
  initials,
  parseState,
  pillText,
  progressOf,
  rightLabel,
  rightsRows,
  secureAnswerBadge,
  showsEmpty,
  transportText,
  unreadChat,
} from "./logic";
import type { FileNoticeView, PanelState } from "./logic";
import { TABLES, keys, setLanguage, t } from "./messages";

const SID = "AQEBAQEBAQEBAQEBAQEBAQ";

// A state as the program sends it, with one session, a chat line, a transfer and a notice.
function wire(): Record<string, unknown> {
  return {
    sessions: [
      {
        sid: SID,
        peer_id: "123456789",
        viewer_name: "Ann Lee",
        granted: ["screen.view", "fs.browse"],
        active: true,
        extra_trust: true,
        extra_name: "Ann's laptop",
        since_ms: 1000,
        mic_active: true,
        audio_active: false,
        relay_only: false,
        transport: "relay",
        encoder: "mf-h264",
      },
    ],
    paused: false,
    input_suspended: true,
    notices: [{ sid: SID, kind: "rate_limited" }],
    compact: false,
    chat: [{ sid: SID, from: "viewer", text: "hi", ts_ms: 5 }],
    secure_desktop: false,
    secure_approval: true,
    secure_answer: "deny",
    transfers: [{ sid: SID, xfer_id: "t", name: "a", size: 0, done: 0, upload: true }],
    files: [{ sid: SID, xfer_id: "f", kind: "received", name: "b.exe", size: 3, class: "executable", can_show: true }],
    annotations_available: true,
    annotations: false,
    partner_drawing: true,
    snapshot_at: 42,
  };
}

function state(over: Partial<PanelState> = {}): PanelState {
  return { ...(parseState(wire()) as PanelState), ...over };
}

function notice(over: Partial<FileNoticeView>): FileNoticeView {
  return {
    sid: SID,
    xfer_id: "x",
    kind: "received",
    name: "n",
    size: 0,
    sha256: "",
    class: "",
    mismatch: false,
    mark: "",
    code: "",
    can_show: false,
    ...over,
  };
}

describe("parseState", () => {
  it("takes a well-formed state and leaves the extra-trust members out", () => {
    const s = parseState(wire());
    expect(s).not.toBeNull();
    expect(s!.sessions[0]).toEqual({
      sid: SID,
      peer_id: "123456789",
      viewer_name: "Ann Lee",
      granted: ["screen.view", "fs.browse"],
      active: true,
      since_ms: 1000,
      mic_active: true,
      audio_active: false,
      relay_only: false,
      transport: "relay",
      encoder: "mf-h264",
    });
    expect(s!.notices).toEqual([{ sid: SID, kind: "rate_limited", cap: "" }]);
    expect(s!.files[0]!.can_show).toBe(true);
    expect(s!.secure_answer).toBe("deny");
    expect(s!.snapshot_at).toBe(42);
  });

  // Each case breaks one required member: the whole state is refused.
  const refusals: [string, (w: Record<string, unknown>) => void][] = [
    ["no compact", (w) => delete w.compact],
    ["paused not a boolean", (w) => (w.paused = 1)],
    ["input_suspended missing", (w) => delete w.input_suspended],
    ["sessions not an array", (w) => (w.sessions = {})],
    ["notices missing", (w) => delete w.notices],
    ["session without sid", (w) => delete (w.sessions as Record<string, unknown>[])[0]!.sid],
    ["granted with a number", (w) => ((w.sessions as Record<string, unknown>[])[0]!.granted = ["screen.view", 1])],
    ["active as text", (w) => ((w.sessions as Record<string, unknown>[])[0]!.active = "true")],
    ["since_ms as text", (w) => ((w.sessions as Record<string, unknown>[])[0]!.since_ms = "1")],
    ["notice without kind", (w) => (w.notices = [{ sid: SID }])],
    ["chat line without ts_ms", (w) => (w.chat = [{ sid: SID, from: "host", text: "x" }])],
    ["transfer without done", (w) => (w.transfers = [{ sid: SID, xfer_id: "t", name: "a", size: 1 }])],
    ["file without size", (w) => (w.files = [{ sid: SID, xfer_id: "f", kind: "sent", name: "a" }])],
    ["files not an array", (w) => (w.files = "none")],
  ];
  it.each(refusals)("refuses a state with %s", (_, breakIt) => {
    const w = wire();
    breakIt(w);
    expect(parseState(w)).toBeNull();
  });
  it("refuses what is not an object", () => {
    for (const v of [null, [], "x", 1]) expect(parseState(v)).toBeNull();
  });

  it("normalises optional members", () => {
    const w = wire();
    const s0 = (w.sessions as Record<string, unknown>[])[0]!;
    s0.mic_active = "yes";
    s0.transport = "tcp";
    s0.encoder = 7;
    w.notices = [{ sid: SID, kind: "cap_blocked", cap: 3 }];
    w.secure_approval = 1;
    w.secure_answer = "";
    w.annotations = "on";
    w.snapshot_at = "42";
    delete w.chat;
    w.files = [{ sid: SID, xfer_id: "f", kind: "failed", name: "a", size: 1, code: 5, mismatch: "true" }];
    const s = parseState(w)!;
    expect(s.sessions[0]!.mic_active).toBe(false);
    expect(s.sessions[0]!.transport).toBe("");
    expect(s.sessions[0]!.encoder).toBe("");
    expect(s.notices[0]!.cap).toBe("");
    expect(s.secure_approval).toBe(false);
    expect(s.secure_answer).toBe("");
    expect(s.annotations).toBe(false);
    expect(s.snapshot_at).toBe(0);
    expect(s.chat).toEqual([]);
    expect(s.files[0]).toMatchObject({ code: "", mismatch: false });
  });
});

describe("formats", () => {
  it.each([
    [0, "00:00"],
    [59_999, "00:59"],
    [61_000, "01:01"],
    [3_599_000, "59:59"],
    [3_661_000, "1:01:01"],
    [36_000_000, "10:00:00"],
    [-5_000, "00:00"],
  ])("elapsed %d ms is %s", (ms, text) => {
    expect(elapsed(1_000_000 + ms, 1_000_000)).toBe(text);
  });

  it("groups nine-digit device IDs only", () => {
    expect(groupPeerId("123456789")).toBe("123 456 789");
    expect(groupPeerId("12345")).toBe("12345");
  });

  // The viewer writes sizes in the same units, so the two people read the same figure.
  it.each([
    [0, "en", "0 B"],
    [1023, "en", "1,023 B"],
    [1024, "en", "1.0 KiB"],
    [1536, "en", "1.5 KiB"],
    [200 * 1024 ** 2, "en", "200.0 MiB"],
    [200 * 1024 ** 2, "de", "200,0 MiB"],
    [1024 ** 5 * 3, "en", "3.0 PiB"],
    [1024 ** 6, "en", "1,024.0 PiB"],
  ])("size %d in %s is %s", (bytes, lang, text) => {
    expect(formatSize(bytes, lang)).toBe(text);
  });

  it("takes initials of up to two words", () => {
    expect(initials("ann lee smith")).toBe("AL");
    expect(initials("  élodie ")).toBe("É");
    expect(initials("")).toBe("");
  });
});

describe("session block", () => {
  it("lists the four usual rights first, then the other granted ones", () => {
    const rows = rightsRows(["fs.browse", "input.control", "session.record"]);
    expect(rows.map((r) => [r.cap, r.on, r.disabled])).toEqual([
      ["screen.view", false, true],
      ["input.control", true, false],
      ["clipboard.read", false, true],
      ["audio.listen", false, true],
      ["fs.browse", true, false],
      ["session.record", true, false],
    ]);
    expect(rows[4]!.label).toBe("Browse your files");
    expect(rightsRows(["screen.view"])[0]).toMatchObject({ on: true, disabled: true });
  });

  it("blocks input.control from a rate-limit notice that names no capability", () => {
    expect(blockCapOf({ sid: SID, kind: "rate_limited", cap: "" })).toBe("input.control");
    expect(blockCapOf({ sid: SID, kind: "rate_limited", cap: "clipboard.read" })).toBe("clipboard.read");
  });

  it("gives a transfer of size 0 a bar of maximum 1", () => {
    const x = { sid: SID, xfer_id: "t", name: "a", upload: false };
    expect(progressOf({ ...x, size: 0, done: 0 })).toEqual({ max: 1, value: 0 });
    expect(progressOf({ ...x, size: 10, done: 25 })).toEqual({ max: 10, value: 10 });
    expect(progressOf({ ...x, size: 10, done: 4 })).toEqual({ max: 10, value: 4 });
  });

  it("words each notice kind and announces failures and risky files as alerts", () => {
    expect(fileNoticeText(notice({ kind: "received", name: "a" }))).toBe("File received: a");
    expect(fileNoticeText(notice({ kind: "sent", name: "a" }))).toBe("File sent: a");
    expect(fileNoticeText(notice({ kind: "failed", name: "a", code: "io" }))).toBe("Transfer failed: a (io)");
    expect(fileNoticeText(notice({ kind: "failed", name: "a" }))).toBe("Transfer failed: a");
    expect(fileNoticeText(notice({ kind: "cancelled", name: "a" }))).toBe("Transfer stopped: a");
    expect(fileNoticeText(notice({ kind: "later" }))).toBeNull();
    expect(announcesAlert(notice({ kind: "failed" }))).toBe(true);
    expect(announcesAlert(notice({ kind: "received" }))).toBe(false);
    expect(announcesAlert(notice({ kind: "received", mark: "no_motw" }))).toBe(true);
    expect(announcesAlert(notice({ kind: "sent", class: "executable" }))).toBe(false);
  });

  it("lists a received file's warnings in their order", () => {
    const w = fileWarnings(notice({ class: "executable", mismatch: true, mark: "no_motw" }));
    expect(w.map((x) => x.level)).toEqual(["danger", "danger", "warning"]);
    expect(w[1]!.text).toBe("The content does not match the file type. Do not open it.");
    expect(fileWarnings(notice({ class: "macro" }))[0]!.text).toMatch(/macros/);
    expect(fileWarnings(notice({ class: "archive" }))[0]!.level).toBe("warning");
    expect(fileWarnings(notice({ kind: "sent", class: "executable" }))).toEqual([]);
  });

  it("tells hardware from software encoders and the transport", () => {
    expect(encoderText("mf-h264")).toBe("Hardware encoding");
    expect(encoderText("openh264")).toBe("Software encoding");
    expect(encoderText("")).toBeNull();
    expect(transportText("relay")).toBe("Through a relay server");
    expect(transportText("direct")).toBe("Direct connection");
    expect(transportText("")).toBeNull();
  });
});

describe("layout", () => {
  it("shows the first session in the pill", () => {
    expect(pillText(state(), 3_662_000)).toBe("Ann Lee is connected · 1:01:01");
    expect(pillText(EMPTY_STATE, 0)).toBe("No one is connected.");
  });

  it("hides the empty text while an approval is pending", () => {
    expect(showsEmpty(EMPTY_STATE)).toBe(true);
    expect(showsEmpty({ ...EMPTY_STATE, secure_approval: true })).toBe(false);
    expect(showsEmpty(state({ secure_approval: false }))).toBe(false);
  });

  it("badges only the three known answers", () => {
    expect(secureAnswerBadge("approve")).toMatchObject({ positive: true });
    expect(secureAnswerBadge("timeout")).toMatchObject({ positive: false });
    expect(secureAnswerBadge("expire")).toBeNull();
    expect(secureAnswerBadge("")).toBeNull();
  });

  it("opens only the first session's chat", () => {
    const other = "AgICAgICAgICAgICAgICAg";
    const s = state({
      chat: [
        { sid: other, from: "viewer", text: "no", ts_ms: 1 },
        { sid: SID, from: "host", text: "yes", ts_ms: 2 },
      ],
    });
    expect(firstSessionChat(s).map((l) => l.text)).toEqual(["yes"]);
    expect(firstSessionChat(EMPTY_STATE)).toEqual([]);
  });

  it("counts the partner's messages that arrived since the chat was last seen", () => {
    const other = "AgICAgICAgICAgICAgICAg";
    const line = (sid: string, from: string, ts_ms: number) => ({ sid, from, text: "m" + ts_ms, ts_ms });
    const two = state({ chat: [line(SID, "viewer", 1), line(SID, "host", 2), line(SID, "viewer", 3)] });
    const cases: Array<[string, PanelState, Parameters<typeof unreadChat>[1], number]> = [
      ["nothing seen yet: every partner line, not the host's own", two, null, 2],
      ["seen up to the first", two, { sid: SID, ts_ms: 1, at_ts: 1 }, 1],
      ["seen all", two, chatSeenNow(two), 0],
      ["seen in a session that has ended", two, { sid: other, ts_ms: 9, at_ts: 1 }, 2],
      [
        "the oldest lines dropped by the program while a new one came",
        state({ chat: [line(SID, "viewer", 3), line(SID, "viewer", 4)] }),
        chatSeenNow(two),
        1,
      ],
      [
        "two lines in the same millisecond, one of them seen",
        state({ chat: [line(SID, "viewer", 3), line(SID, "viewer", 3)] }),
        { sid: SID, ts_ms: 3, at_ts: 1 },
        1,
      ],
      ["another session's lines do not count", state({ chat: [line(other, "viewer", 1)] }), null, 0],
      ["no session", EMPTY_STATE, null, 0],
    ];
    for (const [name, s, seen, want] of cases) expect(unreadChat(s, seen), name).toBe(want);
    expect(chatSeenNow(EMPTY_STATE)).toBeNull();
  });

  it("sends trimmed chat text and never an empty one", () => {
    expect(chatToSend("  hi  ")).toBe("hi");
    expect(chatToSend(" \n ")).toBeNull();
  });
});

describe("messages", () => {
  it("holds every key of the namespace and falls back to the key", () => {
    const needed = [
      "title", "connected", "unverified", "connecting", "duration", "noSessions", "rights",
      "right.screen.view", "right.input.control", "right.clipboard.read", "right.clipboard.write",
      "right.audio.listen", "right.audio.speak", "right.session.record", "right.other", "mic.active",
      "audio.active", "transport.direct", "transport.relay", "encoder.hardware", "encoder.software",
      "relayOnly", "record.allowed", "on", "off", "screenOnly", "pause", "resume", "paused",
      "suspended", "secureApproval", "secureDesktop", "secureAnswer.approve", "secureAnswer.deny",
      "secureAnswer.timeout", "disconnect", "disconnectAll", "collapse", "expand", "chat",
      "chat.heading", "chat.empty", "chat.label", "chat.placeholder", "chat.send", "chat.you",
      "chat.partner", "hotkey", "notice.rate", "notice.rate.end", "notice.rate.block", "notice.blocked",
      "notice.unblock", "files.heading", "files.receiving", "files.sending", "files.progress", "files.of",
      "files.stop", "files.stopNamed", "files.received", "files.sent", "files.failed", "files.cancelled",
      "files.show", "files.dismiss", "error", "headTitle", "peerLine", "connectedAt", "status.live",
      "pill", "annotations.label", "annotations.hint", "annotations.drawing", "annotations.snapshot",
    ];
    for (const k of needed) expect(keys).toContain(`host.panel.${k}`);
    expect(t("host.panel.nope")).toBe("host.panel.nope");
    expect(t("host.panel.peerLine", { name: "A", id: "1" })).toBe("A (1) is connected");
    // No Windows words in this system's texts.
    for (const k of keys) expect(t(k)).not.toMatch(/\bUAC\b|Windows/);
  });
});

describe("languages", () => {
  afterEach(() => setLanguage("en"));

  const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

  it("hold in every table exactly the English keys, each with its placeholders", () => {
    const en = TABLES.en;
    for (const lang of LANGUAGES) {
      const table = TABLES[lang];
      expect(Object.keys(table).sort(), lang).toEqual(Object.keys(en).sort());
      for (const k of keys) {
        expect(table[k]!.trim(), `${lang} ${k}`).not.toBe("");
        expect(placeholders(table[k]!), `${lang} ${k}`).toEqual(placeholders(en[k]!));
      }
      if (lang !== "en") expect(table["host.panel.title"], lang).not.toBe(en["host.panel.title"]);
    }
  });

  it("give every capability the host can grant its own words, in every language", () => {
    for (const lang of LANGUAGES) {
      setLanguage(lang);
      const generic = t("host.panel.right.other", { cap: "" });
      for (const cap of CAPS) {
        expect(TABLES[lang][`host.panel.right.${cap}`], `${lang} ${cap}`).toBeTruthy();
        const label = rightLabel(cap);
        expect(label, `${lang} ${cap}`).not.toContain(cap);
        expect(label, `${lang} ${cap}`).not.toBe(generic);
      }
    }
  });

  it("switch the lookup and fall back to English, then to the key", () => {
    setLanguage("de");
    expect(t("host.panel.disconnect")).toBe("Trennen");
    expect(t("host.panel.peerLine", { name: "A", id: "1" })).toBe("A (1) ist verbunden");
    expect(t("host.panel.nope")).toBe("host.panel.nope");
    setLanguage("en");
    expect(t("host.panel.disconnect")).toBe("Disconnect");
  });
});
