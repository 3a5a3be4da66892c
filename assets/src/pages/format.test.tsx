import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";

import { formatClock, formatDay, formatDayClock, formatSize, isoTime, isolateLtr } from "./format";
import { withLtr } from "./ltr";

describe("formatSize", () => {
  // The host's panel and prompt and the viewer's file panel all write sizes through it.
  it.each([
    [0, "en", "0 B"],
    [1023, "en", "1,023 B"],
    [1024, "en", "1.0 KiB"],
    [1536, "en", "1.5 KiB"],
    [200 * 1024 ** 2, "en", "200.0 MiB"],
    [200 * 1024 ** 2, "de", "200,0 MiB"],
    [200 * 1024 ** 2, "he", "200.0 MiB"],
    [1023.96 * 1024, "en", "1.0 MiB"],
    [3 * 1024 ** 3, "de", "3,0 GiB"],
    [2 * 1024 ** 6, "en", "2,048.0 PiB"],
    [-5, "en", "0 B"],
    [Number.NaN, "en", "0 B"],
    [1536, "not a tag!", formatSize(1536)],
  ])("%d bytes in %s is %s", (bytes, locale, text) => {
    expect(formatSize(bytes, locale)).toBe(text);
  });
});

describe("dates and times", () => {
  const at = new Date(2024, 11, 3, 14, 5).getTime();
  it.each([
    ["en", "02:05 PM", "12/3/2024"],
    ["de", "14:05", "3.12.2024"],
    ["he", "14:05", "3.12.2024"],
  ])("in %s", (locale, clock, day) => {
    expect(formatClock(at, locale)).toBe(clock);
    expect(formatDay(at, locale)).toBe(day);
    expect(formatDayClock(at, locale)).toContain(clock);
    expect(formatDayClock(at, locale)).toContain(day);
  });

  it("writes nothing for an invalid time", () => {
    expect(formatClock(Number.NaN, "en")).toBe("");
    expect(formatDay(Number.NaN, "en")).toBe("");
    expect(isoTime(Number.NaN)).toBeUndefined();
    // Beyond the dates a Date holds: toISOString would throw and take the page down.
    expect(isoTime(1e20)).toBeUndefined();
    expect(isoTime(0)).toBe("1970-01-01T00:00:00.000Z");
  });
});

describe("left-to-right values", () => {
  it.each([
    ["a value in its text", (l: (v: string) => string) => `Code ${l("548 741")} now`, 'Code <bdi dir="ltr">548 741</bdi> now'],
    ["values at both ends", (l: (v: string) => string) => `${l("3 fps")} · ${l("1 ms")}`, '<bdi dir="ltr">3 fps</bdi> · <bdi dir="ltr">1 ms</bdi>'],
    ["no value", () => "Plain", "Plain"],
    ["a value the text leaves out", () => "Lost", "Lost"],
    ["markup in a value", (l: (v: string) => string) => l("<b>1</b>"), '<bdi dir="ltr">&lt;b&gt;1&lt;/b&gt;</bdi>'],
  ])("%s", (_, compose, html) => {
    expect(renderToStaticMarkup(<>{withLtr(compose)}</>)).toBe(html);
  });

  it("isolates plain text", () => {
    expect(isolateLtr("123 456 789")).toBe("\u2066123 456 789\u2069");
  });
});
