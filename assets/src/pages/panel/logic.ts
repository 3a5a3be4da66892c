// The control panel page's rules: which states it accepts and how it normalises them, the
// formats it shows, and what each part of a session block lists. main.tsx renders them.
import { CAPS } from "../../kep/codes";
import { formatClock, formatSize } from "../format";
import { t } from "./messages";

/** The panel service's full name below the module path. */
export const SERVICE = "/internal/desktop/host.Panel";
/** The event that carries the whole state after every change. */
export const STATE_EVENT = "panel:state";
export const MALFORMED = "panel: malformed state";

export interface SessionView {
  sid: string;
  peer_id: string;
  viewer_name: string;
  granted: string[];
  active: boolean;
  since_ms: number;
  mic_active: boolean;
  audio_active: boolean;
  relay_only: boolean;
  transport: "" | "direct" | "relay";
  encoder: string;
}

export interface NoticeView {
  sid: string;
  kind: string;
  cap: string;
}

export interface ChatLine {
  sid: string;
  from: string;
  text: string;
  ts_ms: number;
}

export interface TransferView {
  sid: string;
  xfer_id: string;
  name: string;
  size: number;
  done: number;
  upload: boolean;
}

export interface FileNoticeView {
  sid: string;
  xfer_id: string;
  kind: string;
  name: string;
  size: number;
  sha256: string;
  class: string;
  mismatch: boolean;
  mark: string;
  code: string;
  can_show: boolean;
}

export interface PanelState {
  sessions: SessionView[];
  paused: boolean;
  input_suspended: boolean;
  notices: NoticeView[];
  compact: boolean;
  chat: ChatLine[];
  secure_desktop: boolean;
  secure_approval: boolean;
  secure_answer: string;
  transfers: TransferView[];
  files: FileNoticeView[];
  annotations_available: boolean;
  annotations: boolean;
  partner_drawing: boolean;
  snapshot_at: number;
}

export const EMPTY_STATE: PanelState = {
  sessions: [],
  paused: false,
  input_suspended: false,
  notices: [],
  compact: false,
  chat: [],
  secure_desktop: false,
  secure_approval: false,
  secure_answer: "",
  transfers: [],
  files: [],
  annotations_available: false,
  annotations: false,
  partner_drawing: false,
  snapshot_at: 0,
};

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const isStr = (v: unknown): v is string => typeof v === "string";
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const flag = (v: unknown): boolean => v === true;
const str = (v: unknown): string => (isStr(v) ? v : "");

/** Every item of list is an object with the string and number members named. */
function allHave(list: unknown[], strings: string[], numbers: string[] = []): list is Obj[] {
  return list.every(
    (x) => isObj(x) && strings.every((k) => isStr(x[k])) && numbers.every((k) => isNum(x[k])),
  );
}

/** An optional list: absent counts as empty, anything else that is not an array refuses. */
function optionalList(v: unknown): unknown[] | null {
  if (v === undefined) return [];
  return Array.isArray(v) ? v : null;
}

/**
 * The state as the page uses it, or null when it is refused as a whole: a missing or mistyped
 * required member anywhere. Optional members are normalised; "extra_trust" and "extra_name"
 * are not taken over.
 */
