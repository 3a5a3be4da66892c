import { describe, expect, it } from "vitest";

import { armProgress, bridgeError, confirmActs, countdown, cursorPlacement, endLayout, endMessage, parseEnded, parseIce, readDefaults, snapshotName, stepVolume, touchContact, validID } from "./logic";
import type { EndLayout, PageEnd } from "./logic";

describe("device IDs", () => {
  it.each([
    ["123456789", false],
    ["000000000", false],
    ["12345678", false],
    ["1234567890", false],
    ["12345678x", false],
  ])("%s valid: %s", (id, ok) => {
    expect(validID(id)).toBe(ok);
  });

  it("catches every single wrong digit of a valid ID", () => {
    let id = "";
    for (let d = 0; d <= 9 && !id; d++) if (validID(`12345678${d}`)) id = `12345678${d}`;
    expect(id).not.toBe("");
    for (let i = 1; i < 9; i++) {
      for (let d = 0; d <= 9; d++) {
        const changed = id.slice(0, i) + d + id.slice(i + 1);
        if (changed !== id) expect(validID(changed)).toBe(false);
      }
    }
  });
});

describe("end screen", () => {
  const cases: Array<[PageEnd, string, EndLayout, number?]> = [
    [{ kind: "ended", reason: "revoked", byHost: true }, "session.ended.reason.revoked", { card: true }],
    [{ kind: "ended", reason: "weird", byHost: true }, "session.ended.partner.error", { card: true }],
    [{ kind: "ended", reason: "weird", byHost: false }, "session.ended.reason.error", { card: true }],
    [{ kind: "ended", reason: "user", byHost: true }, "session.ended.partner.user", { card: true }],
    [{ kind: "ended", reason: "user", byHost: false }, "session.ended.reason.user", { card: true }],
    [{ kind: "ended", reason: "timeout", byHost: true }, "session.ended.reason.timeout", { card: true }],
    [{ kind: "rejected", reason: "denied" }, "session.endNotice.denied", { card: false, group: "rejects", tone: "neutral", retry: false }],
    [{ kind: "rejected", reason: "timeout" }, "session.endNotice.timeout", { card: false, group: "rejects", tone: "neutral", retry: true }],
    [{ kind: "rejected", reason: "paused" }, "session.reject.paused", { card: false, group: "rejects", tone: "neutral", retry: false }],
    [{ kind: "rejected", reason: "rate_limited" }, "session.reject.rate_limited", { card: false, group: "rejects", tone: "warning", retry: false }, 5],
    [{ kind: "rejected", reason: "unsupported_version" }, "session.reject.unsupported_version", { card: false, group: "failures", tone: "danger", retry: false }],
    [{ kind: "error", code: "rate_limited", newDevice: true }, "connect.rateLimited.newDevice", { card: false, group: "rejects", tone: "warning", retry: false }, 60],
    [{ kind: "error", code: "rate_limited", newDevice: true, retryAfter: 61 }, "connect.rateLimited.newDevice", { card: false, group: "rejects", tone: "warning", retry: false }, 2],
    [{ kind: "error", code: "rate_limited", retryAfter: 30 }, "connect.rateLimited.retry", { card: false, group: "rejects", tone: "warning", retry: false }, 1],
    [{ kind: "error", code: "rate_limited" }, "error.rate_limited", { card: false, group: "rejects", tone: "warning", retry: false }],
    [{ kind: "error", code: "offline" }, "error.offline", { card: false, group: "failures", tone: "danger", retry: true }],
    [{ kind: "error", code: "timeout" }, "error.timeout", { card: false, group: "rejects", tone: "neutral", retry: true }],
    [{ kind: "error", code: "key_changed" }, "error.key_changed", { card: false, group: "rejects", tone: "neutral", retry: false }],
    [{ kind: "error", code: "nonsense" }, "error.internal", { card: false, group: "failures", tone: "danger", retry: false }],
    [{ kind: "failure", failure: "hello_timeout" }, "session.failure.hello_timeout", { card: false, group: "failures", tone: "danger", retry: true }],
    [{ kind: "failure", failure: "connection_failed" }, "session.failure.connection_failed", { card: false, group: "failures", tone: "danger", retry: true }],
    [{ kind: "failure", failure: "connection_lost" }, "session.failure.connection_lost", { card: false, group: "failures", tone: "danger", retry: true }],
    [{ kind: "failure", failure: "no_relay" }, "session.failure.no_relay", { card: false, group: "failures", tone: "danger", retry: false }],
    [{ kind: "failure", failure: "odd" }, "session.failure.protocol", { card: false, group: "failures", tone: "danger", retry: false }],
  ];
  it.each(cases)("%j shows %s", (end, key, layout, minutes) => {
    expect(endMessage(end)).toEqual(minutes === undefined ? { key } : { key, minutes });
    expect(endLayout(end)).toEqual(layout);
  });
});

