// The session page's rules apart from the drawing and the calls: what a launch request must
// look like, what the bridge's events and errors must carry, how an end is shown, and what the
// page writes to the contacts and the history. Pure functions of their inputs.
import { isErrorCode } from "../../kep/codes";
import { FormatID as formatID, ValidID as validID } from "../../kep/id";
import { CONNECT_PREFIX, CONTACTS_KEY, DEFAULTS_KEY, HISTORY_KEY, LIST_LIMIT, NAME_LIMIT, NOTE_LIMIT } from "../storage";
import type { FailureKind, SessionEnd } from "./engine";

export { CONNECT_PREFIX, CONTACTS_KEY, DEFAULTS_KEY, HISTORY_KEY, LIST_LIMIT, NAME_LIMIT, NOTE_LIMIT };
export const WAIT_SECONDS = 75;
export const DEFAULT_VIEWER_NAME = "Kestrova";

// ---- device IDs ----

export { formatID, validID };

// ---- launch ----

export type Mode = "view" | "control";

export interface LaunchRequest {
  id: string;
  mode: Mode;
  files: boolean;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The launch request stored under the window's token, or null when there is none usable. */
export function parseLaunchRequest(raw: string | null): LaunchRequest | null {
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isObject(v) || !validID(v.id) || (v.mode !== "view" && v.mode !== "control")) return null;
  return { id: v.id, mode: v.mode, files: v.files === true };
}

/** The capabilities a launch request asks for. */
export function capsFor(req: LaunchRequest): string[] {
  if (req.files) return ["screen.view", "fs.browse"];
  return req.mode === "control" ? ["screen.view", "input.control"] : ["screen.view"];
}

/** The mode the history records. */
export function historyMode(req: LaunchRequest): "view" | "control" | "files" {
  return req.files ? "files" : req.mode;
}

export interface HostSettings {
  language: string;
  theme: string;
  deviceName: string;
  hideIP: boolean;
}

/** What the page takes from GetSettings; anything malformed counts as absent. */
export function readSettings(v: unknown): HostSettings {
  const g = isObject(v) && isObject(v.general) ? v.general : {};
  const str = (x: unknown) => (typeof x === "string" ? x : "");
  return { language: str(g.language), theme: str(g.theme), deviceName: str(g.device_name), hideIP: g.hide_ip === true };
}

export function readForceTURN(v: unknown): boolean {
  return isObject(v) && v.force_turn === true;
}

export function viewerName(s: HostSettings): string {
  const name = s.deviceName.trim();
  return name === "" ? DEFAULT_VIEWER_NAME : name;
}

export interface SessionDefaults {
  quality: "speed" | "balanced" | "quality";
  scale: "fit" | "actual";
}

export function readDefaults(raw: string | null): SessionDefaults {
  let v: unknown = null;
  try {
    v = raw === null ? null : JSON.parse(raw);
  } catch {
    v = null;
  }
  const o = isObject(v) ? v : {};
  const quality = o.quality === "speed" || o.quality === "quality" ? o.quality : "balanced";
  return { quality, scale: o.scale === "actual" ? "actual" : "fit" };
}

// ---- the bridge's events ----

export type Pin = "none" | "match" | "changed" | "unknown";
const PINS: readonly string[] = ["none", "match", "changed", "unknown"];

export interface SasPayload {
  sid: string;
  sas: string;
  peer_id: string;
  fingerprint: string;
  pin: Pin;
  view_only: boolean;
}
export interface AcceptedPayload {
  sid: string;
  granted: string[];
  host_name: string;
  features: string[];
  fingerprint: string;
  pin: Pin;
}
export interface OfferPayload {
  sid: string;
  sdp: string;
  ice_restart: boolean;
}
export interface IcePayload {
  sid: string;
  done: boolean;
  candidate?: { candidate: string; sdp_mid: string; sdp_mline_index: number; ufrag: string };
}
export interface RejectedPayload {
  sid: string;
  reason: string;
}
export interface EndedPayload {
  sid: string;
  reason: string;
  code?: string;
  relay_reason?: string;
  retry_after?: number;
}

const isStr = (v: unknown): v is string => typeof v === "string";
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isStrList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isStr);
const isSafeInt = (v: unknown): v is number => Number.isSafeInteger(v);

