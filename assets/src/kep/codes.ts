// The wire error codes and the names shared with the program's protocol package. The lists are
// in the program's order; codes.test.ts checks them against vectors.json, which the program's
// own tests write and compare, so a code added on one side fails the other's tests.

/** Every error code the protocol carries, in the program's order. */
export const ERROR_CODES = [
  "bad_request",
  "unsupported_version",
  "unsupported",
  "unauthorized",
  "permission_denied",
  "not_found",
  "os_error",
  "offline",
  "rate_limited",
  "blocked",
  "too_large",
  "bad_envelope",
  "bad_signature",
  "replay",
  "cert_invalid",
  "cert_revoked",
  "key_changed",
  "busy",
  "timeout",
  "hash_mismatch",
  "disk_full",
  "changed",
  "quota",
  "queue_full",
  "internal",
  "auth_required",
  "step_up_required",
  "conflict",
] as const;

export type ErrorCode = (typeof ERROR_CODES)[number];

const codeSet: ReadonlySet<string> = new Set(ERROR_CODES);

export function isErrorCode(v: unknown): v is ErrorCode {
  return typeof v === "string" && codeSet.has(v);
}

/** The ten capability names, in the program's order. */
export const CAPS = [
  "screen.view",
  "input.control",
  "clipboard.read",
  "clipboard.write",
  "fs.browse",
  "file.download",
  "file.upload",
  "audio.listen",
  "audio.speak",
  "session.record",
] as const;

export type Cap = (typeof CAPS)[number];

const capSet: ReadonlySet<string> = new Set(CAPS);

export function isCap(v: unknown): v is Cap {
  return typeof v === "string" && capSet.has(v);
}

/** The reasons of "session.end". */
export const END_REASONS = ["user", "error", "revoked", "timeout", "host_closed"] as const;
export type EndReason = (typeof END_REASONS)[number];

export function isEndReason(v: unknown): v is EndReason {
  return typeof v === "string" && (END_REASONS as readonly string[]).includes(v);
}
