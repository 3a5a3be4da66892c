import { describe, expect, it } from "vitest";

import {
  NOTICES_LIMIT,
  TRAY_KEYS,
  acceptNotices,
  accountErrorCode,
  auditRow,
  canChangeChannel,
  canUpdate,
  classifyAccountFailure,
  dayKind,
  direction,
  duration,
  expired,
  expiryTimerDelay,
  firewallHint,
  hasPasskeys,
  keepNoteKey,
  notesURL,
  parseAccountState,
  parseIdentity,
  parseSettings,
  pickLanguage,
  pickTheme,
  pollInterval,
  readiness,
  settingsErrorKey,
  networkErrorKey,
  showsUpdateBanner,
  trayLabels,
  validProxy,
  viewerControls,
  withSwitch,
  withoutBlocked,
} from "./logic";
import type { Identity, Settings, UpdateState } from "./logic";

const identity = (extra: Partial<Identity> = {}): Identity => ({
  enrolled: true,
  id: "123456789",
  fingerprint: "ab cd",
  certNotAfter: "2030-01-01T00:00:00Z",
  ephemeral: false,
  ephemeralExpired: false,
  status: "online",
  version: "1.0.0",
  server: "",
  ...extra,
});

describe("identity", () => {
  it("is used only with the promised shape", () => {
    const raw = { ...identity(), ephemeral: "yes", ephemeralExpired: 1 };
    expect(parseIdentity(raw)).toEqual(identity());
    expect(parseIdentity({ ...raw, status: "asleep" })).toBeNull();
    expect(parseIdentity({ ...raw, enrolled: "true" })).toBeNull();
    expect(parseIdentity({ ...raw, certNotAfter: null })).toBeNull();
    expect(parseIdentity("x")).toBeNull();
  });

  it("shows its readiness by status", () => {
    expect(readiness(null)).toEqual({ level: "waiting", key: "status.unknown" });
    expect(readiness(identity()).level).toBe("good");
    expect(readiness(identity({ status: "offline" })).level).toBe("bad");
    expect(readiness(identity({ status: "cert_error" })).level).toBe("bad");
    expect(readiness(identity({ status: "cert_renewing" })).level).toBe("waiting");
  });
});

describe("support expiry", () => {
  const at = Date.parse("2030-01-01T00:00:00Z");
  const temp = identity({ ephemeral: true });
  it("is reached at the certificate's end or when the program says so", () => {
    expect(expired(temp, at - 1)).toBe(false);
    expect(expired(temp, at)).toBe(true);
    expect(expired(identity({ ephemeral: true, ephemeralExpired: true }), 0)).toBe(true);
    expect(expired(identity(), at + 1)).toBe(false);
  });
  it("is re-read 250 ms after the end, never further ahead than a timer can wait", () => {
    expect(expiryTimerDelay(temp, at - 1000)).toBe(1250);
    expect(expiryTimerDelay(temp, 0)).toBe(2 ** 31 - 1);
    expect(expiryTimerDelay(temp, at)).toBeNull();
    expect(expiryTimerDelay(identity(), 0)).toBeNull();
    expect(expiryTimerDelay(identity({ ephemeral: true, certNotAfter: "soon" }), 0)).toBeNull();
  });
  it("explains the keep-ID choice", () => {
    expect(keepNoteKey(false, temp)).toBe("support.keep.note.temporary");
    expect(keepNoteKey(true, temp)).toBe("support.keep.note.until");
    expect(keepNoteKey(true, identity({ ephemeral: true, certNotAfter: "" }))).toBe("support.keep.note.kept");
  });
});

describe("language and theme", () => {
  it("take the settings, else the system, else English", () => {
    expect(pickLanguage("de", "ru")).toBe("de");
    expect(pickLanguage("", "ru-RU")).toBe("ru");
    expect(pickLanguage("fr", "xx")).toBe("en");
    expect(pickLanguage(undefined, undefined)).toBe("en");
    expect(direction("he")).toBe("rtl");
    expect(direction("en")).toBe("ltr");
    expect(pickTheme("dark")).toBe("dark");
    expect(pickTheme("blue")).toBe("system");
  });
  it("give the tray its eight texts", () => {
    const labels = trayLabels((k) => "<" + k + ">");
    expect(Object.keys(labels)).toEqual([...TRAY_KEYS]);
    expect(labels["status.cert_error"]).toBe("<tray.status.cert_error>");
  });
});

