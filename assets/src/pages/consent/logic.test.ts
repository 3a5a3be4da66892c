import { describe, expect, it } from "vitest";

import {
  MALFORMED,
  OneAnswer,
  acceptDecision,
  allowActs,
  browseText,
  armProgress,
  armSecondsLeft,
  armed,
  capabilityList,
  countdownBar,
  formatSize,
  groupPeerId,
  immediateDecision,
  initialSelection,
  keyAction,
  parsePrompt,
  permissionDecisions,
  presetOf,
  presetSelection,
  presets,
  promptIdFrom,
  promptLanguage,
  secondsLeft,
  sessionScope,
  toggle,
} from "./logic";
import type { BrowseText, Decision, PromptView, ScopeView } from "./logic";
import { LANGUAGES } from "../main/logic";
import { MESSAGES } from "./messages";

function session(over: Partial<PromptView> = {}): PromptView {
  return {
    prompt_id: "p1",
    kind: "session",
    deadline_ms: 60_000,
    decisions: ["deny", "allow_session", "deny_block"],
    offered: ["screen.view", "input.control", "clipboard.read", "file.upload"],
    initial: ["clipboard.read", "audio.speak"],
    sensitive: false,
    peer: { peer_id: "123456789" },
    ...over,
  };
}

describe("parsePrompt", () => {
  it("accepts the page's shape and refuses anything else", () => {
    expect(parsePrompt(session()).prompt_id).toBe("p1");
    const bad: unknown[] = [
      null,
      [],
      { ...session(), prompt_id: 1 },
      { ...session(), kind: null },
      { ...session(), deadline_ms: "5" },
      { ...session(), decisions: ["deny", 3] },
      { ...session(), decisions: "deny" },
      { ...session(), sensitive: "no" },
      { ...session(), peer: null },
      { ...session(), peer: { peer_id: 5 } },
    ];
    for (const b of bad) expect(() => parsePrompt(b)).toThrow(MALFORMED);
  });
  it("reads the prompt ID from the query", () => {
    expect(promptIdFrom("?prompt=ab%20c")).toBe("ab c");
    expect(promptIdFrom("")).toBe("");
  });
});

describe("arming", () => {
  it("arms after 1,500 ms of focus in 50 ms steps and restarts after a blur", () => {
    expect(armed(0, 1449)).toBe(false);
    expect(armed(0, 1450)).toBe(false);
    expect(armed(0, 1500)).toBe(true);
    expect(armProgress(0, 1499)).toBe(1450);
    expect(armProgress(0, 99_999)).toBe(1500);
    expect(armProgress(null, 99_999)).toBe(0);
    // Focused at 0, blurred at 1,000, focused again at 1,200: counting starts again there.
    expect(armed(1200, 2650)).toBe(false);
    expect(armed(1200, 2700)).toBe(true);
  });
  it("tells the time still to run in tenths of a second, rounded up", () => {
    const cases: Array<[number, number]> = [
      [0, 1.5],
      [50, 1.5],
      [100, 1.4],
      [1450, 0.1],
      [1500, 0],
    ];
    for (const [progress, want] of cases) expect(armSecondsLeft(progress), String(progress)).toBe(want);
  });
  it("acts on a press that began on the button, or on a key after Tab only", () => {
    const cases: Array<[boolean, boolean, boolean, boolean, boolean]> = [
      // armed, keyboard, pressBeganHere, focusedByTab, acts
      [false, false, true, false, false],
      [true, false, true, false, true],
      [true, false, false, false, false],
      [true, true, false, false, false], // Enter on a button focused by a click
      [true, true, true, false, false],
      [true, true, false, true, true], // Enter after Tab
      [false, true, false, true, false],
    ];
    for (const [isArmed, keyboard, pressBeganHere, focusedByTab, acts] of cases)
      expect(allowActs(isArmed, { keyboard, pressBeganHere, focusedByTab })).toBe(acts);
  });
});

