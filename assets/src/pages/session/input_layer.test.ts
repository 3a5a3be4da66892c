import { describe, expect, it } from "vitest";

import type { SessionState } from "./engine";
import { inputAllowed, touchWanted } from "./input_layer";

const base: SessionState = {
  phase: "active",
  granted: [{ cap: "screen.view" }, { cap: "input.control" }],
  inputSuspended: { suspended: false },
  features: ["input.v1"],
  hostPlatform: "linux",
  stats: { connection: "p2p" },
  inputReady: true,
  chat: [],
  mic: "off",
  recording: "idle",
};

describe("the screen's input switches", () => {
  it.each([
    ["all hold", {}, true, true],
    ["the user's switch is off", {}, false, false],
    ["control is not granted", { granted: [{ cap: "screen.view" }] }, true, false],
    ["the host suspended input", { inputSuspended: { suspended: true, reason: "sensitive_app" } }, true, false],
    ["the input channel is not open", { inputReady: false }, true, false],
    ["the session is not active", { phase: "connecting" as const }, true, false],
  ])("capture when %s", (_, patch, userOn, want) => {
    expect(inputAllowed({ ...base, ...patch }, userOn as boolean)).toBe(want);
  });

  it("use remote touch for Android hosts and where input.touch is agreed", () => {
    expect(touchWanted(base)).toBe(false);
    expect(touchWanted({ ...base, hostPlatform: "android" })).toBe(true);
    expect(touchWanted({ ...base, features: ["input.v1", "input.touch"] })).toBe(true);
  });
});
