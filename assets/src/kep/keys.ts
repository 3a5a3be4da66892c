// The protocol's key table as the viewer page uses it: the HID usage (keyboard page) of each
// physical key code the browser reports. keys.json is written from the program's own table by
// its InputVectors test, so the two cannot change apart.
import rows from "./keys.json";

export interface KeyRow {
  usage: number;
  name: string;
  code: string;
}

export const KEY_ROWS: readonly KeyRow[] = rows;

const byCode = new Map<string, number>();
for (const r of KEY_ROWS) if (r.code !== "" && !byCode.has(r.code)) byCode.set(r.code, r.usage);

/** The usage of a physical key code, or undefined when the table has no row for it. */
export function usageByCode(code: string): number | undefined {
  return byCode.get(code);
}

export const USAGE = {
  Backspace: 42,
  Tab: 43,
  Delete: 76,
  LeftCtrl: 224,
  LeftShift: 225,
  LeftAlt: 226,
  LeftGUI: 227,
} as const;
