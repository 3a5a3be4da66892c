// The support edition's one screen: the own ID (temporary, with its expiry), the keep-ID
// switch, the language, host notices and the codec question, and the readiness at the foot.
import { useEffect, useState } from "react";

import { Ltr } from "../ltr";
import { FormatID } from "./id";
import { APP, HOST, LANGUAGES, expiryOf, keepNoteKey, parseSettings } from "./logic";
import type { Identity } from "./logic";
import { TitleBar } from "./titlebar";
import { CodecDialog, Notices, Readiness, copyText, useEnv, useHostNotices } from "./ui";

export interface SupportProps {
  identity: Identity | null;
  expired: boolean;
  /** The chosen language ("" for the system's). */
  chosen: string;
  onLanguage: (lang: string) => void;
}

export function SupportView({ identity, expired, chosen, onLanguage }: SupportProps) {
  const { client, t } = useEnv();
  const [notices, dismiss] = useHostNotices();
  const [keep, setKeep] = useState<boolean | null>(null);
  const [keepError, setKeepError] = useState(false);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    client.call<unknown>(APP + ".GetKeepID").then(
      (v) => setKeep(v === true),
      () => setKeep(false),
    );
  }, [client]);

  const changeKeep = (want: boolean) => {
    setKeepError(false);
    client.call(APP + ".SetKeepID", want).then(
      () => setKeep(want),
      () => setKeepError(true),
    );
  };

  const changeLanguage = (lang: string) => {
    onLanguage(lang);
    // The choice is kept in the settings; a failure leaves only this run in the new language.
    client
      .call<unknown>(HOST + ".GetSettings")
      .then((v) => {
        const s = parseSettings(v);
        if (!s) return;
        return client.call(HOST + ".UpdateSettings", { ...s, general: { ...s.general, language: lang } });
      })
      .catch(() => {});
  };

  const until = expiryOf(identity);
  const enrolled = identity?.enrolled === true && identity.id !== "";

  return (
    <div className="window">
      <TitleBar />
      <main className="support">
        <header className="support-head">
          <h1>{t("app.name")}</h1>
          <label className="language">
            {t("settings.language")}
            <select value={chosen} onChange={(e) => changeLanguage(e.target.value)}>
              <option value="">{t("settings.language.system")}</option>
              {LANGUAGES.map((l) => (
                <option key={l} value={l}>
                  {t("language." + l)}
                </option>
              ))}
            </select>
          </label>
        </header>
        <Notices notices={notices} dismiss={dismiss} />
        {expired ? (
          <section className="card danger" role="alert">
            <h2>{t("support.expired.title")}</h2>
            <p>{t("support.expired.body")}</p>
          </section>
        ) : (
          <section className="card id-card">
            <p className="muted">{t("support.yourId")}</p>
            {enrolled ? (
              <div className="own-id">
                <span className="id">
                  <Ltr>{FormatID(identity.id)}</Ltr>
                </span>
                <button
                  type="button"
                  onClick={() =>
                    void copyText(identity.id).then((ok) => {
                      if (!ok) return;
                      setCopied(true);
                      window.setTimeout(() => setCopied(false), 2000);
                    })
                  }
                >
                  {copied ? t("common.copied") : t("common.copy")}
                </button>
              </div>
            ) : (
              <p>{t("status.unknown")}</p>
            )}
            <p className="muted">{t("support.tellId")}</p>
            {identity?.ephemeral ? (
              <p>
                {until !== null
                  ? t("support.temporaryUntil", { time: new Date(until).toLocaleString() })
                  : t("support.temporary")}
              </p>
            ) : null}
            {keep !== null ? (
              <div className="keep">
                <label className="switch">
                  <input type="checkbox" role="switch" checked={keep} onChange={(e) => changeKeep(e.target.checked)} />
                  {t("support.keep")}
                </label>
                <p className="muted">
                  {t(keepNoteKey(keep, identity), { time: until !== null ? new Date(until).toLocaleString() : "" })}
                </p>
                {keepError ? <p role="alert">{t("support.keep.error")}</p> : null}
              </div>
            ) : null}
          </section>
        )}
        <CodecDialog />
        <footer>
          <Readiness identity={identity} />
        </footer>
      </main>
    </div>
  );
}
