// The binary input channel "ke.input" as the viewer page writes it: one channel message holds
// 1 to 1024 bytes of events back to back, each starting with its type byte; multi-byte integers
// are little-endian. decodeInput reads a message the way the program does (all events or a
// refusal of the whole message); the page uses it only in its tests.

export const INPUT_MAX_MESSAGE = 1024;
export const INPUT_MAX_TEXT = 512;

export const KEY_DOWN = 0x01;
export const KEY_REPEAT = 0x02;

export type InputEvent =
  | { type: "MouseMove"; monitor: number; x: number; y: number }
  | { type: "MouseButton"; button: number; down: boolean }
  | { type: "Wheel"; dx: number; dy: number }
  | { type: "Key"; usage: number; flags: number }
  | { type: "Text"; text: string }
  | { type: "ReleaseAll" }
  | { type: "Touch"; action: number; pointer: number; x: number; y: number }
  | { type: "SystemAction"; action: number };

const TYPE_BYTE: Record<InputEvent["type"], number> = {
  MouseMove: 1,
  MouseButton: 2,
  Wheel: 3,
  Key: 4,
  Text: 5,
  ReleaseAll: 6,
  Touch: 7,
  SystemAction: 8,
};
const FIXED: Record<number, number> = { 1: 6, 2: 3, 3: 5, 4: 4, 6: 1, 7: 7, 8: 2 };

const utf8 = new TextEncoder();

/** The UTF-8 bytes of s; unpaired surrogates become U+FFFD. */
export function utf8Bytes(s: string): Uint8Array {
  return utf8.encode(s);
}

/** The encoded size of one event in bytes, type byte included. */
export function eventSize(e: InputEvent): number {
  return e.type === "Text" ? 3 + utf8Bytes(e.text).length : (FIXED[TYPE_BYTE[e.type]] as number);
}

const u8 = (v: number) => Math.min(255, Math.max(0, Math.trunc(v)));
const u16 = (v: number) => Math.min(65535, Math.max(0, Math.trunc(v)));
const i16 = (v: number) => Math.min(32767, Math.max(-32768, Math.trunc(v)));

function write(out: number[], e: InputEvent): void {
  out.push(TYPE_BYTE[e.type]);
  const w16 = (v: number) => out.push(v & 0xff, (v >> 8) & 0xff);
  switch (e.type) {
    case "MouseMove":
      out.push(u8(e.monitor));
      w16(u16(e.x));
      w16(u16(e.y));
      return;
    case "MouseButton":
      out.push(u8(e.button), e.down ? 1 : 0);
      return;
    case "Wheel":
      w16(i16(e.dx) & 0xffff);
      w16(i16(e.dy) & 0xffff);
      return;
    case "Key":
      w16(u16(e.usage));
      out.push(e.flags & (KEY_DOWN | KEY_REPEAT));
      return;
    case "Text": {
      const b = utf8Bytes(e.text);
      if (b.length > INPUT_MAX_TEXT) throw new RangeError(`text event of ${b.length} bytes`);
      w16(b.length);
      for (const c of b) out.push(c);
      return;
    }
    case "ReleaseAll":
      return;
    case "Touch":
      out.push(u8(e.action), u8(e.pointer));
      w16(u16(e.x));
      w16(u16(e.y));
      return;
    case "SystemAction":
      out.push(u8(e.action));
      return;
  }
}

/** One channel message holding events in order; the caller keeps it within 1024 bytes. */
export function encodeInput(events: readonly InputEvent[]): Uint8Array {
  const out: number[] = [];
  for (const e of events) write(out, e);
  if (out.length > INPUT_MAX_MESSAGE) throw new RangeError(`input message of ${out.length} bytes`);
  return Uint8Array.from(out);
}