describe("bridge payloads", () => {
  it("reads error objects into a known code and text fields", () => {
    expect(bridgeError({ code: "key_changed", old_fingerprint: "a", new_fingerprint: "b", n: 1 })).toMatchObject({ code: "key_changed", fields: { old_fingerprint: "a", new_fingerprint: "b" } });
    expect(bridgeError({ code: "not_a_host" }).code).toBe("not_a_host");
    expect(bridgeError({ code: "made_up" }).code).toBe("internal");
    expect(bridgeError("text").code).toBe("internal");
  });

  it.each([
    [{ sid: "s", reason: "error", code: "busy", relay_reason: "", retry_after: 5 }, { sid: "s", reason: "error", code: "busy", retry_after: 5 }],
    [{ sid: "s", reason: "error", retry_after: 0.5 }, { sid: "s", reason: "error" }],
    [{ sid: "s", reason: "error", retry_after: 0, relay_reason: "rate_limited_new_id" }, { sid: "s", reason: "error", relay_reason: "rate_limited_new_id" }],
    [{ sid: "s", reason: 1 }, null],
    [{ sid: "s", reason: "x", code: 7 }, null],
  ])("reads viewer.ended %j", (v, want) => {
    expect(parseEnded(v)).toEqual(want);
  });

  it.each([
    [{ sid: "s", done: true }, { sid: "s", done: true }],
    [{ sid: "s", done: false, candidate: { candidate: "c", sdp_mid: "0", sdp_mline_index: 1.5, ufrag: "" } }, null],
    [{ sid: "s", done: false, candidate: { candidate: "c", sdp_mid: "0", sdp_mline_index: 1, ufrag: "u" } }, { sid: "s", done: false, candidate: { candidate: "c", sdp_mid: "0", sdp_mline_index: 1, ufrag: "u" } }],
  ])("reads viewer.ice %j", (v, want) => {
    expect(parseIce(v)).toEqual(want);
  });
});

describe("storage records", () => {
  it("adds a new partner first with the host's name and cuts the list to 200", () => {
    const ids: string[] = [];
    for (let n = 100000000; ids.length < 201; n++) if (validID(String(n))) ids.push(String(n));
    const raw = JSON.stringify(ids.slice(1).map((id) => ({ id, name: "x", note: "", favorite: false, addedAtMs: 1 })));
    const list = touchContact(raw, ids[0]!, " Host ", 9);
    expect(list).toHaveLength(200);
    expect(list[0]).toEqual({ id: ids[0], name: "Host", note: "", favorite: false, lastConnectedMs: 9, addedAtMs: 9 });
    // A name the main page would refuse (over 80 characters) would lose the contact: it is cut.
    expect(touchContact(null, ids[0]!, "n".repeat(100), 9)[0]?.name).toBe("n".repeat(80));
    const again = touchContact(JSON.stringify(list), ids[5]!, "New name", 10);
    expect(again[0]).toMatchObject({ id: ids[5], name: "x", lastConnectedMs: 10 });
  });

  it("falls back to the defaults of the session settings", () => {
    expect(readDefaults('{"quality":"quality","scale":"actual"}')).toEqual({ quality: "quality", scale: "actual" });
    expect(readDefaults('{"quality":"ultra"}')).toEqual({ quality: "balanced", scale: "fit" });
    expect(readDefaults("[")).toEqual({ quality: "balanced", scale: "fit" });
  });

  it("names snapshots by the local time and steps the volume by 0.05 within 0..1", () => {
    expect(snapshotName(new Date(2026, 11, 5, 7, 8, 9))).toBe("kestrova-2026-12-05-070809.png");
    expect(stepVolume(0.5, 1)).toBe(0.55);
    expect(stepVolume(0.98, 1)).toBe(1);
    expect(stepVolume(0.02, -1)).toBe(0);
  });

  it("counts the wait down from 75 s in whole seconds", () => {
    expect(countdown(0, 0)).toEqual({ seconds: 75, fill: 1 });
    expect(countdown(0, 999)).toEqual({ seconds: 75, fill: 1 });
    expect(countdown(0, 74_000).seconds).toBe(1);
    expect(countdown(0, 90_000)).toEqual({ seconds: 0, fill: 0 });
  });
});

describe("guarded confirmation", () => {
  it.each([
    [null, 5_000, "pointer", false],
    [0, 1_499, "pointer", false],
    [0, 1_500, "pointer", true],
    [0, 1_500, "tab", true],
    [0, 9_000, "other", false],
    [0, 9_000, null, false],
  ] as const)("focused since %s, now %s, focus by %s: acts %s", (since, now, by, acts) => {
    expect(confirmActs(armProgress(since, now), by)).toBe(acts);
  });

  it("counts in 50 ms steps", () => {
    expect(armProgress(1_000, 1_049)).toBe(0);
    expect(armProgress(1_000, 1_050)).toBe(50);
    expect(armProgress(1_000, 99_000)).toBe(1_500);
  });
});

describe("remote cursor", () => {
  it.each([
    ["fit, letterboxed", { w: 1920, h: 1080 }, { w: 960, h: 1000 }, "fit", { x: 1920, y: 0 }, { left: 960 - 2, top: (1000 - 540) / 2 - 3 }],
    ["fit, exact", { w: 100, h: 100 }, { w: 200, h: 200 }, "fit", { x: 50, y: 50 }, { left: 98, top: 97 }],
    ["actual size", { w: 1920, h: 1080 }, { w: 800, h: 600 }, "actual", { x: 10, y: 10 }, { left: 8, top: 7 }],
  ] as const)("is placed for %s", (_, picture, box, scale, at, want) => {
    expect(cursorPlacement(picture, box, scale, at, { x: 2, y: 3 })).toEqual(want);
  });

  it("is not placed before there is a picture", () => {
    expect(cursorPlacement({ w: 0, h: 0 }, { w: 10, h: 10 }, "fit", { x: 1, y: 1 }, { x: 0, y: 0 })).toBeNull();
  });
});