export function parseSas(v: unknown): SasPayload | null {
  if (!isObject(v) || !isStr(v.sid) || !isStr(v.sas) || !isStr(v.peer_id) || !isStr(v.fingerprint)) return null;
  if (!isStr(v.pin) || !PINS.includes(v.pin) || (v.view_only !== undefined && !isBool(v.view_only))) return null;
  return { sid: v.sid, sas: v.sas, peer_id: v.peer_id, fingerprint: v.fingerprint, pin: v.pin as Pin, view_only: v.view_only === true };
}

export function parseAccepted(v: unknown): AcceptedPayload | null {
  if (!isObject(v) || !isStr(v.sid) || !isStrList(v.granted) || !isStr(v.host_name) || !isStrList(v.features)) return null;
  if (!isStr(v.fingerprint) || !isStr(v.pin) || !PINS.includes(v.pin)) return null;
  return { sid: v.sid, granted: [...v.granted], host_name: v.host_name, features: [...v.features], fingerprint: v.fingerprint, pin: v.pin as Pin };
}

export function parseOffer(v: unknown): OfferPayload | null {
  if (!isObject(v) || !isStr(v.sid) || !isStr(v.sdp) || !isBool(v.ice_restart)) return null;
  return { sid: v.sid, sdp: v.sdp, ice_restart: v.ice_restart };
}

export function parseIce(v: unknown): IcePayload | null {
  if (!isObject(v) || !isStr(v.sid) || !isBool(v.done)) return null;
  if (v.candidate === undefined || v.candidate === null) return { sid: v.sid, done: v.done };
  const c = v.candidate;
  if (!isObject(c) || !isStr(c.candidate) || !isStr(c.sdp_mid) || !isSafeInt(c.sdp_mline_index) || !isStr(c.ufrag)) return null;
  return { sid: v.sid, done: v.done, candidate: { candidate: c.candidate, sdp_mid: c.sdp_mid, sdp_mline_index: c.sdp_mline_index, ufrag: c.ufrag } };
}

export function parseRejected(v: unknown): RejectedPayload | null {
  if (!isObject(v) || !isStr(v.sid) || !isStr(v.reason)) return null;
  return { sid: v.sid, reason: v.reason };
}

export function parseEnded(v: unknown): EndedPayload | null {
  if (!isObject(v) || !isStr(v.sid) || !isStr(v.reason)) return null;
  if (v.code !== undefined && !isStr(v.code)) return null;
  const out: EndedPayload = { sid: v.sid, reason: v.reason };
  if (isStr(v.code) && v.code !== "") out.code = v.code;
  if (isStr(v.relay_reason) && v.relay_reason !== "") out.relay_reason = v.relay_reason;
  if (isSafeInt(v.retry_after) && v.retry_after >= 1) out.retry_after = v.retry_after;
  return out;
}

/** A failed bridge call: a known code (else "internal") and the other text members. */
export class BridgeError extends Error {
  constructor(
    readonly code: string,
    readonly fields: Record<string, string> = {},
  ) {
    super(`bridge: ${code}`);
    this.name = "BridgeError";
  }
}

/** The BridgeError of the error object (or text) a failed call carried. */
export function bridgeError(data: unknown): BridgeError {
  if (!isObject(data)) return new BridgeError("internal");
  const code = isStr(data.code) && (isErrorCode(data.code) || data.code === "not_a_host") ? data.code : "internal";
  const fields: Record<string, string> = {};
  for (const [k, v] of Object.entries(data)) if (k !== "code" && isStr(v)) fields[k] = v;
  return new BridgeError(code, fields);
}

// ---- ends ----

/** Why the page shows its end screen. */
export type PageEnd =
  | { kind: "ended"; reason: string; byHost: boolean }
  | { kind: "rejected"; reason: string }
  | { kind: "error"; code: string; newDevice?: boolean; retryAfter?: number }
  | { kind: "failure"; failure: FailureKind | string };

export function fromEngineEnd(e: SessionEnd): PageEnd {
  if (e.kind === "failure") return { kind: "failure", failure: e.failure };
  return e;
}

const END_REASONS = ["user", "host_closed", "timeout", "revoked", "error"];

/** Every message of an ended session, for the list of the other ways a session ends. */
export const ENDED_KEYS = [
  "session.ended.reason.user",
  "session.ended.partner.user",
  "session.ended.reason.host_closed",
  "session.ended.reason.revoked",
  "session.ended.reason.timeout",
  "session.ended.reason.error",
  "session.ended.partner.error",
];
const FAILURES = ["h264_unsupported", "no_relay", "connection_failed", "connection_lost", "hello_timeout", "hello_mismatch", "control_lost", "protocol"];

