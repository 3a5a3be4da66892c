// The "ke.control" channel's messages as the viewer page reads and writes them: one JSON object
// per channel message, "t" naming its type. decodeControl checks the members the page relies
// on and refuses the rest the way the program does (an unknown type is "unsupported", a bad
// member "bad_request", an oversized frame "too_large"), keeping the type and the request id
// when they could be read so that a refusal can be answered. encodeControl writes "t" first.
import { isCap, isEndReason, isErrorCode } from "./codes";
import type { ErrorCode } from "./codes";

/** The largest channel message in either direction, in bytes. */
export const CONTROL_MAX_MESSAGE = 65536;
/** The largest integer a JSON number carries exactly, the protocol's limit for counters. */
export const MAX_JSON_INT = Number.MAX_SAFE_INTEGER;
/** The most monitors a host describes. */
export const MAX_MONITORS = 32;
/** The longest chat text, in code points. */
export const CHAT_MAX_CHARS = 4000;

/** Every known type, in the program's order. */
export const CONTROL_TYPES = [
  "hello",
  "screen.info",
  "screen.select",
  "video.settings",
  "video.keyframe",
  "perm.state",
  "perm.request",
  "perm.result",
  "perm.revoked",
  "input.suspended",
  "cursor.shape",
  "cursor.pos",
  "fs.roots",
  "fs.roots.result",
  "fs.list",
  "fs.list.result",
  "file.offer",
  "file.request",
  "file.decision",
  "file.done",
  "file.cancel",
  "file.error",
  "chat.msg",
  "overlay.pointer",
  "overlay.draw",
  "overlay.clear",
  "overlay.snapshot",
  "overlay.state",
  "ping",
  "pong",
  "session.end",
  "error",
] as const;

export type ControlType = (typeof CONTROL_TYPES)[number];
const typeSet: ReadonlySet<string> = new Set(CONTROL_TYPES);

/** A decoded message: its type and its members as they came (checked for the listed types). */
export type ControlMessage = { t: ControlType } & Record<string, unknown>;

/** Why a message was refused, with what could be read of it. */
export interface ControlRefusal {
  type: string;
  rid?: number;
  code: ErrorCode;
  message: string;
}

export type Decoded = { ok: true; msg: ControlMessage } | { ok: false; refusal: ControlRefusal };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
const isInt = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
const isStr = (v: unknown): v is string => typeof v === "string";
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isStrList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isStr);
const optional = (v: unknown, ok: (v: unknown) => boolean) => v === undefined || ok(v);
const inRange = (v: unknown, lo: number, hi: number) => isInt(v) && v >= lo && v <= hi;