/** Groups the events of one user action, in order, into messages of at most 1024 bytes. */
export function packInput(events: readonly InputEvent[]): Uint8Array[] {
  const messages: Uint8Array[] = [];
  let batch: InputEvent[] = [];
  let size = 0;
  for (const e of events) {
    const n = eventSize(e);
    if (size + n > INPUT_MAX_MESSAGE && batch.length > 0) {
      messages.push(encodeInput(batch));
      batch = [];
      size = 0;
    }
    batch.push(e);
    size += n;
  }
  if (batch.length > 0) messages.push(encodeInput(batch));
  return messages;
}

/**
 * Text cut into Text events of at most 512 UTF-8 bytes, only at character boundaries; unpaired
 * surrogates become U+FFFD. The empty text gives no event.
 */
export function textEvents(text: string): InputEvent[] {
  const out: InputEvent[] = [];
  let part = "";
  let bytes = 0;
  for (const ch of text) {
    const c = ch.length === 1 && ch >= "\uD800" && ch <= "\uDFFF" ? "\uFFFD" : ch;
    const n = utf8Bytes(c).length;
    if (bytes + n > INPUT_MAX_TEXT) {
      out.push({ type: "Text", text: part });
      part = "";
      bytes = 0;
    }
    part += c;
    bytes += n;
  }
  if (part !== "") out.push({ type: "Text", text: part });
  return out;
}

/** Text cut at a character boundary to at most max UTF-8 bytes. */
export function cutUtf8(text: string, max: number): string {
  let bytes = 0;
  let out = "";
  for (const ch of text) {
    const n = utf8Bytes(ch).length;
    if (bytes + n > max) break;
    out += ch;
    bytes += n;
  }
  return out;
}

export type InputRefusal = "too_large" | "unknown" | "bad";
export type DecodedInput = { ok: true; events: InputEvent[] } | { ok: false; refusal: InputRefusal };

/** Reads one channel message as the program does. */
export function decodeInput(data: Uint8Array): DecodedInput {
  const bad = (refusal: InputRefusal): DecodedInput => ({ ok: false, refusal });
  if (data.length > INPUT_MAX_MESSAGE) return bad("too_large");
  if (data.length === 0) return bad("bad");
  const r16 = (at: number) => (data[at] as number) | ((data[at + 1] as number) << 8);
  const events: InputEvent[] = [];
  let off = 0;
  while (off < data.length) {
    const type = data[off] as number;
    const have = data.length - off;
    if (type < 1 || type > 8) return bad("unknown");
    let size = FIXED[type] ?? 0;
    if (type === 5) {
      if (have < 3) return bad("bad");
      const n = r16(off + 1);
      if (n > INPUT_MAX_TEXT) return bad("bad");
      size = 3 + n;
    }
    if (have < size) return bad("bad");
    const b = (i: number) => data[off + i] as number;
    switch (type) {
      case 1:
        events.push({ type: "MouseMove", monitor: b(1), x: r16(off + 2), y: r16(off + 4) });
        break;
      case 2:
        if (b(2) > 1 || b(1) > 4) return bad("bad");
        events.push({ type: "MouseButton", button: b(1), down: b(2) === 1 });
        break;
      case 3:
        events.push({ type: "Wheel", dx: (r16(off + 1) << 16) >> 16, dy: (r16(off + 3) << 16) >> 16 });
        break;
      case 4:
        if (b(3) & 0xfc) return bad("bad");
        events.push({ type: "Key", usage: r16(off + 1), flags: b(3) });
        break;
      case 5: {
        let text: string;
        try {
          text = new TextDecoder("utf-8", { fatal: true }).decode(data.subarray(off + 3, off + size));
        } catch {
          return bad("bad");
        }
        events.push({ type: "Text", text });
        break;
      }
      case 6:
        events.push({ type: "ReleaseAll" });
        break;
      case 7:
        if (b(1) > 3 || b(2) > 9) return bad("bad");
        events.push({ type: "Touch", action: b(1), pointer: b(2), x: r16(off + 3), y: r16(off + 5) });
        break;
      case 8:
        if (b(1) < 1 || b(1) > 7) return bad("bad");
        events.push({ type: "SystemAction", action: b(1) });
        break;
    }
    off += size;
  }
  return { ok: true, events };
}