export function parseState(raw: unknown): PanelState | null {
  if (!isObj(raw)) return null;
  const { sessions, notices } = raw;
  if (!Array.isArray(sessions) || !Array.isArray(notices)) return null;
  if (typeof raw.paused !== "boolean" || typeof raw.input_suspended !== "boolean" || typeof raw.compact !== "boolean")
    return null;
  const chat = optionalList(raw.chat);
  const transfers = optionalList(raw.transfers);
  const files = optionalList(raw.files);
  if (!chat || !transfers || !files) return null;
  if (
    !allHave(sessions, ["sid", "peer_id", "viewer_name"], ["since_ms"]) ||
    !sessions.every((s) => typeof s.active === "boolean" && Array.isArray(s.granted) && s.granted.every(isStr)) ||
    !allHave(notices, ["sid", "kind"]) ||
    !allHave(chat, ["sid", "from", "text"], ["ts_ms"]) ||
    !allHave(transfers, ["sid", "xfer_id", "name"], ["size", "done"]) ||
    !allHave(files, ["sid", "xfer_id", "kind", "name"], ["size"])
  )
    return null;
  return {
    sessions: sessions.map((s) => ({
      sid: s.sid as string,
      peer_id: s.peer_id as string,
      viewer_name: s.viewer_name as string,
      granted: [...(s.granted as string[])],
      active: s.active as boolean,
      since_ms: s.since_ms as number,
      mic_active: flag(s.mic_active),
      audio_active: flag(s.audio_active),
      relay_only: flag(s.relay_only),
      transport: s.transport === "direct" || s.transport === "relay" ? s.transport : "",
      encoder: str(s.encoder),
    })),
    paused: raw.paused,
    input_suspended: raw.input_suspended,
    notices: notices.map((n) => ({ sid: n.sid as string, kind: n.kind as string, cap: str(n.cap) })),
    compact: raw.compact,
    chat: chat.map((c) => ({
      sid: c.sid as string,
      from: c.from as string,
      text: c.text as string,
      ts_ms: c.ts_ms as number,
    })),
    secure_desktop: flag(raw.secure_desktop),
    secure_approval: flag(raw.secure_approval),
    secure_answer: isStr(raw.secure_answer) ? raw.secure_answer : "",
    transfers: transfers.map((x) => ({
      sid: x.sid as string,
      xfer_id: x.xfer_id as string,
      name: x.name as string,
      size: x.size as number,
      done: x.done as number,
      upload: flag(x.upload),
    })),
    files: files.map((f) => ({
      sid: f.sid as string,
      xfer_id: f.xfer_id as string,
      kind: f.kind as string,
      name: f.name as string,
      size: f.size as number,
      sha256: str(f.sha256),
      class: str(f.class),
      mismatch: flag(f.mismatch),
      mark: str(f.mark),
      code: str(f.code),
      can_show: flag(f.can_show),
    })),
    annotations_available: flag(raw.annotations_available),
    annotations: flag(raw.annotations),
    partner_drawing: flag(raw.partner_drawing),
    snapshot_at: isNum(raw.snapshot_at) ? raw.snapshot_at : 0,
  };
}

// ---- Formats

const two = (n: number) => String(n).padStart(2, "0");

