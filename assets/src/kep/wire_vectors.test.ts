// The page's input writer, key table and clipboard splitter and assembler against the vectors
// the program's own code wrote (input_vectors.json, keys.json, clipboard_vectors.json, checked
// by the program's tests), so that neither side changes alone.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

import { ClipboardAssembler, marshalClipboard, parseClipboard, splitClipboardText } from "./clipboard";
import { INPUT_MAX_MESSAGE, INPUT_MAX_TEXT, decodeInput, encodeInput } from "./input";
import type { InputEvent } from "./input";
import { KEY_ROWS, USAGE, usageByCode } from "./keys";

const load = <T>(name: string) => JSON.parse(readFileSync(new URL(name, import.meta.url), "utf8")) as T;

interface InputVectors {
  max_message: number;
  max_text: number;
  messages: Array<{ hex: string; ok: boolean; events?: InputEvent[]; refusal?: string }>;
}
interface ClipboardVectors {
  max_text: number;
  part_budget: number;
  split: Array<{ seq: number; text: Array<[string, number]>; ok: boolean; part_bytes?: number[]; messages?: string[] }>;
  assemble: Array<Array<{ in: string; result: "refused" | "dropped" | "more" | "text"; text?: string }>>;
}

const hex = (b: Uint8Array) => Array.from(b, (c) => c.toString(16).padStart(2, "0")).join("");
const unhex = (s: string) => Uint8Array.from(s.match(/../g) ?? [], (h) => parseInt(h, 16));

describe("the program's input vectors", () => {
  const v = load<InputVectors>("./input_vectors.json");
  it("share the limits", () => {
    expect([INPUT_MAX_MESSAGE, INPUT_MAX_TEXT]).toEqual([v.max_message, v.max_text]);
  });
  it.each(v.messages.filter((m) => m.ok).map((m) => [m.hex.slice(0, 40), m] as const))("write %s as the program reads it", (_, m) => {
    expect(hex(encodeInput(m.events!))).toBe(m.hex);
    expect(decodeInput(unhex(m.hex))).toEqual({ ok: true, events: m.events });
  });
  it.each(v.messages.filter((m) => !m.ok).map((m) => [m.hex.slice(0, 40), m] as const))("refuse %s as the program does", (_, m) => {
    expect(decodeInput(unhex(m.hex))).toEqual({ ok: false, refusal: m.refusal });
  });
});

describe("the key table", () => {
  it("maps the page's key codes to the program's usages", () => {
    expect(KEY_ROWS.length).toBe(load<unknown[]>("./keys.json").length);
    expect(usageByCode("KeyA")).toBe(4);
    expect(usageByCode("MetaLeft")).toBe(USAGE.LeftGUI);
    expect(usageByCode("ControlLeft")).toBe(USAGE.LeftCtrl);
    expect(usageByCode("AltLeft")).toBe(USAGE.LeftAlt);
    expect(usageByCode("Delete")).toBe(USAGE.Delete);
    expect(usageByCode("Tab")).toBe(USAGE.Tab);
    expect(usageByCode("Backspace")).toBe(USAGE.Backspace);
    expect(usageByCode("")).toBeUndefined();
    expect(usageByCode("Fn")).toBeUndefined();
  });
});

describe("the program's clipboard vectors", () => {
  const v = load<ClipboardVectors>("./clipboard_vectors.json");
  const build = (pieces: Array<[string, number]>) => pieces.map(([s, n]) => s.repeat(n)).join("");
  const bytes = (s: string) => new TextEncoder().encode(s).length;

  it.each(v.split.map((c, i) => [i, c] as const))("split case %d as the program does", (_, c) => {
    const parts = splitClipboardText(c.seq, build(c.text));
    if (!c.ok) {
      expect(parts).toBeNull();
      return;
    }
    expect(parts?.map((p) => bytes(p.text))).toEqual(c.part_bytes);
    expect(parts?.map((p) => p.parts)).toEqual(c.part_bytes!.map(() => c.part_bytes!.length));
    if (c.messages) expect(parts?.map(marshalClipboard)).toEqual(c.messages);
  });

  it.each(v.assemble.map((steps, i) => [i, steps] as const))("assemble case %d as the program does", (_, steps) => {
    const a = new ClipboardAssembler();
    for (const s of steps) {
      const p = parseClipboard(s.in);
      if (s.result === "refused") {
        expect(p, s.in).toBeNull();
        continue;
      }
      expect(p, s.in).not.toBeNull();
      const got = a.add(p!);
      if (s.result === "dropped") expect(got, s.in).toEqual({ ok: false });
      else expect(got, s.in).toEqual({ ok: true, text: s.result === "text" ? s.text : null });
    }
  });
});