describe("keys and answers", () => {
  it("Escape always denies; Enter denies unless another button has the focus", () => {
    expect(keyAction("Escape", "other-button")).toBe("deny");
    expect(keyAction("Enter", "deny-button")).toBe("deny");
    expect(keyAction("Enter", "other")).toBe("deny");
    expect(keyAction("Enter", "other-button")).toBe("self");
    expect(keyAction("a", "other")).toBe("none");
  });
  it("sends one answer only", () => {
    const sent: Array<[Decision, unknown]> = [];
    const one = new OneAnswer((d, s) => sent.push([d, s]));
    expect(one.answer("allow_session", { caps: ["screen.view"] })).toBe(true);
    expect(one.answer("deny")).toBe(false);
    expect(sent).toEqual([["allow_session", { caps: ["screen.view"] }]]);
    expect(one.answered).toBe(true);
  });
  it("denies a kind it does not know at once", () => {
    expect(immediateDecision(session({ kind: "unknown" }))).toBe("deny");
    expect(immediateDecision(session({ kind: "wat" }))).toBe("deny");
    expect(immediateDecision(session())).toBeNull();
    expect(immediateDecision(session({ kind: "permission" }))).toBeNull();
  });
});

describe("session prompt", () => {
  it("lists screen.view first when missing and preselects the offered initial ones", () => {
    const p = session({ offered: ["clipboard.read"], initial: ["clipboard.read", "input.control"] });
    expect(capabilityList(p)).toEqual(["screen.view", "clipboard.read"]);
    expect([...initialSelection(p)]).toEqual(["screen.view", "clipboard.read"]);
    expect(toggle(initialSelection(p), "screen.view").has("screen.view")).toBe(true);
    expect(toggle(initialSelection(p), "clipboard.read").has("clipboard.read")).toBe(false);
  });
  it("offers presets restricted to what is offered and names other selections custom", () => {
    const p = session();
    expect(presets(p)).toEqual(["view", "help", "allExceptFiles"]);
    expect(presets(session({ offered: ["screen.view", "clipboard.read"] }))).toEqual(["view"]);
    expect([...presetSelection("allExceptFiles", p)]).toEqual(["screen.view", "input.control", "clipboard.read"]);
    expect(presetOf(new Set(["screen.view"]), p)).toBe("view");
    expect(presetOf(new Set(["screen.view", "input.control"]), p)).toBe("help");
    expect(presetOf(new Set(["screen.view", "input.control", "clipboard.read"]), p)).toBe("allExceptFiles");
    expect(presetOf(new Set(["screen.view", "clipboard.read"]), p)).toBe("custom");
  });
  it("accepts with the checked offered capabilities in offered order", () => {
    const p = session({ offered: ["input.control", "clipboard.read"] });
    expect(acceptDecision(p)).toBe("allow_session");
    expect(acceptDecision(session({ decisions: ["deny", "allow_once"] }))).toBe("allow_once");
    expect(acceptDecision(session({ decisions: ["deny"] }))).toBeNull();
    // screen.view is not offered here, so it is not sent.
    expect(sessionScope(p, new Set(["clipboard.read", "screen.view", "input.control"]))).toEqual({
      caps: ["input.control", "clipboard.read"],
    });
  });
  it("counts down in whole seconds rounded up, urgent at 10 s or less", () => {
    expect(secondsLeft(60_000, 0)).toBe(60);
    expect(secondsLeft(60_000, 1)).toBe(60);
    expect(secondsLeft(60_000, 50_001)).toBe(10);
    expect(secondsLeft(60_000, 59_999)).toBe(1);
    expect(secondsLeft(60_000, 70_000)).toBe(0);
    expect(secondsLeft(0, 5)).toBeNull();
    expect(countdownBar(30)).toEqual({ fraction: 0.5, urgent: false });
    expect(countdownBar(10)).toEqual({ fraction: 10 / 60, urgent: true });
    expect(countdownBar(90).fraction).toBe(1);
  });
});

