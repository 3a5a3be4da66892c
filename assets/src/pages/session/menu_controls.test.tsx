// The More menu's controls drawn once on the server renderer: each list and slider carries its
// name as visible text in the page's language, not only for screen readers.
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";

import type { SessionEngine, SessionState } from "./engine";
import { setLanguage, textIn } from "./messages";
import { Sound, VideoControls } from "./menu_controls";

const state: SessionState = {
  phase: "active",
  granted: [{ cap: "screen.view" }],
  inputSuspended: { suspended: false },
  features: ["audio.opus"],
  screen: { monitors: [{ name: "Left" }, { name: "Right" }], active: 0, video: { width: 1920, height: 1080 }, available: true },
  stats: { connection: "p2p" },
  inputReady: true,
  chat: [],
  mic: "off",
  recording: "idle",
};

const engine = {} as SessionEngine;

/** Each control (select or range) with the visible text of the label around it, or null. */
function controls(html: string): Array<{ control: string; label: string | null }> {
  const out: Array<{ control: string; label: string | null }> = [];
  const labelled = new Set<number>();
  for (const m of html.matchAll(/<label[^>]*>([\s\S]*?)<\/label>/g)) {
    const inner = m[1]!;
    const c = /<select|<input[^>]*type="range"/.exec(inner);
    if (!c) continue;
    labelled.add(m.index! + m[0].indexOf(inner) + c.index);
    const visible = inner
      .replace(/<select[\s\S]*?<\/select>/g, "")
      .replace(/<[^>]+>/g, "")
      .trim();
    out.push({ control: c[0].startsWith("<select") ? "select" : "range", label: visible });
  }
  for (const m of html.matchAll(/<select|<input[^>]*type="range"/g)) {
    if (!labelled.has(m.index!)) out.push({ control: m[0].startsWith("<select") ? "select" : "range", label: null });
  }
  return out;
}

afterEach(() => {
  setLanguage("en", "");
});

describe("the More menu's controls", () => {
  it.each(["en", "de", "ja"] as const)("name the monitor, quality and volume in visible text (%s)", (lang) => {
    setLanguage(lang, "");
    const html = renderToStaticMarkup(
      <>
        <VideoControls engine={engine} state={state} defaults={{ quality: "balanced", scale: "fit" }} />
        <Sound engine={engine} state={state} />
      </>,
    );
    expect(controls(html)).toEqual([
      { control: "select", label: textIn(lang, "session.monitor") },
      { control: "select", label: textIn(lang, "session.quality") },
      { control: "range", label: textIn(lang, "session.sound.volume") },
    ]);
  });
});