/** How long the partner holds back a device's requests after one refusal (longer after three). */
export const REFUSAL_HOLD_MINUTES = 5;

/** Whole minutes of a wait, at least 1; a missing wait counts as an hour. */
export function rateMinutes(retryAfter: number | undefined): number {
  return Math.max(1, Math.ceil((retryAfter ?? 3600) / 60));
}

export interface EndMessage {
  key: string;
  minutes?: number;
}

export function endMessage(e: PageEnd): EndMessage {
  switch (e.kind) {
    case "ended": {
      const reason = END_REASONS.includes(e.reason) ? e.reason : "error";
      // The wire's "user" is the person on the side that sent the end: the host's own end
      // must not read as this user's, nor its error as one of this computer.
      if (e.byHost && (reason === "user" || reason === "error")) return { key: `session.ended.partner.${reason}` };
      return { key: `session.ended.reason.${reason}` };
    }
    case "rejected":
      if (e.reason === "denied" || e.reason === "timeout" || e.reason === "view_only") return { key: `session.endNotice.${e.reason}` };
      // The refusal carries no wait of its own: the partner holds back requests from a device
      // for at least this long after its user refused one.
      if (e.reason === "rate_limited") return { key: "session.reject.rate_limited", minutes: REFUSAL_HOLD_MINUTES };
      return { key: `session.reject.${e.reason}` };
    case "error":
      if (e.code === "rate_limited" && e.newDevice) return { key: "connect.rateLimited.newDevice", minutes: rateMinutes(e.retryAfter) };
      if (e.code === "rate_limited" && (e.retryAfter ?? 0) > 0) return { key: "connect.rateLimited.retry", minutes: rateMinutes(e.retryAfter) };
      return { key: `error.${isErrorCode(e.code) || e.code === "not_a_host" ? e.code : "internal"}` };
    case "failure":
      return { key: `session.failure.${FAILURES.includes(e.failure) ? e.failure : "protocol"}` };
  }
}

export type EndLayout =
  | { card: true }
  | { card: false; group: "rejects" | "failures"; tone: "neutral" | "warning" | "danger"; retry: boolean };

const NEUTRAL_REJECTS = ["denied", "busy", "blocked", "cert_invalid", "cert_revoked", "key_changed", "view_only", "paused"];

export function endLayout(e: PageEnd): EndLayout {
  const rejects = (tone: "neutral" | "warning", retry = false): EndLayout => ({ card: false, group: "rejects", tone, retry });
  const failures = (retry = false): EndLayout => ({ card: false, group: "failures", tone: "danger", retry });
  switch (e.kind) {
    case "ended":
      return { card: true };
    case "rejected":
      if (NEUTRAL_REJECTS.includes(e.reason)) return rejects("neutral");
      if (e.reason === "timeout") return rejects("neutral", true);
      if (e.reason === "rate_limited") return rejects("warning");
      return failures();
    case "failure":
      return failures(e.failure === "connection_failed" || e.failure === "connection_lost" || e.failure === "hello_timeout");
    case "error":
      if (e.code === "offline") return failures(true);
      if (e.code === "rate_limited") return rejects("warning");
      if (e.code === "blocked" || e.code === "key_changed" || e.code === "busy") return rejects("neutral");
      if (e.code === "timeout") return rejects("neutral", true);
      return failures();
  }
}

// ---- contacts and history ----

export interface Contact {
  id: string;
  name: string;
  note: string;
  favorite: boolean;
  lastConnectedMs?: number;
  addedAtMs: number;
}

