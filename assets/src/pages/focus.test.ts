import { describe, expect, it } from "vitest";

import { WINDOW_FOCUS_ATTRIBUTE, pageFocused } from "./focus";

function doc(visibility: string, told: string | null, engineFocus: boolean): Document {
  return {
    visibilityState: visibility,
    hasFocus: () => engineFocus,
    documentElement: { getAttribute: (name: string) => (name === WINDOW_FOCUS_ATTRIBUTE ? told : null) },
  } as unknown as Document;
}

describe("pageFocused", () => {
  // visibility, what the shell told, the engine's own focus state, expected
  const cases: Array<[string, string | null, boolean, boolean]> = [
    // The shell's word wins over the engine's when it has spoken.
    ["visible", "in", false, true],
    ["visible", "out", true, false],
    // Without the shell (another engine), the engine's own state.
    ["visible", null, true, true],
    ["visible", null, false, false],
    // Anything else from the attribute is not a report.
    ["visible", "", true, true],
    ["visible", "yes", false, false],
    // Hidden is never focused, whatever anyone says.
    ["hidden", "in", true, false],
    ["hidden", null, true, false],
  ];
  it.each(cases)("visibility %s, told %s, engine %s → %s", (visibility, told, engine, want) => {
    expect(pageFocused(doc(visibility, told, engine))).toBe(want);
  });
});
