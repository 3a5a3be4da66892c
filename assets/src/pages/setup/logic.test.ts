import { describe, expect, it } from "vitest";

import { Client } from "../../client";
import type { PageStorage } from "../../client";
import { FakeTransport } from "../../client/fake";
import type { Request } from "../../client/protocol";
import {
  CODES,
  DISMISSED_KEY,
  INITIAL_CHOICES,
  INSTALL_IDLE,
  cardVisible,
  dismissCard,
  installAnswered,
  installControlsEnabled,
  installRequest,
  installWorking,
  parseCode,
  parseState,
  setupAPI,
  startSetup,
  uninstallAnswered,
  uninstallControlsEnabled,
} from "./logic";
import type { Code, DismissStore, InstallPhase, SetupState } from "./logic";
import { ENGLISH, LANGUAGES, primaryLanguage, rightToLeft, textsFor } from "./messages";

const portable: SetupState = {
  mode: "app",
  running_from: "portable",
  installed_machine: false,
  installed_user: false,
  offer: true,
  version: "1.4.0",
};

// A client whose install service answers each method from a table; a missing method fails the call.
function serviceClient(answers: Record<string, unknown>): { client: Client; calls: Request[] } {
  const t = new FakeTransport((r) => {
    if (r.t !== "call") return { ok: true, result: {} };
    const method = r.name.slice(r.name.lastIndexOf(".") + 1);
    if (!(method in answers)) return { ok: false, error: "webview: no such method" };
    return { ok: true, result: answers[method] };
  });
  return { client: new Client(t), calls: t.sent };
}

describe("the service's answers", () => {
  it("accept a state only with every member of the right type and a known value", () => {
    expect(parseState(portable)).toEqual(portable);
    expect(parseState({ ...portable, mode: "uninstall", running_from: "machine" })?.mode).toBe("uninstall");
    for (const bad of [
      null,
      "state",
      [portable],
      { ...portable, mode: "setup" },
      { ...portable, running_from: "elsewhere" },
      { ...portable, installed_machine: "false" },
      { ...portable, installed_user: 0 },
      { ...portable, offer: undefined },
      { ...portable, version: 140 },
    ]) {
      expect(parseState(bad)).toBeNull();
    }
  });

  it("count an answer without one of the six codes as failed", () => {
    for (const code of CODES) expect(parseCode({ code })).toBe(code);
    for (const bad of [null, "ok", { code: "OK" }, { code: 1 }, {}, { result: "ok" }]) {
      expect(parseCode(bad)).toBe("failed");
    }
  });

  it("call the methods by their full names and turn failed calls into unknown, empty or failed", async () => {
    const { client, calls } = serviceClient({
      GetState: portable,
      GetSystemLanguage: "de",
      Install: { code: "cancelled" },
      Uninstall: { code: "ok" },
      Close: null,
    });
    const api = setupAPI(client);
    expect(await api.getState()).toEqual(portable);
    expect(await api.getSystemLanguage()).toBe("de");
    expect(await api.install(installRequest("machine", INITIAL_CHOICES))).toBe("cancelled");
    expect(await api.uninstall(false)).toBe("ok");
    await api.close();
    expect(calls.map((r) => (r.t === "call" ? [r.name, r.args] : r.t))).toEqual([
      ["kestrova/internal/desktop/install.Service.GetState", []],
      ["kestrova/internal/desktop/install.Service.GetSystemLanguage", []],
      [
        "kestrova/internal/desktop/install.Service.Install",
        [{ scope: "machine", desktop_shortcut: true, autostart: false }],
      ],
      ["kestrova/internal/desktop/install.Service.Uninstall", [false]],
      ["kestrova/internal/desktop/install.Service.Close", []],
    ]);

    const broken = setupAPI(serviceClient({ GetSystemLanguage: 7 }).client);
    expect(await broken.getState()).toBeNull();
    expect(await broken.getSystemLanguage()).toBe("");
    expect(await broken.install(installRequest("user", INITIAL_CHOICES))).toBe("failed");
    expect(await broken.uninstall(true)).toBe("failed");
    await expect(broken.close()).rejects.toThrow("no such method");
  });
});