function readList(raw: string | null): unknown[] {
  if (raw === null) return [];
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function validContact(v: unknown): v is Contact {
  if (!isObject(v) || !validID(v.id) || !isStr(v.name) || !isStr(v.note) || !isBool(v.favorite)) return false;
  if (v.lastConnectedMs !== undefined && !isSafeInt(v.lastConnectedMs)) return false;
  return isSafeInt(v.addedAtMs) && v.name.length <= NAME_LIMIT && v.note.length <= NOTE_LIMIT;
}

export function readContacts(raw: string | null): Contact[] {
  const seen = new Set<string>();
  return readList(raw).filter((c): c is Contact => {
    if (!validContact(c) || seen.has(c.id)) return false;
    seen.add(c.id);
    return true;
  });
}

/** The contacts after an accepted session with id: moved (or added) to the front. */
export function touchContact(raw: string | null, id: string, hostName: string, now: number): Contact[] {
  const list = readContacts(raw);
  const name = hostName.trim().slice(0, NAME_LIMIT);
  const old = list.find((c) => c.id === id);
  const rest = list.filter((c) => c.id !== id);
  const entry: Contact = old
    ? { ...old, name: old.name === "" ? name : old.name, lastConnectedMs: now }
    : { id, name, note: "", favorite: false, lastConnectedMs: now, addedAtMs: now };
  return [entry, ...rest].slice(0, LIST_LIMIT);
}

export interface HistoryRecord {
  partnerId: string;
  partnerName: string;
  mode: "view" | "control" | "files";
  startedAtMs: number;
  durationSec: number;
  direction: "incoming" | "outgoing";
}

/** The history with rec first, at most 200 records; unreadable entries are kept as they were. */
export function prependHistory(raw: string | null, rec: HistoryRecord): unknown[] {
  return [rec, ...readList(raw)].slice(0, LIST_LIMIT);
}

export function historyRecord(req: LaunchRequest, hostName: string, startedAtMs: number, endedAtMs: number): HistoryRecord {
  return {
    partnerId: req.id,
    partnerName: hostName.slice(0, NAME_LIMIT),
    mode: historyMode(req),
    startedAtMs,
    durationSec: Math.max(0, Math.round((endedAtMs - startedAtMs) / 1000)),
    direction: "outgoing",
  };
}

/** The partner's name for the wait screen and the title: the contact's, else the grouped ID. */
export function partnerName(contactsRaw: string | null, id: string): string {
  const c = readContacts(contactsRaw).find((x) => x.id === id);
  return c && c.name !== "" ? c.name : formatID(id);
}

/** The countdown's seconds left and the bar's fill (1 → 0). */
export function countdown(startedMs: number, nowMs: number): { seconds: number; fill: number } {
  const seconds = Math.max(0, WAIT_SECONDS - Math.floor((nowMs - startedMs) / 1000));
  return { seconds, fill: seconds / WAIT_SECONDS };
}

// ---- the key screen's guarded confirmation ----

/** How long the page must have been visible and focused before the confirmation works. */
export const ARM_MS = 1500;
/** The arming is checked in steps of this length. */
export const ARM_STEP_MS = 50;

/** The arming so far, in whole steps (0 while not visible and focused). */
export function armProgress(focusedSince: number | null, nowMs: number): number {
  if (focusedSince === null) return 0;
  return Math.min(ARM_MS, Math.floor(Math.max(0, nowMs - focusedSince) / ARM_STEP_MS) * ARM_STEP_MS);
}

/** How the confirm button got its focus. */
export type FocusSource = "pointer" | "tab" | "other" | null;

/** Whether a click or Enter on the confirm button counts. */
export function confirmActs(progress: number, focusedBy: FocusSource): boolean {
  return progress >= ARM_MS && (focusedBy === "pointer" || focusedBy === "tab");
}

/** The snapshot's file name: "kestrova-YYYY-MM-DD-HHMMSS.png" in local time. */
export function snapshotName(d: Date): string {
  const p2 = (n: number) => String(n).padStart(2, "0");
  return `kestrova-${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}-${p2(d.getHours())}${p2(d.getMinutes())}${p2(d.getSeconds())}.png`;
}

/** The volume after a step up or down, within 0..1 in steps of 0.05. */
export function stepVolume(v: number, steps: number): number {
  return Math.min(20, Math.max(0, Math.round(v * 20) + steps)) / 20;
}

/**
 * Where the host's cursor image goes in the picture's box: the host position scaled to the
 * shown picture (centred and scaled to fit, or at its own size from the top left), less the hot
 * spot. Null when there is no picture yet.
 */
export function cursorPlacement(
  picture: { w: number; h: number },
  box: { w: number; h: number },
  scale: "fit" | "actual",
  at: { x: number; y: number },
  hot: { x: number; y: number },
): { left: number; top: number } | null {
  if (picture.w <= 0 || picture.h <= 0) return null;
  const k = scale === "fit" ? Math.min(box.w / picture.w, box.h / picture.h) : 1;
  const offX = scale === "fit" ? (box.w - picture.w * k) / 2 : 0;
  const offY = scale === "fit" ? (box.h - picture.h * k) / 2 : 0;
  return { left: offX + at.x * k - hot.x, top: offY + at.y * k - hot.y };
}
