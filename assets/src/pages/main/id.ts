// Device IDs as the main page handles them: the program's check (nine digits, the first not 0,
// a Damm check digit), the grouped display form, and what the partner-ID field keeps of what
// the user typed. The check itself is the wire's (src/kep/id.ts); id.test.ts holds it to the
// program's own answers (src/kep/id_vectors.json).

import { FormatID, ValidID } from "../../kep/id";

export { FormatID, ValidID };

export const ID_DIGITS = 9;

/**
 * The digits the partner-ID field keeps of typed or pasted text: full-width digits
 * (U+FF10 to U+FF19) read as ASCII, every other non-digit dropped, at most nine kept.
 */
export function idDigits(text: string): string {
  let out = "";
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c >= 0x30 && c <= 0x39) out += ch;
    else if (c >= 0xff10 && c <= 0xff19) out += String.fromCharCode(c - 0xff10 + 0x30);
    if (out.length === ID_DIGITS) break;
  }
  return out;
}

/** The field's shown value: the kept digits in groups of three joined by "-". */
export function groupDigits(digits: string): string {
  return (digits.match(/.{1,3}/g) ?? []).join("-");
}

/** Whether the field shows the typing-error hint: nine digits that are not a device ID. */
export function idTypo(digits: string): boolean {
  return digits.length === ID_DIGITS && !ValidID(digits);
}

/** Whether the connect button works. */
export function canConnect(digits: string, busy: boolean): boolean {
  return !busy && ValidID(digits);
}