describe("proxy address", () => {
  it.each([
    ["socks5://[2001:db8::1]:1080", true],
    ["http://proxy.example:8080/", true],
    ["socks5://10.0.0.1:65535", true],
    ["socks5://[2001:db8::1]:0", false],
    ["http://proxy:65536", false],
    ["https://proxy:8080", false],
    ["socks4://proxy:1080", false],
    ["http://proxy:8080/path", false],
    ["http://proxy:08080", false],
    ["http://proxy", false],
    ["http://pro xy:80", false],
    ["http://[proxy]:80", false],
    ["http://" + "a".repeat(505) + ":80", false],
  ])("%s: %s", (address, ok) => {
    expect(validProxy(address)).toBe(ok);
  });
});

const settings = (): Settings => ({
  general: {
    device_name: "pc",
    language: "",
    theme: "system",
    sound_on_request: true,
    hide_ip: true,
    chat_mute: false,
    chat_off: false,
    annotations_on: false,
    hardware_encoding_off: false,
  },
  security: { blocked_ids: ["123456789", "987654321"], known_devices: [], audit_retention_days: 30 },
});

describe("lock while a viewer controls input", () => {
  it("follows the panel's sessions", () => {
    expect(viewerControls({ sessions: [{ granted: ["screen.view"] }, { granted: ["input.control"] }] })).toBe(true);
    expect(viewerControls({ sessions: [{ granted: ["screen.view"] }] })).toBe(false);
    expect(viewerControls(null)).toBe(false);
  });
  it("keeps hide-IP and sound on, annotations off, and the blocked IDs", () => {
    const s = settings();
    expect(withSwitch(s, "hide_ip", false, true)).toBeNull();
    expect(withSwitch(s, "sound_on_request", false, true)).toBeNull();
    expect(withSwitch(s, "annotations_on", true, true)).toBeNull();
    expect(withSwitch(s, "chat_off", true, true)?.general.chat_off).toBe(true);
    expect(withSwitch(s, "hide_ip", false, false)?.general.hide_ip).toBe(false);
    expect(withoutBlocked(s, "123456789", true)).toBeNull();
    expect(withoutBlocked(s, "123456789", false)?.security.blocked_ids).toEqual(["987654321"]);
    // The rest of the record travels unchanged.
    expect(withoutBlocked(s, "123456789", false)?.security.audit_retention_days).toBe(30);
  });
  it("turns answer codes into messages", () => {
    expect(settingsErrorKey("")).toBeNull();
    expect(settingsErrorKey("locked")).toBe("settings.error.locked");
    expect(settingsErrorKey("unattended")).toBe("settings.error.invalid");
    expect(settingsErrorKey("odd")).toBe("settings.error.failed");
    expect(networkErrorKey("locked")).toBe("settings.error.locked");
    expect(networkErrorKey("invalid")).toBe("settings.error.network");
    expect(parseSettings({ ...settings(), general: { ...settings().general, hide_ip: "no" } })).toBeNull();
  });
});

describe("update banner", () => {
  const st = (extra: Partial<UpdateState>): UpdateState => ({
    current: "1.0.0",
    channel: "stable",
    status: "available",
    available: "1.1.0",
    notes_url: "",
    required: false,
    error: "",
    last_check: "",
    ...extra,
  });
  it("stays hidden for the version put off until another is offered", () => {
    expect(showsUpdateBanner(st({}), null)).toBe(true);
    expect(showsUpdateBanner(st({}), "1.1.0")).toBe(false);
    expect(showsUpdateBanner(st({ status: "ready" }), "1.1.0")).toBe(false);
    expect(showsUpdateBanner(st({ available: "1.2.0" }), "1.1.0")).toBe(true);
    expect(showsUpdateBanner(st({ status: "up_to_date" }), null)).toBe(false);
    expect(showsUpdateBanner(st({ available: "" }), null)).toBe(false);
  });
  it("allows the update and channel changes only in their states", () => {
    expect(canUpdate(st({ status: "ready" }))).toBe(true);
    expect(canUpdate(st({ status: "downloading" }))).toBe(false);
    expect(canChangeChannel(st({ status: "checking" }))).toBe(false);
    expect(canChangeChannel(st({ status: "error" }))).toBe(true);
    expect(notesURL("https://example.test/notes")).toBe("https://example.test/notes");
    expect(notesURL("http://example.test/notes")).toBeNull();
    expect(notesURL("https://example.test/a b")).toBeNull();
    expect(notesURL("javascript:alert(1)")).toBeNull();
  });
});