/** The number of code points of s (lone surrogates count one each). */
export function codePoints(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

function validChat(s: unknown): boolean {
  if (!isStr(s)) return false;
  const n = codePoints(s);
  return n >= 1 && n <= CHAT_MAX_CHARS && !LONE_SURROGATE.test(s);
}

function validGrant(g: unknown): boolean {
  return isObject(g) && isCap(g.cap) && optional(g.mode, (m) => m === "session" || m === "once") && optional(g.scope, isObject);
}

const DECISIONS = ["allow_once", "allow_session", "deny", "timeout"];
const SUSPEND = ["host_paused", "sensitive_app", "consent_prompt", "secure_desktop", "secure_approval"];

// The checks of the types the page acts on; a type not listed here passes with its rid checked.
const checks: Partial<Record<ControlType, (m: Record<string, unknown>) => boolean>> = {
  hello: (m) => isStr(m.proto) && (m.role === "host" || m.role === "viewer") && optional(m.features, isStrList) && optional(m.app, isObject),
  "screen.info": (m) => Array.isArray(m.monitors) && m.monitors.length >= 1 && m.monitors.length <= MAX_MONITORS && m.monitors.every(isObject) && isInt(m.active) && optional(m.video, isObject) && optional(m.available, isBool),
  "screen.select": (m) => isInt(m.rid) && isInt(m.index),
  "video.settings": (m) =>
    (m.quality === "speed" || m.quality === "balanced" || m.quality === "quality") &&
    isInt(m.max_fps) &&
    optional(m.max_width, isInt) &&
    optional(m.clear_text, isBool),
  "perm.state": (m) => Array.isArray(m.granted) && m.granted.every(validGrant) && optional(m.features, isStrList) && optional(m.input_suspended, isBool),
  "perm.request": (m) => isInt(m.rid) && isCap(m.cap) && optional(m.scope, isObject) && optional(m.reason, isStr),
  "perm.result": (m) => isInt(m.rid) && isCap(m.cap) && DECISIONS.includes(m.decision as string) && optional(m.reason, isStr),
  "perm.revoked": (m) => isCap(m.cap) && optional(m.scope, isObject),
  "input.suspended": (m) => isBool(m.suspended) && (m.suspended === false ? optional(m.reason, isStr) : SUSPEND.includes(m.reason as string)),
  "cursor.shape": (m) => isStr(m.id) && isStr(m.png) && isInt(m.w) && isInt(m.h) && isInt(m.hot_x) && isInt(m.hot_y),
  "cursor.pos": (m) => Number.isSafeInteger(m.x) && Number.isSafeInteger(m.y) && isBool(m.visible),
  "chat.msg": (m) => isStr(m.id) && m.id.length > 0 && validChat(m.text) && isInt(m.ts),
  "overlay.pointer": (m) => inRange(m.monitor, 0, 255) && inRange(m.x, 0, 65535) && inRange(m.y, 0, 65535),
  "overlay.draw": (m) => inRange(m.monitor, 0, 255) && inRange(m.x, 0, 65535) && inRange(m.y, 0, 65535) && inRange(m.color, 0, 3) && isBool(m.cont),
  "overlay.state": (m) => isBool(m.enabled),
  ping: (m) => isInt(m.ts),
  pong: (m) => isInt(m.ts),
  "session.end": (m) => isEndReason(m.reason),
  error: (m) => optional(m.rid, isInt) && isErrorCode(m.code) && optional(m.message, isStr),
};

// False when an integer anywhere in v lies beyond what a JSON number carries exactly: the
// program refuses such a frame before it looks at its type.
function exactNumbers(v: unknown): boolean {
  if (typeof v === "number") return !Number.isInteger(v) || Number.isSafeInteger(v);
  if (Array.isArray(v)) return v.every(exactNumbers);
  if (isObject(v)) return Object.values(v).every(exactNumbers);
  return true;
}

function refuse(type: string, rid: number | undefined, code: ErrorCode, message: string): Decoded {
  return { ok: false, refusal: rid === undefined ? { type, code, message } : { type, rid, code, message } };
}

/** Reads one channel message (text or UTF-8 bytes). */
export function decodeControl(data: string | ArrayBuffer): Decoded {
  const text = typeof data === "string" ? data : new TextDecoder("utf-8", { fatal: false }).decode(data);
  const size = typeof data === "string" ? new TextEncoder().encode(data).length : data.byteLength;
  if (size > CONTROL_MAX_MESSAGE) return refuse("", undefined, "too_large", "message too large");
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return refuse("", undefined, "bad_request", "invalid JSON");
  }
  if (!exactNumbers(v)) return refuse("", undefined, "bad_request", "integer outside ±(2^53-1)");
  if (!isObject(v) || !isStr(v.t) || v.t === "") return refuse("", undefined, "bad_request", "missing type");
  const type = v.t;
  const rid = isInt(v.rid) ? v.rid : undefined;
  if (!typeSet.has(type)) return refuse(type, rid, "unsupported", "unknown message type");
  const t = type as ControlType;
  if (v.rid !== undefined && !isInt(v.rid)) return refuse(type, undefined, "bad_request", "bad rid");
  const check = checks[t];
  if (check && !check(v)) return refuse(type, rid, "bad_request", "bad message");
  return { ok: true, msg: v as ControlMessage };
}

/**
 * The frame of msg, "t" first and the other members in the order given; undefined members are
 * left out. Null when the message breaks its type's rules or the frame is too large.
 */
export function encodeControl(msg: ControlMessage): string | null {
  const { t, ...rest } = msg;
  const obj: Record<string, unknown> = { t };
  for (const [k, v] of Object.entries(rest)) if (v !== undefined) obj[k] = v;
  if (!typeSet.has(t)) return null;
  const check = checks[t];
  if (check && !check(obj)) return null;
  if (obj.rid !== undefined && !isInt(obj.rid)) return null;
  const frame = JSON.stringify(obj);
  if (new TextEncoder().encode(frame).length > CONTROL_MAX_MESSAGE) return null;
  return frame;
}
