import { readFileSync, readdirSync } from "node:fs";
import { describe, expect, it } from "vitest";

import { ENDED_KEYS, endMessage } from "./logic";
import type { PageEnd } from "./logic";
import { LANGUAGES, TABLES, direction, fileErrorKey, language, setLanguage, text, textIn } from "./messages";

const en = TABLES.en;

// Every literal key the page's code looks up, and the families it builds at run time.
function usedKeys(): string[] {
  const dir = new URL("./", import.meta.url);
  const keys = new Set<string>();
  for (const f of readdirSync(dir).filter((n) => /\.(ts|tsx)$/.test(n) && !n.includes(".test."))) {
    const src = readFileSync(new URL(f, dir), "utf8");
    for (const m of src.matchAll(/\b(?:text|t|filesText|inputText)\("([a-zA-Z0-9_.]+)"/g)) if (!m[1]!.endsWith(".")) keys.add(m[1]!);
  }
  const families: Array<[string, readonly string[]]> = [
    ["session.notice.", ["rejects", "failures"]],
    ["session.quality.", ["speed", "balanced", "quality"]],
    ["files.status.", ["waiting", "transferring", "verifying", "done", "failed", "cancelled", "denied"]],
    ["clipboard.notice.", ["sent", "empty", "received"]],
  ];
  for (const [prefix, names] of families) for (const n of names) keys.add(prefix + n);
  for (const k of ENDED_KEYS) keys.add(k);
  // Every end the screen can show.
  const ends: PageEnd[] = [
    ...["busy", "denied", "paused", "blocked", "timeout", "view_only", "key_changed", "cert_invalid", "cert_revoked", "rate_limited", "unsupported_version"].map((reason): PageEnd => ({ kind: "rejected", reason })),
    ...["h264_unsupported", "no_relay", "connection_failed", "connection_lost", "hello_timeout", "hello_mismatch", "control_lost", "protocol"].map((failure): PageEnd => ({ kind: "failure", failure })),
    ...["offline", "not_a_host", "busy", "timeout", "blocked", "key_changed", "rate_limited", "bad_request", "internal", "whatever"].map((code): PageEnd => ({ kind: "error", code })),
    { kind: "error", code: "rate_limited", newDevice: true },
    { kind: "error", code: "rate_limited", retryAfter: 90 },
  ];
  for (const e of ends) keys.add(endMessage(e).key);
  for (const code of ["permission_denied", "not_found", "os_error", "timeout", "too_large", "hash_mismatch", "disk_full", "changed", "quota", "busy", "queue_full", "rate_limited", "ke.control is not open", "user"]) keys.add(fileErrorKey(code));
  return [...keys].sort();
}

describe("session page texts", () => {
  it("have every key the page uses in English", () => {
    expect(usedKeys().filter((k) => !(k in en))).toEqual([]);
  });

  it("have every English key in each of the ten languages, with the same placeholders and no empty text", () => {
    const vars = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    expect(Object.keys(TABLES).sort()).toEqual([...LANGUAGES].sort());
    for (const lang of LANGUAGES) {
      const table = TABLES[lang];
      expect(Object.keys(table).sort(), lang).toEqual(Object.keys(en).sort());
      for (const [k, v] of Object.entries(table)) {
        expect(v.trim(), `${lang} ${k}`).not.toBe("");
        expect(vars(v), `${lang} ${k}`).toEqual(vars(en[k]!));
      }
    }
  });

  it("are written in each language, not left in English", () => {
    // Texts that read the same in a language (names of keys, "Chat" in German) are few.
    for (const lang of LANGUAGES.filter((l) => l !== "en")) {
      const same = Object.entries(TABLES[lang]).filter(([k, v]) => v === en[k]).map(([k]) => k);
      expect(same.length, `${lang}: ${same.join(", ")}`).toBeLessThanOrEqual(4);
    }
  });

  it.each([
    ["de", "fr", "de", "ltr", "Sitzung beenden"],
    ["", "he-IL", "he", "rtl", "סיום ההפעלה"],
    ["xx", "ja_JP", "ja", "ltr", "セッションを終了"],
    ["", "", "en", "ltr", "End session"],
  ])("settings %j and system %j show %s (%s)", (settings, system, lang, dir, end) => {
    expect(setLanguage(settings, system)).toBe(lang);
    expect(language()).toBe(lang);
    expect(direction(lang)).toBe(dir);
    expect(text("session.end")).toBe(end);
    setLanguage("en", "");
  });

  it("fill placeholders, then fall back to English and to the key", () => {
    expect(textIn("de", "desktop.session.title", { name: "Ada" })).toBe("Sitzung mit Ada");
    expect(textIn("ru", "session.reject.rate_limited", { minutes: 5 })).toContain("5");
    const ja = TABLES.ja;
    const saved = ja["session.more"]!;
    delete ja["session.more"];
    try {
      expect(textIn("ja", "session.more")).toBe("More");
    } finally {
      ja["session.more"] = saved;
    }
    expect(textIn("de", "no.such.key")).toBe("no.such.key");
  });
});