describe("audit rows", () => {
  it("translate known events, name the peer and sort the details", () => {
    const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
    const row = auditRow(
      { seq: 1, time_ms: at, event: "session.start", peer_id: "123456789", details: { z: "1", a: "2" } },
      () => undefined,
    );
    expect(row).toEqual({ time: "03:04:05", eventKey: "audit.event.session.start", peer: "123-456-789", details: "a=2 · z=1" });
    const other = auditRow({ seq: 2, time_ms: at, event: "made.up", peer_id: "123456789", details: {} }, () => "Ann");
    expect(other.eventKey).toBe("audit.event.unknown");
    expect(other.peer).toBe("Ann");
  });
});

describe("times", () => {
  it("name today and yesterday and write durations", () => {
    const now = new Date(2026, 2, 1, 10).getTime();
    expect(dayKind(new Date(2026, 2, 1, 0, 0).getTime(), now)).toBe("today");
    expect(dayKind(new Date(2026, 1, 28, 23).getTime(), now)).toBe("yesterday");
    expect(dayKind(new Date(2026, 1, 27).getTime(), now)).toBe("date");
    expect(duration(0)).toBe("00:00");
    expect(duration(61)).toBe("01:01");
    expect(duration(3725)).toBe("1:02:05");
  });
});

describe("licences", () => {
  it("refuse a blank or too long text", () => {
    expect(acceptNotices("MIT")).toBe("MIT");
    expect(acceptNotices(" \n")).toBeNull();
    expect(acceptNotices("a".repeat(NOTICES_LIMIT))).not.toBeNull();
    expect(acceptNotices("a".repeat(NOTICES_LIMIT + 1))).toBeNull();
  });
});

describe("firewall hint", () => {
  it("shows advice for public and blocked, nothing else, and fails other shapes", () => {
    expect(firewallHint({ inbound_udp: "public", command: "" })).toEqual({ kind: "public" });
    expect(firewallHint({ inbound_udp: "blocked", command: "ufw allow" })).toEqual({ kind: "blocked", command: "ufw allow" });
    expect(firewallHint({ inbound_udp: "ok", command: "" })).toEqual({ kind: "none" });
    expect(firewallHint({ inbound_udp: "ok" })).toBeNull();
  });
});

describe("account", () => {
  it("classifies failures by their message and answers by their code", () => {
    expect(classifyAccountFailure("desktop account: refused during a remote session: x")).toBe("remote_control");
    expect(classifyAccountFailure("desktop account: no operating system user check")).toBe("user_check");
    expect(classifyAccountFailure("desktop account: not confirmed: no")).toBe("not_confirmed");
    expect(classifyAccountFailure("boom")).toBe("internal");
    expect(accountErrorCode('{"code":"rate_limited"}')).toBe("rate_limited");
    expect(accountErrorCode('{"code":"step_up_required"}')).toBe("step_up_required");
    expect(accountErrorCode('{"code":"made_up"}')).toBe("internal");
    expect(accountErrorCode("<html>")).toBe("internal");
    expect(accountErrorCode('{"code":""}')).toBe("internal");
  });
  it("reads the state only with its shape", () => {
    expect(parseAccountState({ available: true, signed_in: false })?.available).toBe(true);
    expect(parseAccountState({ available: "yes", signed_in: false })).toBeNull();
  });
  it("polls within 2 to 30 seconds and offers passkeys only with WebAuthn", () => {
    expect(pollInterval(undefined)).toBe(4000);
    expect(pollInterval(1)).toBe(2000);
    expect(pollInterval(60)).toBe(30000);
    expect(pollInterval(5)).toBe(5000);
    expect(hasPasskeys({})).toBe(false);
    expect(hasPasskeys({ PublicKeyCredential: function PublicKeyCredential() {} })).toBe(true);
  });
});

describe("presence", () => {
  it("replaces on a full list and updates otherwise", async () => {
    const { applyPresence, minutes } = await import("./logic");
    let m = applyPresence(new Map(), { full: true, devices: [{ id: "a", online: true }, { id: "b", online: false, last_seen: 5 }] });
    m = applyPresence(m, { full: false, devices: [{ id: "a", online: false, last_seen: 9 }, { id: 3 }] });
    expect([...m.entries()]).toEqual([
      ["a", { online: false, lastSeen: 9 }],
      ["b", { online: false, lastSeen: 5 }],
    ]);
    expect([...applyPresence(m, { full: true, devices: [] }).keys()]).toEqual([]);
    expect(minutes(0)).toBe(1);
    expect(minutes(150)).toBe(3);
  });
});
