import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

import { FormatID, ValidID, canConnect, groupDigits, idDigits, idTypo } from "./id";

interface Vector {
  in: string;
  valid: boolean;
  formatted: string;
}

const vectors = JSON.parse(
  readFileSync(new URL("../../kep/id_vectors.json", import.meta.url), "utf8"),
) as { ids: Vector[] };

describe("the program's ID vectors", () => {
  it("get the same check and display form", () => {
    expect(vectors.ids.length).toBeGreaterThan(100);
    expect(vectors.ids.some((v) => v.valid)).toBe(true);
    for (const v of vectors.ids) {
      expect([v.in, ValidID(v.in)]).toEqual([v.in, v.valid]);
      expect(FormatID(v.in)).toBe(v.formatted);
    }
  });
});

describe("partner-ID field", () => {
  it("reads full-width digits, drops the rest, keeps nine and groups them", () => {
    const digits = idDigits("123-456-78" + "\uff19");
    expect(digits).toBe("123456789");
    expect(groupDigits(digits)).toBe("123-456-789");
    expect(idDigits("１２３ ４５６ ７８９ 0")).toBe("123456789");
    expect(idDigits("a1b2")).toBe("12");
    expect(groupDigits("1234")).toBe("123-4");
    expect(groupDigits("")).toBe("");
  });

  it("keeps connect disabled for a wrong check digit, and while busy", () => {
    const valid = vectors.ids.find((v) => v.valid && v.in.length === 9)!.in;
    const last = Number(valid[8]);
    const wrong = valid.slice(0, 8) + String((last + 1) % 10);
    expect(canConnect(valid, false)).toBe(true);
    expect(canConnect(valid, true)).toBe(false);
    expect(canConnect(wrong, false)).toBe(false);
    expect(idTypo(wrong)).toBe(true);
    expect(idTypo(valid)).toBe(false);
    expect(idTypo(valid.slice(0, 8))).toBe(false);
  });
});