describe("permission prompt and texts", () => {
  it("shows deny and the allowing answers the decisions hold", () => {
    const p = session({ kind: "permission", decisions: ["deny", "allow_session"] });
    expect(permissionDecisions(p)).toEqual(["deny", "allow_session"]);
    expect(permissionDecisions({ ...p, decisions: ["allow_session", "allow_once", "deny"] })).toEqual([
      "deny",
      "allow_once",
      "allow_session",
    ]);
  });
  it("formats sizes and peer IDs", () => {
    // The viewer's units, in the prompt's language.
    expect(formatSize(0, "en")).toBe("0 B");
    expect(formatSize(1023, "en")).toBe("1,023 B");
    expect(formatSize(1536, "en")).toBe("1.5 KiB");
    expect(formatSize(5 * 1024 ** 3, "de")).toBe("5,0 GiB");
    expect(formatSize(3 * 1024 ** 5, "en")).toBe("3.0 PiB");
    expect(groupPeerId("123456789")).toBe("123 456 789");
    expect(groupPeerId("1234")).toBe("123 4");
  });
});

describe("browse prompt", () => {
  const en = MESSAGES.en;
  const all = ["deny", "allow_once", "allow_session"];
  const browse = (scope: ScopeView | undefined, decisions = all): PromptView =>
    session({ kind: "permission", cap: "fs.browse", scope, decisions, offered: undefined, initial: undefined });
  const home: ScopeView = { roots: false, path: "/home/bob", recursive: true };

  it("names what it would open and what each allowing answer covers", () => {
    const once = { decision: "allow_once" as const, label: en.allowOnce, covers: en.browseOnce };
    const cases: Array<[string, PromptView, BrowseText]> = [
      [
        "the drives",
        browse({ roots: true, recursive: false }),
        { what: en.browseDrives, answers: [once, { decision: "allow_session" as const, label: en.allowSession, covers: en.browseSessionDrives }] },
      ],
      [
        "a scope without a folder is the drives",
        browse(undefined, ["deny", "allow_once"]),
        { what: en.browseDrives, answers: [once] },
      ],
      [
        "a folder and those below it",
        browse(home),
        {
          what: en.browseBelow,
          path: "/home/bob",
          answers: [once, { decision: "allow_session" as const, label: en.allowSession, covers: en.browseSessionBelow }],
        },
      ],
      [
        "a folder alone",
        browse({ roots: false, path: "/srv/data", recursive: false }),
        {
          what: en.browseOnly,
          path: "/srv/data",
          answers: [once, { decision: "allow_session" as const, label: en.allowSession, covers: en.browseSessionOnly }],
        },
      ],
      [
        "a sensitive folder: once only",
        browse({ roots: false, path: "/home/bob/.ssh", recursive: true }, ["deny", "allow_once"]),
        { what: en.browseBelow, path: "/home/bob/.ssh", answers: [once] },
      ],
    ];
    for (const [name, p, want] of cases) expect(browseText(p, en), name).toEqual(want);
    expect(browseText(session({ kind: "permission", cap: "file.download", scope: home }), en)).toBeNull();
  });

  it.each(LANGUAGES)("%s tells the drives, a folder with those below it and a folder alone apart", (lang) => {
    const m = MESSAGES[lang];
    expect(new Set([m.browseDrives, m.browseBelow, m.browseOnly]).size).toBe(3);
    expect(new Set([m.browseOnce, m.browseSessionDrives, m.browseSessionBelow, m.browseSessionOnly]).size).toBe(4);
  });
});

describe("language", () => {
  it("takes the settings' language, else the system's, else English", () => {
    const settings = (language: unknown) => ({ general: { language } });
    const cases: Array<[unknown, unknown, string]> = [
      [settings("de"), "ja", "de"],
      [settings("he-IL"), "", "he"],
      // "system" or an empty choice in the settings: the system's language.
      [settings(""), "uk_UA", "uk"],
      [settings("system"), "zh-CN", "zh"],
      // Malformed or missing answers count as none.
      [null, "tr", "tr"],
      [{ general: "de" }, "es", "es"],
      [settings(7), null, "en"],
      [settings("xx"), "yy", "en"],
    ];
    for (const [s, system, want] of cases) expect(promptLanguage(s, system), JSON.stringify([s, system])).toBe(want);
  });
});
