// The main page's rules apart from the drawing and the calls: which answers of the program are
// used, the readiness, the language and theme, the tray texts, the support view's expiry, the
// settings page's lock and proxy rules, the update banner, the audit rows, the licence text and
// how failures become texts. Pure functions of their inputs (times are passed in).
import { isErrorCode } from "../../kep/codes";
import { FormatID } from "./id";
import { isObject } from "./records";

// ---- bound names and events ----

export const APP = "/internal/desktop/app.App";
export const HOST = "/internal/desktop/host.Service";
export const PANEL = "/internal/desktop/host.Panel";
export const AI = "/internal/desktop/host.AIService";
export const SESSIONWIN = "/internal/desktop/sessionwin.Service";
export const ACCOUNT = "/internal/desktop/account.Service";
export const UPDATE = "/internal/update.Service";
export const INSTALL = "/internal/desktop/install.Service";
/** The permission service of another platform: its call fails here and its card stays hidden. */
export const PERMISSIONS = "/internal/desktop/permissions.Service";

// ---- languages and themes ----

export const LANGUAGES = ["en", "bg", "de", "es", "he", "ja", "ru", "tr", "uk", "zh"] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = "en";
const RTL = new Set<string>(["he"]);

/** The primary subtag of a tag when it is one of the ten, else null ("en-US" is "en"). */
export function knownLanguage(tag: unknown): Language | null {
  if (typeof tag !== "string") return null;
  const primary = tag.trim().split(/[-_]/)[0]!.toLowerCase();
  return (LANGUAGES as readonly string[]).includes(primary) ? (primary as Language) : null;
}

/** The interface language: the settings' language, else the system's, else the default. */
export function pickLanguage(settingsLanguage: unknown, systemLanguage: unknown): Language {
  return knownLanguage(settingsLanguage) ?? knownLanguage(systemLanguage) ?? DEFAULT_LANGUAGE;
}

export function direction(lang: string): "rtl" | "ltr" {
  return RTL.has(lang) ? "rtl" : "ltr";
}

export type Theme = "system" | "light" | "dark";

export function pickTheme(theme: unknown): Theme {
  return theme === "light" || theme === "dark" ? theme : "system";
}

// ---- settings and network records ----

export interface General {
  device_name: string;
  language: string;
  theme: string;
  sound_on_request: boolean;
  hide_ip: boolean;
  chat_mute: boolean;
  chat_off: boolean;
  annotations_on: boolean;
  hardware_encoding_off: boolean;
}

export interface Security {
  blocked_ids: string[];
  known_devices: string[];
  [key: string]: unknown;
}

export interface Settings {
  general: General;
  security: Security;
}

const GENERAL_FLAGS = [
  "sound_on_request",
  "hide_ip",
  "chat_mute",
  "chat_off",
  "annotations_on",
  "hardware_encoding_off",
] as const;

/** The settings record of an answer, or null when it does not have the record's shape. */
export function parseSettings(v: unknown): Settings | null {
  if (!isObject(v) || !isObject(v.general) || !isObject(v.security)) return null;
  const g = v.general;
  const s = v.security;
  if (typeof g.device_name !== "string" || typeof g.language !== "string" || typeof g.theme !== "string") return null;
  if (!GENERAL_FLAGS.every((k) => typeof g[k] === "boolean")) return null;
  const ids = (x: unknown) => Array.isArray(x) && x.every((i) => typeof i === "string");
  if (!ids(s.blocked_ids) || !ids(s.known_devices)) return null;
  return v as unknown as Settings;
}

export interface SettingsAnswer {
  settings: Settings;
  error: string;
}

export function parseSettingsAnswer(v: unknown): SettingsAnswer | null {
  if (!isObject(v)) return null;
  const settings = parseSettings(v.settings);
  if (!settings) return null;
  return { settings, error: typeof v.error === "string" ? v.error : "" };
}

export interface Network {
  paused_incoming: boolean;
  force_turn: boolean;
  proxy_mode: string;
  proxy_url: string;
}

