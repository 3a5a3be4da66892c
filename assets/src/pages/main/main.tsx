// The main window's page. Three faces chosen at load: the setup window's view (from the setup
// pages), the support edition's one screen, or the full shell. The page keeps no data of its
// own beyond its storage records: everything comes from the program's services and events.
import { createRoot } from "react-dom/client";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { connect } from "../../client";
import type { Connection } from "../../client";
import { IdentityWatch, LanguageSwitch, startUp } from "./controller";
import type { Start } from "./controller";
import { direction, knownLanguage, parseSettings, pickLanguage, pickTheme } from "./logic";
import type { Identity, Language, Settings, Theme } from "./logic";
import { textsOf } from "./messages";
import { SetupFace } from "./mount";
import { Shell } from "./shell";
import { SupportView } from "./support";
import { EnvContext } from "./ui";
import type { Env } from "./ui";

function applyDocument(lang: Language, theme: Theme, t: (k: string) => string): void {
  const root = document.documentElement;
  root.lang = lang;
  root.dir = direction(lang);
  root.dataset.theme = theme;
  document.title = t("app.name");
}

function App({ conn, start }: { conn: Connection; start: Start }) {
  const { client, storage } = conn;
  const [lang, setLang] = useState<Language>(start.language);
  const [settings, setSettingsState] = useState<Settings | null>(start.settings);
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [expired, setExpired] = useState(false);
  const watch = useRef<IdentityWatch | null>(null);
  const themeRef = useRef<Theme>(start.theme);

  const languages = useMemo(
    () =>
      new LanguageSwitch(
        client,
        start.face,
        (l) => {
          setLang(l);
          applyDocument(l, themeRef.current, textsOf(l));
        },
        textsOf,
      ),
    [client, start.face],
  );

  useEffect(() => {
    applyDocument(start.language, start.theme, textsOf(start.language));
    languages.set(start.language);
  }, [languages, start.language, start.theme]);

  useEffect(() => {
    if (start.face === "setup") return;
    const w = new IdentityWatch(client, (id, e) => {
      setIdentity(id);
      setExpired(e);
    });
    watch.current = w;
    return () => w.close();
  }, [client, start.face]);

  // New settings: their theme, and their language when set; a save here also applies the
  // system's language when the choice is "system".
  const takeSettings = useCallback(
    (s: Settings, saved = false) => {
      setSettingsState(s);
      themeRef.current = pickTheme(s.general.theme);
      if (saved || knownLanguage(s.general.language)) {
        languages.set(pickLanguage(s.general.language, start.systemLanguage));
      }
      applyDocument(languages.language ?? lang, themeRef.current, textsOf(languages.language ?? lang));
    },
    [languages, lang, start.systemLanguage],
  );

  useEffect(
    () =>
      client.on("host:settings", (data) => {
        const s = parseSettings(data);
        if (s) takeSettings(s);
      }),
    [client, takeSettings],
  );

  const env: Env = useMemo(() => ({ client, storage, t: textsOf(lang), lang }), [client, storage, lang]);

  let face;
  if (start.face === "setup") {
    // MERGE POINT: the setup window's view comes from the setup pages (see mount.ts).
    face = SetupFace ? (
      <SetupFace client={client} storage={storage} language={lang} t={env.t} />
    ) : (
      <main className="support">
        <p>{env.t("setup.unavailable")}</p>
      </main>
    );
  } else if (start.face === "support") {
    face = (
      <SupportView
        identity={identity}
        expired={expired}
        chosen={settings?.general.language && knownLanguage(settings.general.language) ? settings.general.language : ""}
        onLanguage={(l) => {
          languages.set(pickLanguage(l, start.systemLanguage));
          if (settings) setSettingsState({ ...settings, general: { ...settings.general, language: l } });
        }}
      />
    );
  } else {
    face = (
      <Shell
        identity={identity}
        reread={() => void watch.current?.read()}
        settings={settings}
        setSettings={(s) => takeSettings(s, true)}
      />
    );
  }
  return <EnvContext.Provider value={env}>{face}</EnvContext.Provider>;
}

async function boot(): Promise<void> {
  const root = createRoot(document.getElementById("root")!);
  let conn: Connection;
  try {
    conn = await connect();
  } catch {
    // Outside the program there is no one to ask: say so in the default language.
    root.render(<p className="fatal">{textsOf("en")("app.noProgram")}</p>);
    return;
  }
  const start = await startUp(conn.client, window.location.search);
  root.render(<App conn={conn} start={start} />);
}

void boot();
