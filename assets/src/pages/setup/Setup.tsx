// The setup window's face (the install or the uninstall view) and the main page's install card.
// The page that shows them hands over its client (and, for the card, its page storage); the
// rules they follow live in logic.ts, their texts in messages.ts.
import { useEffect, useMemo, useState } from "react";

import {
  INITIAL_CHOICES,
  INSTALL_IDLE,
  UNINSTALL_IDLE,
  UNINSTALL_WORKING,
  cardVisible,
  dismissCard,
  installAnswered,
  installControlsEnabled,
  installRequest,
  installWorking,
  setupAPI,
  startSetup,
  uninstallAnswered,
  uninstallControlsEnabled,
} from "./logic";
import type { Caller, DismissStore, InstallChoices, Scope, SetupAPI, SetupStart, SetupState } from "./logic";
import { rightToLeft, textsFor as defaultTextsFor } from "./messages";
import type { Texts } from "./messages";
import "./setup.css";

function Switch(props: { checked: boolean; disabled: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <label className="setup-switch">
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
      {props.label}
    </label>
  );
}

/**
 * The install view: what installing does, the two switches and the install button; after a
 * refused administrator prompt also the user-only button. In the setup window its title is
 * the page's heading; as the main page's card it is a second-level heading with "Not now".
 */
export function InstallView(props: { api: SetupAPI; t: Texts; card?: boolean; onNotNow?: () => void }) {
  const { api, t, card, onNotNow } = props;
  const [choices, setChoices] = useState<InstallChoices>(INITIAL_CHOICES);
  const [phase, setPhase] = useState(INSTALL_IDLE);
  const enabled = installControlsEnabled(phase);
  const Heading = card ? "h2" : "h1";

  const install = (scope: Scope) => {
    if (!enabled) return;
    setPhase(installWorking);
    void api.install(installRequest(scope, choices)).then((code) => setPhase((p) => installAnswered(p, code)));
  };

  if (phase.kind === "done") {
    return (
      <section className={card ? "card install-card" : "setup-view"}>
        <Heading>{t("desktop.install.title")}</Heading>
        <p role="status">{t("desktop.install.done")}</p>
      </section>
    );
  }
  return (
    <section className={card ? "card install-card" : "setup-view"}>
      <Heading>{t("desktop.install.title")}</Heading>
      <p>{t("desktop.install.body")}</p>
      <ul>
        <li>{t("desktop.install.what.startMenu")}</li>
        <li>{t("desktop.install.what.firewall")}</li>
        <li>{t("desktop.install.what.updates")}</li>
      </ul>
      <Switch
        checked={choices.desktopShortcut}
        disabled={!enabled}
        onChange={(v) => setChoices((c) => ({ ...c, desktopShortcut: v }))}
        label={t("desktop.install.desktopShortcut")}
      />
      <Switch
        checked={choices.autostart}
        disabled={!enabled}
        onChange={(v) => setChoices((c) => ({ ...c, autostart: v }))}
        label={t("desktop.install.autostart")}
      />
      <p className="setup-note">{t("desktop.install.uac")}</p>
      {phase.kind === "working" && phase.message ? <p role="status">{t(phase.message)}</p> : null}
      {phase.kind === "error" && phase.message ? <p role="alert">{t(phase.message)}</p> : null}
      <div className="setup-buttons">
        <button type="button" className="primary" disabled={!enabled} onClick={() => install("machine")}>
          {t("desktop.install.install")}
        </button>
        {phase.offerUserOnly ? (
          <button type="button" disabled={!enabled} onClick={() => install("user")}>
            {t("desktop.install.userOnly")}
          </button>
        ) : null}
        {card && onNotNow ? (
          <button type="button" disabled={!enabled} onClick={onNotNow}>
            {t("desktop.install.notNow")}
          </button>
        ) : null}
      </div>
    </section>
  );
}