export function parseNetwork(v: unknown): Network | null {
  if (!isObject(v)) return null;
  if (typeof v.paused_incoming !== "boolean" || typeof v.force_turn !== "boolean") return null;
  if (typeof v.proxy_mode !== "string" || typeof v.proxy_url !== "string") return null;
  return { paused_incoming: v.paused_incoming, force_turn: v.force_turn, proxy_mode: v.proxy_mode, proxy_url: v.proxy_url };
}

export function parseNetworkAnswer(v: unknown): { network: Network; error: string } | null {
  if (!isObject(v)) return null;
  const network = parseNetwork(v.network);
  if (!network) return null;
  return { network, error: typeof v.error === "string" ? v.error : "" };
}

/** The message key of a settings answer's code; null on success. */
export function settingsErrorKey(code: string): string | null {
  if (code === "") return null;
  if (code === "locked") return "settings.error.locked";
  if (code === "invalid" || code === "unattended") return "settings.error.invalid";
  return "settings.error.failed";
}

/** The message key of a network answer's code; null on success. */
export function networkErrorKey(code: string): string | null {
  if (code === "") return null;
  return code === "locked" ? "settings.error.locked" : "settings.error.network";
}

// ---- identity and readiness ----

export const STATUS_CODES = ["online", "offline", "cert_renewing", "cert_error"] as const;
export type StatusCode = (typeof STATUS_CODES)[number];

export interface Identity {
  enrolled: boolean;
  id: string;
  fingerprint: string;
  certNotAfter: string;
  ephemeral: boolean;
  ephemeralExpired: boolean;
  status: StatusCode;
  version: string;
  /** The service's address the program reaches out to ("" when the program does not say). */
  server: string;
}

/** The identity of a GetIdentity answer, or null when it does not have the promised shape. */
export function parseIdentity(v: unknown): Identity | null {
  if (!isObject(v) || typeof v.enrolled !== "boolean") return null;
  for (const k of ["id", "fingerprint", "certNotAfter", "version"]) if (typeof v[k] !== "string") return null;
  if (!(STATUS_CODES as readonly unknown[]).includes(v.status)) return null;
  return {
    enrolled: v.enrolled,
    id: v.id as string,
    fingerprint: v.fingerprint as string,
    certNotAfter: v.certNotAfter as string,
    ephemeral: v.ephemeral === true,
    ephemeralExpired: v.ephemeralExpired === true,
    status: v.status as StatusCode,
    version: v.version as string,
    server: typeof v.server === "string" ? v.server : "",
  };
}

export type Readiness = "good" | "bad" | "waiting";

/** The readiness shown for an identity (none yet: waiting, shown as "unknown"). */
export function readiness(id: Identity | null): { level: Readiness; key: string } {
  if (!id) return { level: "waiting", key: "status.unknown" };
  switch (id.status) {
    case "online":
      return { level: "good", key: "status.online" };
    case "offline":
    case "cert_error":
      return { level: "bad", key: "status." + id.status };
    default:
      return { level: "waiting", key: "status.cert_renewing" };
  }
}

// ---- tray texts ----

export const TRAY_KEYS = [
  "show",
  "quit",
  "status.online",
  "status.offline",
  "status.cert_renewing",
  "status.cert_error",
  "pause",
  "stop_ai",
] as const;

/** The eight tray texts in one language. */
export function trayLabels(t: (key: string) => string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const k of TRAY_KEYS) out[k] = t("tray." + k);
  return out;
}

// ---- support view ----

/** The longest a browser timer may wait. */
export const MAX_TIMER_MS = 2 ** 31 - 1;
/** How long after the expiry the identity is read again. */
export const EXPIRY_SLACK_MS = 250;

/** The temporary ID's expiry in ms since the epoch, or null when it has none or it does not parse. */
export function expiryOf(id: Identity | null): number | null {
  if (!id || !id.ephemeral || id.certNotAfter === "") return null;
  const ms = Date.parse(id.certNotAfter);
  return Number.isFinite(ms) ? ms : null;
}

/** Whether the support view shows the expired warning at now. */
export function expired(id: Identity | null, now: number): boolean {
  if (!id || !id.ephemeral) return false;
  if (id.ephemeralExpired) return true;
  const at = expiryOf(id);
  return at !== null && now >= at;
}

