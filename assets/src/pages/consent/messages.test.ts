import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

import { LANGUAGES } from "../main/logic";
import { MESSAGES } from "./messages";

const en = MESSAGES.en;

// Every member path of a table ("presets.view", "caps.screen.view") with its value.
function members(t: object, prefix = ""): Array<[string, unknown]> {
  return Object.entries(t).flatMap(([k, v]): Array<[string, unknown]> =>
    typeof v === "object" && v !== null ? members(v as object, prefix + k + ".") : [[prefix + k, v]],
  );
}

// Arguments to call each text function with, and what each call's text must then hold.
const CALLS: Record<string, [unknown[], string[]]> = {
  statusKnown: [[17, "4/5/2026"], ["17", "4/5/2026"]],
  secondsLeft: [[42], ["42"]],
  armingIn: [["1.3"], ["1.3"]],
  permTitle: [["«capability»"], ["«capability»"]],
};

describe("consent message tables", () => {
  it("exist for each of the ten languages", () => {
    expect(Object.keys(MESSAGES).sort()).toEqual([...LANGUAGES].sort());
  });

  it.each(LANGUAGES.filter((l) => l !== "en"))("%s has exactly the English members, each a real text", (lang) => {
    const table = MESSAGES[lang];
    const want = members(en).map(([k, v]) => [k, typeof v]);
    expect(members(table).map(([k, v]) => [k, typeof v])).toEqual(want);
    for (const [k, v] of members(table)) {
      if (typeof v === "string") expect(v.trim(), `${lang} ${k}`).not.toBe("");
    }
    // Translated, not copied: the texts a user reads first differ from the English ones.
    for (const k of ["sessionTitle", "deny", "accept", "armingFocus", "scamShort", "capabilities"] as const)
      expect(table[k], `${lang} ${k}`).not.toBe(en[k]);
    for (const c of Object.keys(en.caps)) expect(table.caps[c], `${lang} ${c}`).not.toBe(en.caps[c]);
  });

  it.each(LANGUAGES)("%s puts every argument of its text functions into the text", (lang) => {
    const table = MESSAGES[lang] as unknown as Record<string, (...a: unknown[]) => string>;
    for (const [name, [args, holds]] of Object.entries(CALLS)) {
      expect(typeof table[name], `${lang} ${name}`).toBe("function");
      const text = table[name]!(...args);
      for (const h of holds) expect(text, `${lang} ${name}`).toContain(h);
    }
    const functions = members(en).filter(([, v]) => typeof v === "function").map(([k]) => k);
    expect(functions.sort()).toEqual(Object.keys(CALLS).sort());
  });

  it("has a text for every capability the page names", () => {
    const src = readFileSync(new URL("./logic.ts", import.meta.url), "utf8");
    const named = new Set([...src.matchAll(/"((?:screen|input|clipboard|audio)\.[a-z]+)"/g)].map((m) => m[1]!));
    for (const c of named) expect(en.caps, c).toHaveProperty([c]);
  });
});
