// The faces drawn once on the server renderer (no effects run): each renders without failing
// and shows what its state asks for.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";

import { Client, PageStorage } from "../../client";
import { FakeTransport } from "../../client/fake";
import type { Identity, Settings } from "./logic";
import { ValidID } from "./id";
import { textsOf } from "./messages";
import { SettingsPage } from "./settings";
import { Shell } from "./shell";
import { SupportView } from "./support";
import { EnvContext } from "./ui";
import type { Env } from "./ui";

async function env(lang: "en" | "he" = "en", items: Record<string, string> = {}): Promise<Env> {
  const transport = new FakeTransport((r) => (r.t === "storage.snapshot" ? { ok: true, result: items } : { ok: true, result: null }));
  return { client: new Client(transport), storage: await PageStorage.load(transport), t: textsOf(lang), lang };
}

function validId(): string {
  for (let v = 300000000; ; v++) if (ValidID(String(v))) return String(v);
}

const identity = (extra: Partial<Identity> = {}): Identity => ({
  enrolled: true,
  id: "123456789",
  fingerprint: "ab cd",
  certNotAfter: "2030-01-01T00:00:00Z",
  ephemeral: false,
  ephemeralExpired: false,
  status: "online",
  version: "1.2.3",
  server: "",
  ...extra,
});

const settings: Settings = {
  general: {
    device_name: "desk",
    language: "",
    theme: "system",
    sound_on_request: true,
    hide_ip: true,
    chat_mute: false,
    chat_off: false,
    annotations_on: false,
    hardware_encoding_off: false,
  },
  security: { blocked_ids: ["123456789"], known_devices: [] },
};

describe("faces", () => {
  it("support view: the grouped ID, or only the expired warning", async () => {
    const e = await env();
    const draw = (id: Identity, expired: boolean) =>
      renderToStaticMarkup(
        <EnvContext.Provider value={e}>
          <SupportView identity={id} expired={expired} chosen="" onLanguage={() => {}} />
        </EnvContext.Provider>,
      );
    const live = draw(identity({ ephemeral: true }), false);
    expect(live).toContain("123-456-789");
    expect(live).not.toContain("This ID has expired");
    const over = draw(identity({ ephemeral: true, ephemeralExpired: true }), true);
    expect(over).toContain("This ID has expired");
    expect(over).not.toContain("123-456-789");
  });

  it("full shell: navigation, the own ID and the cert-error hint", async () => {
    const e = await env("he", {
      "kestrova.contacts": JSON.stringify([{ id: validId(), name: "Ann", note: "", favorite: true, addedAtMs: 1 }]),
    });
    const html = renderToStaticMarkup(
      <EnvContext.Provider value={e}>
        <Shell identity={identity({ status: "cert_error" })} reread={() => {}} settings={settings} setSettings={() => {}} />
      </EnvContext.Provider>,
    );
    expect(html).toContain("123-456-789");
    expect(html).toContain(textsOf("he")("nav.connect"));
    expect(html).toContain(textsOf("he")("status.cert_error.hint"));
    expect(html).toContain("Ann");
  });

  it("full shell: the unreachable service's card names the address it tried, left to right", async () => {
    for (const lang of ["en", "he"] as const) {
      const e = await env(lang);
      const draw = (id: Identity) =>
        renderToStaticMarkup(
          <EnvContext.Provider value={e}>
            <Shell identity={id} reread={() => {}} settings={settings} setSettings={() => {}} />
          </EnvContext.Provider>,
        );
      const html = draw(identity({ status: "offline", server: "https://edge.example.net:8443" }));
      expect(html).toContain(textsOf(lang)("connect.offline.address", { server: "\u2066https://edge.example.net:8443\u2069" }));
      expect(draw(identity({ status: "online", server: "https://edge.example.net:8443" }))).not.toContain("edge.example.net");
    }
  });

  it("both faces: a title bar whose window buttons are labelled in the page's language", async () => {
    for (const lang of ["en", "he"] as const) {
      const e = await env(lang);
      const t = textsOf(lang);
      const faces = [
        <Shell identity={identity()} reread={() => {}} settings={settings} setSettings={() => {}} />,
        <SupportView identity={identity()} expired={false} chosen="" onLanguage={() => {}} />,
      ];
      for (const face of faces) {
        const html = renderToStaticMarkup(<EnvContext.Provider value={e}>{face}</EnvContext.Provider>);
        const labels = [...html.matchAll(/<button[^>]*class="window-button [^"]*"[^>]*aria-label="([^"]*)"/g)].map((m) => m[1]);
        expect(labels).toEqual([t("window.minimise"), t("window.maximise"), t("window.close")]);
      }
    }
    expect(textsOf("he")("window.close")).not.toBe(textsOf("en")("window.close"));
  });

  it("settings: every section draws from the record", async () => {
    const e = await env();
    const html = renderToStaticMarkup(
      <EnvContext.Provider value={e}>
        <SettingsPage
          identity={identity()}
          reread={() => {}}
          settings={settings}
          setSettings={() => {}}
          account={{ state: null, failed: false, changed: {}, presence: new Map() }}
          go={() => {}}
        />
      </EnvContext.Provider>,
    );
    for (const key of ["settings.general", "settings.security", "settings.network", "settings.video", "settings.about"]) {
      expect(html).toContain(textsOf("en")(key));
    }
    expect(html).toContain("123-456-789");
    expect(html).toContain('value="desk"');
  });
});
