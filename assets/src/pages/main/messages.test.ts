import { readFileSync, readdirSync } from "node:fs";
import { describe, expect, it } from "vitest";

import { AUDIT_EVENTS, LANGUAGES, NOTICE_CODES, STATUS_CODES, TRAY_KEYS, trayLabels } from "./logic";
import { TABLES, textsOf } from "./messages";

const en = TABLES.en;

// Every literal key the page's code looks up, and the families it builds at run time.
function usedKeys(): string[] {
  const dir = new URL("./", import.meta.url);
  const files = [
    ...readdirSync(dir).filter((f) => /\.(ts|tsx)$/.test(f) && !f.endsWith(".test.ts")),
    ...readdirSync(new URL("./extratrust/", dir))
      .filter((f) => f.endsWith(".tsx"))
      .map((f) => "extratrust/" + f),
  ];
  const keys = new Set<string>();
  for (const f of files) {
    const src = readFileSync(new URL(f, dir), "utf8");
    for (const m of src.matchAll(/\bt\("([a-zA-Z0-9_.]+)"/g)) if (!m[1]!.endsWith(".")) keys.add(m[1]!);
    for (const m of src.matchAll(/"((?:settings|connect|status|support|nav|devices)\.[a-zA-Z0-9_.]+)"/g))
      if (!m[1]!.endsWith(".")) keys.add(m[1]!);
  }
  const families: Array<[string, readonly string[]]> = [
    ["language.", LANGUAGES],
    ["tray.", TRAY_KEYS],
    ["status.", [...STATUS_CODES, "unknown"]],
    ["audit.event.", [...AUDIT_EVENTS, "unknown"]],
    ["notice.", [...NOTICE_CODES, "other"]],
    ["update.status.", ["idle", "disabled", "checking", "up_to_date", "available", "downloading", "ready", "applying", "error"]],
    ["update.error.", ["network", "signature", "invalid", "busy", "cancelled", "failed"]],
    ["history.mode.", ["control", "view", "files"]],
    ["history.direction.", ["incoming", "outgoing"]],
    ["settings.theme.", ["system", "light", "dark"]],
    ["settings.proxy.", ["system", "none", "custom"]],
    ["settings.error.", ["locked", "invalid", "failed", "network"]],
    ["account.error.", ["remote_control", "user_check", "not_confirmed", "internal"]],
    ["support.keep.note.", ["until", "kept", "temporary"]],
    ["settings.extra.error.", ["failed", "delay", "caller", "sas", "token"]],
    ["stepup.", ["approved", "denied", "expired"]],
  ];
  for (const [prefix, names] of families) for (const n of names) keys.add(prefix + n);
  return [...keys].sort();
}

describe("message tables", () => {
  it("have every key the page uses in English", () => {
    const events = new Set<string>(AUDIT_EVENTS);
    const missing = usedKeys().filter((k) => !(k in en) && !events.has(k));
    expect(missing).toEqual([]);
  });

  it("give the tray its own texts in each of the ten languages", () => {
    for (const lang of LANGUAGES) {
      const labels = trayLabels(textsOf(lang));
      expect(Object.keys(labels)).toHaveLength(8);
      for (const k of TRAY_KEYS) expect(TABLES[lang]["tray." + k], `${lang} ${k}`).toBeTruthy();
    }
    expect(trayLabels(textsOf("en"))).toMatchObject({ show: "Open Kestrova", "status.offline": "No connection", stop_ai: "Stop AI" });
  });

  it("fall back to English, then to the key, and keep the English placeholders", () => {
    // Every table is complete, so take a text out of one to see the lookup reach English.
    const ja = TABLES.ja;
    const typo = ja["connect.typo"]!;
    delete ja["connect.typo"];
    try {
      expect(textsOf("ja")("connect.typo")).toBe(en["connect.typo"]);
    } finally {
      ja["connect.typo"] = typo;
    }
    expect(textsOf("de")("no.such.key")).toBe("no.such.key");
    expect(textsOf("de")("connect.windowTitle", { name: "123-456-789" })).toBe("Sitzung mit 123-456-789");
    const vars = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const lang of LANGUAGES) {
      for (const [k, v] of Object.entries(TABLES[lang])) {
        expect(k in en, `${lang} ${k}`).toBe(true);
        expect(vars(v), `${lang} ${k}`).toEqual(vars(en[k]!));
      }
    }
  });
});

describe("translations", () => {
  const others = LANGUAGES.filter((l) => l !== "en");
  const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]!).sort();

  it("hold exactly the English keys in every language", () => {
    for (const lang of others) {
      const table = TABLES[lang];
      expect(Object.keys(en).filter((k) => !(k in table)), `${lang} missing`).toEqual([]);
      expect(Object.keys(table).filter((k) => !(k in en)), `${lang} stray`).toEqual([]);
    }
  });

  it("carry each English placeholder as often as English does, and no other braces", () => {
    const bad: string[] = [];
    for (const lang of LANGUAGES) {
      for (const [k, v] of Object.entries(TABLES[lang])) {
        const same = JSON.stringify(placeholders(v)) === JSON.stringify(placeholders(en[k] ?? ""));
        // A brace left over once the placeholders are gone is a misspelt one: it would show as is.
        const stray = /[{}]/.test(v.replace(/\{\w+\}/g, ""));
        if (!same || stray) bad.push(`${lang} ${k}: ${v}`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("have no empty or padded text, and keep the product name untranslated", () => {
    const bad: string[] = [];
    for (const lang of LANGUAGES) {
      for (const [k, v] of Object.entries(TABLES[lang])) {
        if (v.trim() === "" || v !== v.trim()) bad.push(`${lang} ${k}: blank or padded`);
        if (en[k]?.includes("Kestrova") && !v.includes("Kestrova")) bad.push(`${lang} ${k}: ${v}`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("name every language in its own words in every table, so a reader can always find theirs", () => {
    for (const lang of others)
      for (const l of LANGUAGES) expect(TABLES[lang]["language." + l], `${lang} ${l}`).toBe(en["language." + l]);
  });

  it("copy no English text in place of a translation", () => {
    // Short Latin-script labels ("Online", "Video", "Chat") may rightly match English; sentences
    // may not, and nothing may in a table written in another script.
    const ownScript = new Set(["bg", "he", "ja", "ru", "uk", "zh"]);
    const copied: string[] = [];
    for (const lang of others) {
      for (const [k, v] of Object.entries(TABLES[lang])) {
        if (k === "app.name" || k.startsWith("language.") || v !== en[k]) continue;
        if (ownScript.has(lang) || v.split(/\s+/).length >= 3) copied.push(`${lang} ${k}: ${v}`);
      }
    }
    expect(copied).toEqual([]);
  });
});
