import { describe, expect, it } from "vitest";

import {
  bindingState,
  canAllow,
  capsOf,
  countdownStart,
  dayOf,
  errorKey,
  groupsOf,
  initialGroups,
  minutesOf,
  switchOnCandidate,
  toggleGroup,
} from "./logic";
import type { Notice, TrustView } from "./logic";

describe("rights groups", () => {
  it("map the chosen groups to capabilities in group order, screen always on", () => {
    expect(capsOf(initialGroups())).toEqual(["screen.view", "input.control"]);
    let g = toggleGroup(initialGroups(), "audio");
    g = toggleGroup(g, "files");
    g = toggleGroup(g, "input");
    g = toggleGroup(g, "clipboard");
    expect(capsOf(g)).toEqual([
      "screen.view",
      "fs.browse",
      "file.download",
      "file.upload",
      "clipboard.read",
      "clipboard.write",
      "audio.listen",
    ]);
    expect(capsOf(toggleGroup(new Set(), "screen"))).toEqual(["screen.view"]);
    expect(groupsOf(["audio.listen", "file.upload", "screen.view"])).toEqual(["screen", "files", "audio"]);
  });
});

describe("allow button", () => {
  it("works only after the countdown, with the code ticked and no commit under way", () => {
    expect(countdownStart(10000)).toBe(10);
    expect(countdownStart(9001)).toBe(10);
    const cases: Array<[number, boolean, boolean, boolean]> = [
      [1, true, false, false],
      [0, false, false, false],
      [0, true, true, false],
      [0, true, false, true],
    ];
    for (const [left, code, committing, want] of cases) {
      expect(canAllow(left, code, committing)).toBe(want);
    }
  });
});

describe("error texts", () => {
  it("turn known codes into their own key and anything else into failed", () => {
    expect(errorKey(new Error("extra_trust.delay"))).toBe("settings.extra.error.delay");
    expect(errorKey(new Error("extra_trust.caller"))).toBe("settings.extra.error.caller");
    expect(errorKey(new Error("extra_trust.failed"))).toBe("settings.extra.error.failed");
    expect(errorKey(new Error("extra_trust.bogus"))).toBe("settings.extra.error.failed");
    expect(errorKey(new Error("network down"))).toBe("settings.extra.error.failed");
    expect(errorKey(undefined)).toBe("settings.extra.error.failed");
  });
});

describe("card", () => {
  const binding = { peer_id: "2", name: "Ann", enabled: true, expires_ms: 1000, rights: ["screen.view"] };
  it("shows expired from the expiry on, else enabled or disabled", () => {
    expect(bindingState(undefined, 0)).toBe("none");
    expect(bindingState(binding, 999)).toBe("active");
    expect(bindingState(binding, 1000)).toBe("expired");
    expect(bindingState({ ...binding, enabled: false }, 999)).toBe("disabled");
  });
  it("opens the dialog for the bound peer's candidate, else the first", () => {
    const v: TrustView = {
      binding,
      connected: false,
      candidates: [
        { sid: "a", peer_id: "1", name: "x" },
        { sid: "b", peer_id: "2", name: "y" },
      ],
      pending: [],
      pending_dropped: 0,
      unreadable: false,
    };
    expect(switchOnCandidate(v)?.sid).toBe("b");
    expect(switchOnCandidate({ ...v, binding: undefined })?.sid).toBe("a");
    expect(switchOnCandidate({ ...v, candidates: [] })).toBeUndefined();
  });
});

describe("notice", () => {
  const n = (start: number, end: number): Notice => ({
    sid: "s",
    peer_id: "p",
    name: "n",
    start_ms: start,
    end_ms: end,
    rights: [],
    files: 0,
  });
  it("lasts at least a minute, rounded", () => {
    expect(minutesOf(n(0, 1000))).toBe(1);
    expect(minutesOf(n(0, 150000))).toBe(3);
    expect(minutesOf(n(0, 140000))).toBe(2);
  });
  it("names today and yesterday, else the date", () => {
    const now = new Date(2026, 5, 10, 9, 0).getTime();
    expect(dayOf(new Date(2026, 5, 10, 0, 1).getTime(), now).kind).toBe("today");
    expect(dayOf(new Date(2026, 5, 9, 23, 59).getTime(), now).kind).toBe("yesterday");
    expect(dayOf(new Date(2026, 5, 8, 12, 0).getTime(), now).kind).toBe("date");
    expect(dayOf(new Date(2026, 6, 1).getTime(), new Date(2026, 6, 2).getTime()).kind).toBe("yesterday");
  });
});
