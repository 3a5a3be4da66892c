// The page's copies against the vectors the program's own codec wrote (vectors.json, checked by
// the program's tests), so that neither side changes alone.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

import { CAPS, END_REASONS, ERROR_CODES } from "./codes";
import { CONTROL_TYPES, decodeControl, encodeControl } from "./control";
import type { ControlMessage } from "./control";

interface Vector {
  in: string;
  ok: boolean;
  out?: string;
  type?: string;
  rid?: number;
  code?: string;
}
interface Vectors {
  codes: string[];
  caps: string[];
  end_reasons: string[];
  control_types: string[];
  control: Vector[];
}

const vectors = JSON.parse(readFileSync(new URL("./vectors.json", import.meta.url), "utf8")) as Vectors;

describe("the program's vectors", () => {
  it("list the same codes, capabilities, end reasons and control types", () => {
    expect([...ERROR_CODES]).toEqual(vectors.codes);
    expect([...CAPS]).toEqual(vectors.caps);
    expect([...END_REASONS]).toEqual(vectors.end_reasons);
    expect([...CONTROL_TYPES]).toEqual(vectors.control_types);
  });

  it.each(vectors.control.map((v) => [v.in.slice(0, 80), v] as const))("read %s as the program does", (_, v) => {
    const got = decodeControl(v.in);
    if (v.ok) {
      expect(got.ok).toBe(true);
      // The program's own writing of the frame is what the page writes for the same message.
      const canonical = JSON.parse(v.out!) as ControlMessage;
      expect(encodeControl(canonical)).toBe(v.out);
    } else {
      expect(got).toEqual({ ok: false, refusal: expect.objectContaining(v.rid === undefined ? { type: v.type, code: v.code } : { type: v.type, rid: v.rid, code: v.code }) });
      if (!got.ok && v.rid === undefined) expect(got.refusal.rid).toBeUndefined();
    }
  });
});