/** The delay of the timer that re-reads the identity after the expiry, or null for none. */
export function expiryTimerDelay(id: Identity | null, now: number): number | null {
  const at = expiryOf(id);
  if (at === null || expired(id, now)) return null;
  return Math.min(MAX_TIMER_MS, Math.max(0, at - now + EXPIRY_SLACK_MS));
}

/** The note under the keep-ID switch, as a message key. */
export function keepNoteKey(keep: boolean, id: Identity | null): string {
  if (!keep) return "support.keep.note.temporary";
  return expiryOf(id) !== null ? "support.keep.note.until" : "support.keep.note.kept";
}

// ---- the lock while a viewer controls input ----

/** Whether any session of a panel state holds "input.control". */
export function viewerControls(panelState: unknown): boolean {
  if (!isObject(panelState) || !Array.isArray(panelState.sessions)) return false;
  return panelState.sessions.some(
    (s) => isObject(s) && Array.isArray(s.granted) && s.granted.includes("input.control"),
  );
}

/** The switches that protect the computer, and which way weakens each. */
const PROTECTING: Partial<Record<keyof General, boolean>> = {
  sound_on_request: false,
  hide_ip: false,
  annotations_on: true,
};

/** Whether the switch may be set to value now: while locked, no protecting switch may weaken. */
export function switchAllowed(key: keyof General, value: boolean, locked: boolean): boolean {
  if (!locked) return true;
  const weak = PROTECTING[key];
  return weak === undefined || value !== weak;
}

/** The record with one general switch set, or null when the lock refuses it. */
export function withSwitch(s: Settings, key: keyof General, value: boolean, locked: boolean): Settings | null {
  if (!switchAllowed(key, value, locked)) return null;
  return { ...s, general: { ...s.general, [key]: value } };
}

/** The record without one blocked ID, or null when the lock keeps it. */
export function withoutBlocked(s: Settings, id: string, locked: boolean): Settings | null {
  if (locked) return null;
  return { ...s, security: { ...s.security, blocked_ids: s.security.blocked_ids.filter((b) => b !== id) } };
}

export const DEVICE_NAME_LIMIT = 64;

// ---- proxy address ----

export const PROXY_LIMIT = 512;

/** Whether an address passes the proxy rule: "http" or "socks5", "://", host and port, an optional "/". */
export function validProxy(address: string): boolean {
  if (address.length > PROXY_LIMIT) return false;
  const m = /^(http|socks5):\/\/(\[[^\][\s/]+\]|[^:[\]\s/]+):([0-9]{1,5})\/?$/.exec(address);
  if (!m) return false;
  const host = m[2]!;
  if (host.startsWith("[") && !host.slice(1, -1).includes(":")) return false;
  const port = m[3]!;
  if (port.length > 1 && port.startsWith("0")) return false;
  const n = Number(port);
  return n >= 1 && n <= 65535;
}

// ---- update banner ----

export interface UpdateState {
  current: string;
  channel: string;
  status: string;
  available: string;
  notes_url: string;
  required: boolean;
  error: string;
  last_check: string;
}

export function parseUpdateState(v: unknown): UpdateState | null {
  if (!isObject(v)) return null;
  for (const k of ["current", "channel", "status", "available", "notes_url", "error", "last_check"])
    if (typeof v[k] !== "string") return null;
  if (typeof v.required !== "boolean") return null;
  return v as unknown as UpdateState;
}

const OFFERED = new Set(["available", "downloading", "ready", "applying"]);

/** Whether the banner shows: an offer in one of the four states, not the version put off. */
export function showsUpdateBanner(s: UpdateState | null, postponed: string | null): boolean {
  return !!s && s.available !== "" && OFFERED.has(s.status) && s.available !== postponed;
}

export function canUpdate(s: UpdateState): boolean {
  return s.status === "available" || s.status === "ready";
}

/** Whether the channel may change now. */
export function canChangeChannel(s: UpdateState): boolean {
  return s.status !== "checking" && s.status !== "downloading" && s.status !== "applying";
}

