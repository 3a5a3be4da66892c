// The clipboard channel "ke.clipboard" as the viewer page reads and writes it: one JSON text
// message per channel message, of the single type "clipboard.text". A text of up to 1 MiB is
// cut into numbered parts that each fit one message; the receiver joins the parts of one
// sequence number back into the text. Checked against the program's own splitter and assembler
// by clipboard_vectors.json.

export const CLIPBOARD_TEXT_TYPE = "clipboard.text";
export const CLIPBOARD_MAX_TEXT = 1048576;
export const CLIPBOARD_PART_BUDGET = 61440;
export const CLIPBOARD_MAX_PARTS = 65536;
export const CLIPBOARD_MAX_MESSAGE = 65536;
export const CLIPBOARD_MAX_SEQ = Number.MAX_SAFE_INTEGER;

export interface ClipboardPart {
  seq: number;
  part: number;
  parts: number;
  text: string;
}

const enc = new TextEncoder();
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** The bytes a character takes inside a JSON string as the program writes it. */
function escapedLen(cp: number): number {
  if (cp === 0x22 || cp === 0x5c || cp === 0x08 || cp === 0x09 || cp === 0x0a || cp === 0x0c || cp === 0x0d) return 2;
  if (cp < 0x20) return 6;
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

const validSeq = (seq: number) => Number.isSafeInteger(seq) && seq >= 0 && seq <= CLIPBOARD_MAX_SEQ;

/**
 * Cuts text into parts of at most 61440 escaped bytes, only at character boundaries; the empty
 * text gives one empty part. Null for a text above 1 MiB, one with unpaired surrogates, or a
 * sequence number outside 0 … 2^53-1.
 */
export function splitClipboardText(seq: number, text: string): ClipboardPart[] | null {
  if (!validSeq(seq) || LONE_SURROGATE.test(text) || enc.encode(text).length > CLIPBOARD_MAX_TEXT) return null;
  const slices: string[] = [];
  let start = 0;
  let budget = 0;
  let i = 0;
  for (const ch of text) {
    const esc = escapedLen(ch.codePointAt(0) as number);
    if (budget + esc > CLIPBOARD_PART_BUDGET) {
      slices.push(text.slice(start, i));
      start = i;
      budget = 0;
    }
    budget += esc;
    i += ch.length;
  }
  slices.push(text.slice(start));
  return slices.map((t, k) => ({ seq, part: k, parts: slices.length, text: t }));
}

/** The message of one part. */
export function marshalClipboard(p: ClipboardPart): string {
  return JSON.stringify({ t: CLIPBOARD_TEXT_TYPE, seq: p.seq, part: p.part, parts: p.parts, text: p.text });
}

function validPart(p: ClipboardPart): boolean {
  return (
    validSeq(p.seq) &&
    Number.isSafeInteger(p.parts) &&
    p.parts >= 1 &&
    p.parts <= CLIPBOARD_MAX_PARTS &&
    Number.isSafeInteger(p.part) &&
    p.part >= 0 &&
    p.part < p.parts &&
    !LONE_SURROGATE.test(p.text) &&
    enc.encode(p.text).length <= CLIPBOARD_MAX_TEXT
  );
}

// True when an object of the JSON text repeats a member name: the program's strict reader
// refuses that, while JSON.parse keeps the last one. The text is already known to parse.
function repeatsMember(text: string): boolean {
  const stack: Array<Set<string> | null> = [];
  let expectKey = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      const top = stack[stack.length - 1];
      if (expectKey && top) {
        const key = JSON.parse(text.slice(i, j + 1)) as string;
        if (top.has(key)) return true;
        top.add(key);
      }
      expectKey = false;
      i = j;
    } else if (c === "{") {
      stack.push(new Set());
      expectKey = true;
    } else if (c === "[") {
      stack.push(null);
    } else if (c === "}" || c === "]") {
      stack.pop();
    } else if (c === ",") {
      expectKey = stack[stack.length - 1] != null;
    }
  }
  return false;
}

function parseStrict(data: string): Record<string, unknown> | null {
  let v: unknown;
  try {
    v = JSON.parse(data);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v) || repeatsMember(data)) return null;
  return v as Record<string, unknown>;
}

/** Reads one channel message; null for anything that is not a valid part. */
export function parseClipboard(data: unknown): ClipboardPart | null {
  const text = typeof data === "string" ? data : data instanceof ArrayBuffer ? new TextDecoder().decode(data) : null;
  if (text === null || enc.encode(text).length > CLIPBOARD_MAX_MESSAGE) return null;
  const obj = parseStrict(text);
  if (!obj || obj.t !== CLIPBOARD_TEXT_TYPE) return null;
  const { seq, part, parts } = obj;
  if (typeof obj.text !== "string" || typeof seq !== "number" || typeof part !== "number" || typeof parts !== "number") return null;
  const p: ClipboardPart = { seq, part, parts, text: obj.text };
  return validPart(p) ? p : null;
}

export type AssembleResult = { ok: true; text: string | null } | { ok: false };

/** The receiving state of one session: joins the parts of one sequence back into its text. */
export class ClipboardAssembler {
  private started = false;
  private seq = 0;
  private parts = 0;
  private next = 0;
  private closed = false;
  private buf: string[] = [];
  private bytes = 0;

  /**
   * Takes the next part: the whole text when it completes its sequence, null while parts are
   * missing, or a failure (after which nothing of that sequence is delivered). A higher
   * sequence number starts over, dropping an unfinished one.
   */
  add(p: ClipboardPart): AssembleResult {
    if (!validPart(p)) {
      if (this.started && p.seq === this.seq) this.close();
      return { ok: false };
    }
    if (this.started && p.seq < this.seq) return { ok: false };
    if (this.started && p.seq === this.seq && this.closed) return { ok: false };
    if (!this.started || p.seq > this.seq) {
      this.started = true;
      this.seq = p.seq;
      this.parts = p.parts;
      this.next = 0;
      this.closed = false;
      this.buf = [];
      this.bytes = 0;
    }
    if (p.part !== this.next || p.parts !== this.parts) {
      this.close();
      return { ok: false };
    }
    const n = enc.encode(p.text).length;
    if (this.bytes + n > CLIPBOARD_MAX_TEXT) {
      this.close();
      return { ok: false };
    }
    this.buf.push(p.text);
    this.bytes += n;
    this.next++;
    if (this.next < this.parts) return { ok: true, text: null };
    const whole = this.buf.join("");
    this.close();
    return { ok: true, text: whole };
  }

  reset(): void {
    this.started = false;
    this.seq = 0;
    this.parts = 0;
    this.next = 0;
    this.closed = false;
    this.buf = [];
    this.bytes = 0;
  }

  private close(): void {
    this.closed = true;
    this.buf = [];
    this.bytes = 0;
  }
}