/** The time since sinceMs in whole seconds: H:MM:SS from one hour on, else MM:SS. */
export function elapsed(nowMs: number, sinceMs: number): string {
  const total = Math.max(0, Math.floor((nowMs - sinceMs) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** Hours and minutes of a Unix-millisecond time in the locale, two digits each. */
export function clockTime(ms: number, locale?: string): string {
  return formatClock(ms, locale);
}

/** A 9-digit device ID as three groups of three; other IDs unchanged. */
export function groupPeerId(id: string): string {
  return /^\d{9}$/.test(id) ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : id;
}

// The viewer's side writes sizes with the same formatter, so both read the same units.
export { formatSize };

/** The first letters of up to two words of the name, upper-cased. */
export function initials(name: string): string {
  return name
    .trim()
    .split(/\s+/)
    .filter((w) => w.length > 0)
    .slice(0, 2)
    .map((w) => Array.from(w)[0]!.toUpperCase())
    .join("");
}

// ---- Session block

const ALWAYS = ["screen.view", "input.control", "clipboard.read", "audio.listen"];
// Every capability the host can grant has its own words: a raw name means nothing to the person
// at this computer. The generic row is left for a name this page does not know.
const LABELLED: ReadonlySet<string> = new Set(CAPS);

export interface RightRow {
  cap: string;
  label: string;
  on: boolean;
  disabled: boolean;
}

export function rightLabel(cap: string): string {
  return LABELLED.has(cap) ? t(`host.panel.right.${cap}`) : t("host.panel.right.other", { cap });
}

/** The four rights always shown, then every other granted one in the session's order. */
export function rightsRows(granted: string[]): RightRow[] {
  const caps = [...ALWAYS];
  for (const c of granted) if (!caps.includes(c)) caps.push(c);
  return caps.map((cap) => {
    const on = granted.includes(cap);
    return { cap, label: rightLabel(cap), on, disabled: !on || cap === "screen.view" };
  });
}

/** The capability the rate-limit notice's block button blocks. */
export function blockCapOf(n: NoticeView): string {
  return n.cap !== "" ? n.cap : "input.control";
}

export interface Progress {
  max: number;
  value: number;
}

export function progressOf(x: TransferView): Progress {
  const max = Math.max(1, x.size);
  return { max, value: Math.max(0, Math.min(x.done, max)) };
}

/** The text of a file notice, or null for a kind the page does not know. */
export function fileNoticeText(n: FileNoticeView): string | null {
  switch (n.kind) {
    case "received":
      return t("host.panel.files.received", { name: n.name });
    case "sent":
      return t("host.panel.files.sent", { name: n.name });
    case "failed":
      return t("host.panel.files.failed", { name: n.name }) + (n.code !== "" ? ` (${n.code})` : "");
    case "cancelled":
      return t("host.panel.files.cancelled", { name: n.name });
    default:
      return null;
  }
}

export interface Warning {
  level: "danger" | "warning";
  text: string;
}

/** The warnings of a received file, in their fixed order; none for other notices. */
export function fileWarnings(n: FileNoticeView): Warning[] {
  if (n.kind !== "received") return [];
  const out: Warning[] = [];
  if (n.class === "executable") out.push({ level: "danger", text: t("host.panel.files.warn.executable") });
  if (n.mismatch) out.push({ level: "danger", text: t("host.panel.files.warn.mismatch") });
  if (n.class === "archive") out.push({ level: "warning", text: t("host.panel.files.warn.archive") });
  if (n.class === "macro") out.push({ level: "warning", text: t("host.panel.files.warn.macro") });
  if (n.mark === "no_motw") out.push({ level: "warning", text: t("host.panel.files.warn.noMark") });
  return out;
}

/** Whether a notice is announced as an alert (else as a status). */
export function announcesAlert(n: FileNoticeView): boolean {
  return n.kind === "failed" || fileWarnings(n).length > 0;
}

export function transportText(transport: string): string | null {
  if (transport === "") return null;
  return t(transport === "relay" ? "host.panel.transport.relay" : "host.panel.transport.direct");
}

export function encoderText(encoder: string): string | null {
  if (encoder === "") return null;
  return t(encoder.startsWith("mf-") ? "host.panel.encoder.hardware" : "host.panel.encoder.software");
}

// ---- Layout

/**
 * The pill's text: the first session's viewer and elapsed time, or that no one is connected.
 * value writes the time into the text (the page draws it as a left-to-right run).
 */
export function pillText(s: PanelState, nowMs: number, value: (v: string) => string = (v) => v): string {
  const first = s.sessions[0];
  if (!first) return t("host.panel.noSessions");
  return t("host.panel.pill", { name: first.viewer_name, time: value(elapsed(nowMs, first.since_ms)) });
}

/** Whether the full layout shows "No one is connected.". */
export function showsEmpty(s: PanelState): boolean {
  return s.sessions.length === 0 && !s.secure_approval;
}

/** The badge of a secure-desktop answer, or null while none is shown. */
export function secureAnswerBadge(answer: string): { text: string; positive: boolean } | null {
  if (answer !== "approve" && answer !== "deny" && answer !== "timeout") return null;
  return { text: t(`host.panel.secureAnswer.${answer}`), positive: answer === "approve" };
}

/** The chat lines of the first session (the only one whose chat opens). */
export function firstSessionChat(s: PanelState): ChatLine[] {
  const first = s.sessions[0];
  return first ? s.chat.filter((c) => c.sid === first.sid) : [];
}

/**
 * How far the local user has read the first session's chat: the time of the partner's last line
 * then and how many of the partner's lines carry that very time. A time, not a count, because
 * the program keeps only the latest lines and drops the oldest.
 */
export interface ChatSeen {
  sid: string;
  ts_ms: number;
  at_ts: number;
}

function partnerLines(s: PanelState) {
  return firstSessionChat(s).filter((l) => l.from !== "host");
}

/** The first session's chat as read now: what showing it marks as seen. */
export function chatSeenNow(s: PanelState): ChatSeen | null {
  const first = s.sessions[0];
  if (!first) return null;
  const lines = partnerLines(s);
  const ts = lines.reduce((m, l) => Math.max(m, l.ts_ms), 0);
  return { sid: first.sid, ts_ms: ts, at_ts: lines.filter((l) => l.ts_ms === ts).length };
}

/** How many of the partner's messages in the first session's chat arrived after seen. */
export function unreadChat(s: PanelState, seen: ChatSeen | null): number {
  const first = s.sessions[0];
  if (!first) return 0;
  const lines = partnerLines(s);
  if (!seen || seen.sid !== first.sid) return lines.length;
  const later = lines.filter((l) => l.ts_ms > seen.ts_ms).length;
  const same = lines.filter((l) => l.ts_ms === seen.ts_ms).length;
  return later + Math.max(0, same - seen.at_ts);
}

/** The text to send, or null when there is nothing to send. */
export function chatToSend(text: string): string | null {
  const v = text.trim();
  return v === "" ? null : v;
}