/** The uninstall view: keep the data or not, cancel (closes the window) or remove. */
export function UninstallView(props: { api: SetupAPI; t: Texts }) {
  const { api, t } = props;
  const [keepData, setKeepData] = useState(true);
  const [phase, setPhase] = useState(UNINSTALL_IDLE);
  const enabled = uninstallControlsEnabled(phase);
  // Closing ends this process; a failure leaves the window open for the frame's close button.
  const close = () => void api.close().catch(() => undefined);

  if (phase.kind === "done") {
    return (
      <section className="setup-view">
        <h1>{t("desktop.uninstall.title")}</h1>
        <p role="status">{t("desktop.uninstall.done")}</p>
        <div className="setup-buttons">
          <button type="button" className="primary" onClick={close} autoFocus>
            {t("desktop.setup.close")}
          </button>
        </div>
      </section>
    );
  }
  const remove = () => {
    if (!enabled) return;
    setPhase(UNINSTALL_WORKING);
    void api.uninstall(keepData).then((code) => setPhase(uninstallAnswered(code)));
  };
  return (
    <section className="setup-view">
      <h1>{t("desktop.uninstall.title")}</h1>
      <p>{t("desktop.uninstall.body")}</p>
      <Switch
        checked={keepData}
        disabled={!enabled}
        onChange={setKeepData}
        label={t("desktop.uninstall.keepData")}
      />
      <p className="setup-note">{t("desktop.uninstall.deleteHint")}</p>
      {phase.kind === "working" && phase.message ? <p role="status">{t(phase.message)}</p> : null}
      {phase.kind === "error" && phase.message ? <p role="alert">{t(phase.message)}</p> : null}
      <div className="setup-buttons">
        {/* Removing is not undone: the safe answer has the focus. */}
        <button type="button" disabled={!enabled} onClick={close} autoFocus>
          {t("desktop.uninstall.cancel")}
        </button>
        <button type="button" className="primary" disabled={!enabled} onClick={remove}>
          {t("desktop.uninstall.remove")}
        </button>
      </div>
    </section>
  );
}

/**
 * What the setup window shows: the install view, or the uninstall view when the program runs
 * as uninstaller. The language is the system's, read with the state; textsFor may supply the
 * page's own tables.
 */
export function SetupFace(props: { client: Caller; textsFor?: (language: string) => Texts }) {
  const { client, textsFor = defaultTextsFor } = props;
  const api = useMemo(() => setupAPI(client), [client]);
  const [start, setStart] = useState<SetupStart | null>(null);
  useEffect(() => {
    let live = true;
    void startSetup(api).then((s) => {
      if (live) setStart(s);
    });
    return () => {
      live = false;
    };
  }, [api]);

  useEffect(() => {
    if (!start?.language) return;
    document.documentElement.lang = start.language;
    document.documentElement.dir = rightToLeft(start.language) ? "rtl" : "ltr";
  }, [start]);

  if (!start) return <main className="setup" aria-busy="true" />;
  const t = textsFor(start.language);
  return (
    <main className="setup">
      {start.view === "uninstall" ? <UninstallView api={api} t={t} /> : <InstallView api={api} t={t} />}
    </main>
  );
}

/**
 * The main page's install card: shown when the install service offers installing and the user
 * did not put off this version; "Not now" stores the version and hides the card. t is the main
 * page's text lookup (without it, the card's own English texts).
 */
export function InstallCard(props: { client: Caller; storage: DismissStore; t?: Texts }) {
  const { client, storage } = props;
  const t = props.t ?? defaultTextsFor("en");
  const api = useMemo(() => setupAPI(client), [client]);
  const [state, setState] = useState<SetupState | null>(null);
  const [hidden, setHidden] = useState(false);
  useEffect(() => {
    let live = true;
    void api.getState().then((s) => {
      if (live) setState(s);
    });
    return () => {
      live = false;
    };
  }, [api]);

  if (hidden || !state || !cardVisible(state, storage)) return null;
  const notNow = () => {
    setHidden(true);
    void Promise.resolve(dismissCard(state, storage)).catch(() => undefined);
  };
  return <InstallView api={api} t={t} card onNotNow={notNow} />;
}