describe("the setup window", () => {
  it("shows the uninstall view only in uninstall mode, and the install view otherwise", async () => {
    const cases: [unknown, string][] = [
      [{ ...portable, mode: "uninstall", running_from: "user", offer: false }, "uninstall"],
      [{ ...portable, mode: "install" }, "install"],
      [{ ...portable, mode: "uninstaller" }, "install"],
    ];
    for (const [state, view] of cases) {
      const start = await startSetup(setupAPI(serviceClient({ GetState: state, GetSystemLanguage: "tr" }).client));
      expect(start.view).toBe(view);
      expect(start.language).toBe("tr");
    }
    const failing = await startSetup(setupAPI(serviceClient({}).client));
    expect(failing).toEqual({ state: null, language: "", view: "install" });
  });

  it("asks for the state and the language together", async () => {
    const t = new FakeTransport();
    const held: ((v: { ok: true; result: unknown }) => void)[] = [];
    t.handler = () => new Promise((resolve) => held.push(resolve));
    const started = startSetup(setupAPI(new Client(t)));
    await new Promise((r) => setTimeout(r, 0));
    expect(held).toHaveLength(2);
    held[1]!({ ok: true, result: "de" });
    held[0]!({ ok: true, result: { ...portable, mode: "uninstall" } });
    expect((await started).view).toBe("uninstall");
  });

  it("speaks the system's language, falling back to English and then to the key", () => {
    expect(primaryLanguage("de-AT")).toBe("de");
    expect(primaryLanguage("DE_at")).toBe("de");
    expect(textsFor("de")("desktop.install.install")).toBe("Installieren");
    expect(textsFor("de_CH")("desktop.uninstall.remove")).toBe("Entfernen");
    for (const lang of ["", "xx", "en-GB"]) {
      expect(textsFor(lang)("desktop.install.install")).toBe("Install");
    }
    expect(textsFor("de")("desktop.install.unknownKey")).toBe("desktop.install.unknownKey");
    expect([rightToLeft("he-IL"), rightToLeft("de")]).toEqual([true, false]);
  });

  it("has every text in each of the ten languages, none naming a firewall rule or Windows", () => {
    expect([...LANGUAGES].sort()).toEqual(["bg", "de", "en", "es", "he", "ja", "ru", "tr", "uk", "zh"]);
    for (const lang of LANGUAGES) {
      const t = textsFor(lang);
      for (const key of Object.keys(ENGLISH)) {
        expect(t(key), `${lang} ${key}`).not.toBe(lang === "en" ? key : ENGLISH[key]);
        expect(t(key)).not.toMatch(/firewall|windows|uac/i);
      }
    }
  });
});

describe("the install view", () => {
  it("starts with the desktop shortcut on and autostart off, and sends the switches with the scope", () => {
    expect(installRequest("machine", INITIAL_CHOICES)).toEqual({
      scope: "machine",
      desktop_shortcut: true,
      autostart: false,
    });
    expect(installRequest("user", { desktopShortcut: false, autostart: true })).toEqual({
      scope: "user",
      desktop_shortcut: false,
      autostart: true,
    });
  });

  it("shows each answer's notice and offers the user-only way after a refused prompt", () => {
    const cases: [Code, InstallPhase["kind"], string][] = [
      ["ok", "done", "desktop.install.done"],
      ["cancelled", "error", "desktop.install.cancelled"],
      ["busy", "error", "desktop.install.busy"],
      ["failed", "error", "desktop.install.failed"],
      ["refused", "error", "desktop.install.failed"],
      ["not_installed", "error", "desktop.install.failed"],
    ];
    for (const [code, kind, message] of cases) {
      const p = installAnswered(installWorking(INSTALL_IDLE), code);
      expect([p.kind, p.message]).toEqual([kind, message]);
      expect(p.offerUserOnly).toBe(code === "cancelled");
    }
  });

  it("disables its controls while a call runs and after success, and keeps the user-only way", () => {
    expect(installControlsEnabled(INSTALL_IDLE)).toBe(true);
    const working = installWorking(INSTALL_IDLE);
    expect(working.message).toBe("desktop.install.working");
    expect(installControlsEnabled(working)).toBe(false);

    const cancelled = installAnswered(working, "cancelled");
    expect(installControlsEnabled(cancelled)).toBe(true);
    const userTry = installWorking(cancelled);
    expect(userTry.offerUserOnly).toBe(true);
    const failed = installAnswered(userTry, "failed");
    expect(failed.offerUserOnly).toBe(true);
    const done = installAnswered(installWorking(failed), "ok");
    expect(installControlsEnabled(done)).toBe(false);
    expect(done.offerUserOnly).toBe(false);
  });
});

describe("the uninstall view", () => {
  it("shows each answer's notice and takes input again only after a failure", () => {
    const cases: [Code, string, string][] = [
      ["ok", "done", "desktop.uninstall.done"],
      ["cancelled", "error", "desktop.uninstall.cancelled"],
      ["not_installed", "error", "desktop.uninstall.notInstalled"],
      ["busy", "error", "desktop.uninstall.failed"],
      ["refused", "error", "desktop.uninstall.failed"],
      ["failed", "error", "desktop.uninstall.failed"],
    ];
    for (const [code, kind, message] of cases) {
      const p = uninstallAnswered(code);
      expect([p.kind, p.message]).toEqual([kind, message]);
      expect(uninstallControlsEnabled(p)).toBe(kind === "error");
    }
  });
});

describe("the install card", () => {
  class Store {
    readonly items = new Map<string, string>();
    getItem(k: string) {
      return this.items.get(k) ?? null;
    }
    setItem(k: string, v: string) {
      this.items.set(k, v);
    }
  }

  it("keeps its version in the pages' shared storage", () => {
    const fits = (s: PageStorage): DismissStore => s;
    expect(fits).toBeTypeOf("function");
  });

  it("is shown only on an offer, and not for a version the user put off", async () => {
    const store = new Store();
    expect(cardVisible(portable, store)).toBe(true);
    expect(cardVisible({ ...portable, offer: false }, store)).toBe(false);
    expect(cardVisible(null, store)).toBe(false);

    await dismissCard(portable, store);
    expect(store.items.get(DISMISSED_KEY)).toBe("1.4.0");
    expect(cardVisible(portable, store)).toBe(false);
    // The offer comes back with the next version.
    expect(cardVisible({ ...portable, version: "1.5.0" }, store)).toBe(true);
  });
});