/** The notes address when it is an https address without white space, else null. */
export function notesURL(url: string): string | null {
  if (!/^https:\/\/\S+$/.test(url)) return null;
  try {
    return new URL(url).protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

// ---- times ----

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export type DayKind = "today" | "yesterday" | "date";

/** Whether ms falls today, yesterday or earlier, in local time, seen from now. */
export function dayKind(ms: number, now: number): DayKind {
  const d = new Date(ms);
  const today = new Date(now);
  if (sameDay(d, today)) return "today";
  const y = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  return sameDay(d, y) ? "yesterday" : "date";
}

const two = (n: number) => String(n).padStart(2, "0");

/** HH:MM:SS in local time. */
export function clock(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** A history duration: MM:SS, preceded by the hours and a colon when there are any. */
export function duration(sec: number): string {
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

// ---- audit ----

/** The audit log's event names, each with its own text. */
export const AUDIT_EVENTS = [
  "session.start",
  "session.end",
  "perm.decision",
  "perm.revoked",
  "input.dropped",
  "protocol.violation",
  "envelope.rejected",
  "peer.blocked",
  "request.paused",
  "trust.bind",
  "trust.revoke",
  "trust.session.start",
  "trust.session.end",
  "trust.refused",
  "settings.change",
  "settings.change_denied",
  "settings.tamper",
  "fs.roots",
  "fs.list",
  "file.offer",
  "file.request",
  "file.done",
  "file.error",
  "file.cancel",
  "clipboard.transfer",
  "audit.probe",
  "desktop.secure",
  "tlog.failed",
] as const;

export interface AuditRecord {
  seq: number;
  time_ms: number;
  event: string;
  peer_id?: string;
  sid?: string;
  details: Record<string, string>;
}

export function parseAudit(v: unknown): AuditRecord[] | null {
  if (!Array.isArray(v)) return null;
  const out: AuditRecord[] = [];
  for (const r of v) {
    if (!isObject(r) || typeof r.time_ms !== "number" || typeof r.event !== "string" || !isObject(r.details)) continue;
    const details: Record<string, string> = {};
    for (const [k, d] of Object.entries(r.details)) details[k] = String(d);
    out.push({
      seq: typeof r.seq === "number" ? r.seq : 0,
      time_ms: r.time_ms,
      event: r.event,
      peer_id: typeof r.peer_id === "string" ? r.peer_id : undefined,
      details,
    });
  }
  return out;
}

/** One audit row as the table shows it. */
export function auditRow(
  r: AuditRecord,
  contactName: (id: string) => string | undefined,
): { time: string; eventKey: string; peer: string; details: string } {
  const known = (AUDIT_EVENTS as readonly string[]).includes(r.event);
  const peer = r.peer_id ? (contactName(r.peer_id) || FormatID(r.peer_id)) : "";
  const details = Object.keys(r.details)
    .sort()
    .map((k) => `${k}=${r.details[k]}`)
    .join(" · ");
  return { time: clock(r.time_ms), eventKey: known ? "audit.event." + r.event : "audit.event.unknown", peer, details };
}

// ---- licences ----

export const NOTICES_PATH = "/THIRD_PARTY_NOTICES.txt";
export const NOTICES_LIMIT = 4_194_304;

/** The licence text, or null when it is blank or too long. */
export function acceptNotices(text: string): string | null {
  if (text.length > NOTICES_LIMIT || text.trim() === "") return null;
  return text;
}

// ---- firewall hint ----

export type FirewallHint = { kind: "none" } | { kind: "public" } | { kind: "blocked"; command: string };

/** The hint of a GetNetworkDiagnostics answer; an answer of another shape is a failure (null). */
export function firewallHint(v: unknown): FirewallHint | null {
  if (!isObject(v) || typeof v.inbound_udp !== "string" || typeof v.command !== "string") return null;
  if (v.inbound_udp === "public") return { kind: "public" };
  if (v.inbound_udp === "blocked") return { kind: "blocked", command: v.command };
  return { kind: "none" };
}

// ---- codec question and notices ----

export interface CodecQuestion {
  id: string;
  attribution: string;
  version: string;
  url: string;
  max_bytes: number;
}

export function parseCodec(v: unknown): CodecQuestion | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  return {
    id: v.id,
    attribution: typeof v.attribution === "string" ? v.attribution : "",
    version: typeof v.version === "string" ? v.version : "",
    url: typeof v.url === "string" ? v.url : "",
    max_bytes: typeof v.max_bytes === "number" ? v.max_bytes : 0,
  };
}

/** Whether a "host:codec_phase" ends the question's working state. */
export function codecPhaseEnds(v: unknown, id: string): boolean {
  if (!isObject(v) || v.id !== id) return false;
  return v.phase !== "downloading";
}

export const NOTICE_CODES = [
  "codec_declined",
  "codec_failed",
  "guard_failed",
  "shield_stopped",
  "emergency",
  "host_stopped",
  "panel_failed",
  "refused",
  "block_failed",
  "tlog_missing",
  "tlog_log",
  "paused",
] as const;

export interface HostNotice {
  code: string;
  peer: string;
}

export function parseNotice(v: unknown): HostNotice | null {
  if (!isObject(v) || typeof v.code !== "string" || v.code === "") return null;
  return { code: v.code, peer: typeof v.peer === "string" ? v.peer : "" };
}

export function noticeKey(code: string): string {
  return (NOTICE_CODES as readonly string[]).includes(code) ? "notice." + code : "notice.other";
}

// ---- account failures ----

export type AccountFailure = "remote_control" | "user_check" | "not_confirmed" | "internal";

/** A failed account call classified from its message. */
export function classifyAccountFailure(message: string): AccountFailure {
  if (message.includes("refused during a remote session")) return "remote_control";
  if (message.includes("no operating system user check")) return "user_check";
  if (message.includes("not confirmed")) return "not_confirmed";
  return "internal";
}

export interface AccountState {
  available: boolean;
  signed_in: boolean;
  user_id: string;
  name: string;
  avatar: string;
  linked: boolean;
  assurance: string;
  expires: number;
}

/** An account GetState answer or "account:state"; another shape is a failure (null). */
export function parseAccountState(v: unknown): AccountState | null {
  if (!isObject(v) || typeof v.available !== "boolean" || typeof v.signed_in !== "boolean") return null;
  const str = (x: unknown) => (typeof x === "string" ? x : "");
  return {
    available: v.available,
    signed_in: v.signed_in,
    user_id: str(v.user_id),
    name: str(v.name),
    avatar: str(v.avatar),
    linked: v.linked === true,
    assurance: str(v.assurance),
    expires: typeof v.expires === "number" ? v.expires : 0,
  };
}

/** The error code of a non-2xx account answer: the body's "code" when it is a wire code, else "internal". */
export function accountErrorCode(body: string): string {
  try {
    const v: unknown = JSON.parse(body);
    if (isObject(v) && isErrorCode(v.code)) return v.code;
  } catch {
    // not JSON: internal
  }
  return "internal";
}

/** The step-up poll interval in ms: the service's seconds kept within 2 to 30, 4 when absent. */
export function pollInterval(seconds: unknown): number {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return 4000;
  return Math.min(30, Math.max(2, seconds)) * 1000;
}

/** Whether the passkey ways are offered: only where the engine has WebAuthn. */
export function hasPasskeys(w: unknown): boolean {
  return isObject(w) && typeof w.PublicKeyCredential === "function";
}

export function isObjectLike(v: unknown): v is Record<string, unknown> {
  return isObject(v);
}

export interface Presence {
  online: boolean;
  lastSeen: number;
}

/** The presence map after an "account:presence": a full list replaces it, otherwise entries update. */
export function applyPresence(old: ReadonlyMap<string, Presence>, payload: unknown): Map<string, Presence> {
  if (!isObject(payload) || !Array.isArray(payload.devices)) return new Map(old);
  const out = payload.full === true ? new Map<string, Presence>() : new Map(old);
  for (const d of payload.devices) {
    if (!isObject(d) || typeof d.id !== "string" || typeof d.online !== "boolean") continue;
    out.set(d.id, { online: d.online, lastSeen: typeof d.last_seen === "number" ? d.last_seen : 0 });
  }
  return out;
}

/** An account history row's duration in whole minutes, at least 1. */
export function minutes(seconds: number): number {
  return Math.max(1, Math.round(seconds / 60));
}

export const ACCOUNT_SCOPES = ["profile", "devices", "contacts", "invites", "teams", "book", "history", "sessions"] as const;
