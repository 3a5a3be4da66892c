// The settings page (general, account, security, network, video, extra trust, session
// defaults, about with updates and licences), its lock while a viewer controls input, and the
// audit page.
import { useCallback, useEffect, useMemo, useState } from "react";

import { Ltr } from "../ltr";
import type { AccountModel } from "./account";
import { FirewallCard, useUpdate } from "./cards";
import { ExtraTrustCard } from "./extratrust/ExtraTrust";
import { FormatID } from "./id";
import {
  APP,
  DEVICE_NAME_LIMIT,
  HOST,
  LANGUAGES,
  NOTICES_PATH,
  PANEL,
  PROXY_LIMIT,
  UPDATE,
  acceptNotices,
  auditRow,
  canChangeChannel,
  dayKind,
  networkErrorKey,
  notesURL,
  parseAudit,
  parseNetwork,
  parseNetworkAnswer,
  parseSettingsAnswer,
  parseUpdateState,
  settingsErrorKey,
  switchAllowed,
  validProxy,
  viewerControls,
  withSwitch,
  withoutBlocked,
} from "./logic";
import type { AuditRecord, General, Identity, Network, Settings } from "./logic";
import {
  CONTACTS_KEY,
  DEFAULTS_KEY,
  PROFILE_KEY,
  PROFILE_NAME_LIMIT,
  profileRecord,
  readContacts,
  readDefaults,
  readProfileName,
} from "./records";
import type { Page } from "./shell";
import { useEnv, useEvent, useStored } from "./ui";

/** Whether a viewer controls this computer's input now (any panel session with "input.control"). */
export function useViewerControls(): boolean {
  const { client } = useEnv();
  const [locked, setLocked] = useState(false);
  useEffect(() => {
    let live = true;
    client.call<unknown>(PANEL + ".GetState").then(
      (v) => live && setLocked(viewerControls(v)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client]);
  const onState = useCallback((data: unknown) => setLocked(viewerControls(data)), []);
  useEvent("panel:state", onState);
  return locked;
}

function useContactName(): (id: string) => string | undefined {
  const [raw] = useStored(CONTACTS_KEY);
  return useMemo(() => {
    const byId = new Map(readContacts(raw).map((c) => [c.id, c.name]));
    return (id: string) => byId.get(id) || undefined;
  }, [raw]);
}

export interface SettingsProps {
  identity: Identity | null;
  reread: () => void;
  settings: Settings | null;
  setSettings: (s: Settings) => void;
  account: AccountModel;
  go: (p: Page) => void;
}

export function SettingsPage({ identity, reread, settings, setSettings, account, go }: SettingsProps) {
  const { client, t } = useEnv();
  const locked = useViewerControls();
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);

  const save = (next: Settings | null, field: string) => {
    if (!next) {
      setErrors((e) => ({ ...e, [field]: "settings.error.locked" }));
      return;
    }
    setSaving(true);
    client
      .call<unknown>(HOST + ".UpdateSettings", next)
      .then(
        (v) => {
          const a = parseSettingsAnswer(v);
          if (!a) return setErrors((e) => ({ ...e, [field]: "settings.error.failed" }));
          setSettings(a.settings);
          const key = settingsErrorKey(a.error);
          setErrors((e) => {
            const out = { ...e };
            if (key) out[field] = key;
            else delete out[field];
            return out;
          });
        },
        () => setErrors((e) => ({ ...e, [field]: "settings.error.failed" })),
      )
      .finally(() => setSaving(false));
  };

  if (!settings) return <p className="muted">{t("common.loading")}</p>;
  const g = settings.general;
  const err = (field: string) => (errors[field] ? <p role="alert">{t(errors[field]!)}</p> : null);
  const flag = (key: keyof General, label: string, inverted = false) => {
    const on = inverted ? !g[key] : (g[key] as boolean);
    return (
      <div className="row">
        <label className="switch">
          <input
            type="checkbox"
            role="switch"
            checked={on}
            disabled={saving || !switchAllowed(key, !(g[key] as boolean), locked)}
            onChange={(e) => {
              const value = inverted ? !e.target.checked : e.target.checked;
              save(withSwitch(settings, key, value, locked), key);
            }}
          />
          {t(label)}
        </label>
        {err(key)}
      </div>
    );
  };

  return (
    <div className="page settings">
      <h2>{t("nav.settings")}</h2>
      {locked ? (
        <p className="locked" role="status">
          {t("settings.locked")}
        </p>
      ) : null}

      <section className="card">
        <h3>{t("settings.general")}</h3>
        <DeviceName settings={settings} save={save} />
        {err("device_name")}
        <label className="row">
          {t("settings.language")}
          <select value={g.language} onChange={(e) => save({ ...settings, general: { ...g, language: e.target.value } }, "language")}>
            <option value="">{t("settings.language.system")}</option>
            {LANGUAGES.map((l) => (
              <option key={l} value={l}>
                {t("language." + l)}
              </option>
            ))}
          </select>
        </label>
        {err("language")}
        <label className="row">
          {t("settings.theme")}
          <select value={g.theme || "system"} onChange={(e) => save({ ...settings, general: { ...g, theme: e.target.value } }, "theme")}>
            {(["system", "light", "dark"] as const).map((th) => (
              <option key={th} value={th}>
                {t("settings.theme." + th)}
              </option>
            ))}
          </select>
        </label>
        {err("theme")}
        <ProfileName />
        <Autostart />
        <p className="muted">
          {t("settings.version", { version: identity?.version ?? "" })} · {t("settings.protocol", { proto: "kep/1" })}
        </p>
      </section>

      <section className="card">
        <h3>{t("nav.account")}</h3>
        {account.state?.signed_in ? (
          <button type="button" onClick={() => go("account")}>
            {t("account.openProfile")}
          </button>
        ) : (
          <button type="button" disabled={!account.state?.available} onClick={() => go("login")}>
            {t("account.signIn")}
          </button>
        )}
      </section>

      <section className="card">
        <h3>{t("settings.security")}</h3>
        {flag("sound_on_request", "settings.sound")}
        {flag("chat_off", "settings.chat", true)}
        {flag("annotations_on", "settings.annotations")}
        <BlockedIDs settings={settings} locked={locked} save={save} />
        {err("blocked_ids")}
        <KnownDevices />
        <button type="button" onClick={() => go("audit")}>
          {t("settings.openAudit")}
        </button>
        <ResetIdentity locked={locked} reread={reread} />
      </section>

      <section className="card">
        <h3>{t("settings.network")}</h3>
        {flag("hide_ip", "settings.hideIp")}
        <NetworkSection />
        <FirewallCard />
      </section>

      <section className="card">
        <h3>{t("settings.video")}</h3>
        {flag("hardware_encoding_off", "settings.hardware", true)}
      </section>

      <ExtraTrustCard client={client} t={t} />

      <SessionDefaults />

      <section className="card">
        <h3>{t("settings.about")}</h3>
        <p>{t("settings.version", { version: identity?.version ?? "" })}</p>
        {identity?.fingerprint ? (
          <p>
            {t("connect.fingerprint")}: <code>{identity.fingerprint}</code>
          </p>
        ) : null}
        {identity?.certNotAfter ? (
          <p>{t("settings.certExpiry", { date: new Date(identity.certNotAfter).toLocaleDateString() })}</p>
        ) : null}
        <UpdateSection />
        <Licences />
        <button type="button" className="link" onClick={() => client.call(APP + ".OpenHelp").catch(() => {})}>
          {t("common.help")}
        </button>
      </section>
    </div>
  );
}

function DeviceName({ settings, save }: { settings: Settings; save: (s: Settings, field: string) => void }) {
  const { t } = useEnv();
  const [name, setName] = useState(settings.general.device_name);
  useEffect(() => setName(settings.general.device_name), [settings.general.device_name]);
  const changed = name.trim() !== settings.general.device_name;
  return (
    <div className="row">
      <label>
        {t("settings.deviceName")}
        <input value={name} maxLength={DEVICE_NAME_LIMIT} onChange={(e) => setName(e.target.value)} />
      </label>
      {changed ? (
        <button
          type="button"
          onClick={() => save({ ...settings, general: { ...settings.general, device_name: name.trim() } }, "device_name")}
        >
          {t("common.save")}
        </button>
      ) : null}
    </div>
  );
}

/** The name this computer's user shows to partners in sessions ("kestrova.profile"). */
function ProfileName() {
  const { t } = useEnv();
  const [raw, write] = useStored(PROFILE_KEY);
  const stored = readProfileName(raw);
  const [name, setName] = useState(stored);
  useEffect(() => setName(stored), [stored]);
  return (
    <div className="row">
      <label>
        {t("settings.profileName")}
        <input value={name} maxLength={PROFILE_NAME_LIMIT} onChange={(e) => setName(e.target.value)} />
      </label>
      {name.trim() !== stored ? (
        <button type="button" onClick={() => write(profileRecord(name))}>
          {t("common.save")}
        </button>
      ) : null}
    </div>
  );
}

interface AutostartView {
  available: boolean;
  enabled: boolean;
  target: string;
  portable: boolean;
  error: string;
}

function parseAutostart(v: unknown): AutostartView | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.available !== "boolean" || typeof o.enabled !== "boolean") return null;
  return {
    available: o.available,
    enabled: o.enabled,
    target: typeof o.target === "string" ? o.target : "",
    portable: o.portable === true,
    error: typeof o.error === "string" ? o.error : "",
  };
}

function Autostart() {
  const { client, t } = useEnv();
  const [state, setState] = useState<AutostartView | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    client.call<unknown>(HOST + ".GetAutostart").then(
      (v) => setState(parseAutostart(v)),
      () => setFailed(true),
    );
  }, [client]);
  if (!state) return failed ? <p className="muted">{t("settings.autostart.unavailable")}</p> : null;
  return (
    <div className="row">
      <label className="switch">
        <input
          type="checkbox"
          role="switch"
          checked={state.enabled}
          disabled={!state.available}
          onChange={(e) =>
            client.call<unknown>(HOST + ".SetAutostart", e.target.checked).then(
              (v) => {
                const r = v as { state?: unknown; error?: unknown } | null;
                const s = parseAutostart(r?.state);
                if (s) setState({ ...s, error: typeof r?.error === "string" && r.error ? r.error : s.error });
                else setFailed(true);
              },
              () => setFailed(true),
            )
          }
        />
        {t("settings.autostart")}
      </label>
      {!state.available ? <p className="muted">{t("settings.autostart.unavailable")}</p> : null}
      {state.target ? <p className="muted">{state.target}</p> : null}
      {state.portable ? <p className="warning">{t("settings.autostart.portable")}</p> : null}
      {state.error || failed ? <p role="alert">{t("settings.autostart.error")}</p> : null}
    </div>
  );
}

function BlockedIDs({ settings, locked, save }: { settings: Settings; locked: boolean; save: (s: Settings | null, f: string) => void }) {
  const { t } = useEnv();
  const ids = settings.security.blocked_ids;
  return (
    <div className="row">
      <h4>{t("settings.blocked")}</h4>
      {ids.length === 0 ? <p className="muted">{t("settings.blocked.none")}</p> : null}
      <ul className="list">
        {ids.map((id) => (
          <li key={id}>
            <Ltr>{FormatID(id)}</Ltr>
            <button type="button" disabled={locked} onClick={() => save(withoutBlocked(settings, id, locked), "blocked_ids")}>
              {t("common.remove")}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function KnownDevices() {
  const { client, t } = useEnv();
  const nameOf = useContactName();
  const [list, setList] = useState<Array<{ id: string; fingerprint: string; connections: number }>>([]);
  useEffect(() => {
    client.call<unknown>(HOST + ".GetKnownDevices").then(
      (v) =>
        setList(
          Array.isArray(v)
            ? v.filter(
                (d): d is { id: string; fingerprint: string; connections: number } =>
                  typeof d === "object" && d !== null && typeof d.id === "string" && typeof d.connections === "number",
              )
            : [],
        ),
      () => {},
    );
  }, [client]);
  return (
    <div className="row">
      <h4>{t("settings.known")}</h4>
      {list.length === 0 ? <p className="muted">{t("settings.known.none")}</p> : null}
      <ul className="list">
        {list.map((d) => (
          <li key={d.id}>
            <span>{nameOf(d.id) ?? <Ltr>{FormatID(d.id)}</Ltr>}</span>
            <span className="muted">{d.fingerprint}</span>
            <span>{t("settings.known.connections", { n: d.connections })}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function ResetIdentity({ locked, reread }: { locked: boolean; reread: () => void }) {
  const { client, t } = useEnv();
  const [asking, setAsking] = useState(false);
  const [working, setWorking] = useState(false);
  const [failed, setFailed] = useState(false);
  return (
    <div className="row">
      <button type="button" className="danger" disabled={locked} onClick={() => setAsking(true)}>
        {t("settings.reset")}
      </button>
      {failed ? <p role="alert">{t("settings.reset.failed")}</p> : null}
      {asking ? (
        <div className="backdrop">
          <div role="dialog" aria-modal="true" className="dialog">
            <h2>{t("settings.reset")}</h2>
            <p>{t("settings.reset.confirm")}</p>
            <div className="actions">
              <button
                type="button"
                className="danger"
                disabled={working || locked}
                onClick={() => {
                  setWorking(true);
                  setFailed(false);
                  client
                    .call(APP + ".ResetIdentity")
                    .then(reread, () => setFailed(true))
                    .finally(() => {
                      setWorking(false);
                      setAsking(false);
                    });
                }}
              >
                {t("settings.reset.do")}
              </button>
              <button type="button" onClick={() => setAsking(false)}>
                {t("common.cancel")}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function NetworkSection() {
  const { client, t } = useEnv();
  const [net, setNet] = useState<Network | null>(null);
  // The chosen proxy mode: "custom" is sent only together with a valid address.
  const [mode, setMode] = useState("");
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const take = useCallback((n: Network) => {
    setNet(n);
    setMode(n.proxy_mode);
  }, []);
  useEffect(() => {
    client.call<unknown>(HOST + ".GetNetwork").then(
      (v) => {
        const n = parseNetwork(v);
        if (!n) return setError("settings.error.network");
        take(n);
        setAddress(n.proxy_url);
      },
      () => setError("settings.error.network"),
    );
  }, [client, take]);
  const onNetwork = useCallback(
    (data: unknown) => {
      const n = parseNetwork(data);
      if (n) take(n);
    },
    [take],
  );
  useEvent("host:network", onNetwork);
  if (!net) return error ? <p role="alert">{t(error)}</p> : null;
  const send = (next: Network) => {
    setError(null);
    client.call<unknown>(HOST + ".UpdateNetwork", next).then(
      (v) => {
        const a = parseNetworkAnswer(v);
        if (!a) return setError("settings.error.network");
        take(a.network);
        setError(networkErrorKey(a.error));
      },
      () => setError("settings.error.network"),
    );
  };
  const commitAddress = () => {
    const a = address.trim();
    if (a === "" || (a === net.proxy_url && net.proxy_mode === "custom")) return;
    if (!validProxy(a)) return setError("settings.proxy.invalid");
    send({ ...net, proxy_mode: "custom", proxy_url: a });
  };
  const chooseMode = (m: string) => {
    setMode(m);
    setError(null);
    if (m !== "custom") send({ ...net, proxy_mode: m });
    else if (validProxy(address.trim())) send({ ...net, proxy_mode: m, proxy_url: address.trim() });
  };
  return (
    <div>
      <div className="row">
        <label className="switch">
          <input type="checkbox" role="switch" checked={net.force_turn} onChange={(e) => send({ ...net, force_turn: e.target.checked })} />
          {t("settings.relayOnly")}
        </label>
      </div>
      <label className="row">
        {t("settings.proxy")}
        <select value={mode} onChange={(e) => chooseMode(e.target.value)}>
          {(["system", "none", "custom"] as const).map((m) => (
            <option key={m} value={m}>
              {t("settings.proxy." + m)}
            </option>
          ))}
        </select>
      </label>
      {mode === "custom" ? (
        <label className="row">
          {t("settings.proxy.address")}
          <input
            value={address}
            maxLength={PROXY_LIMIT}
            placeholder="socks5://proxy.example:1080"
            aria-invalid={address.trim() !== "" && !validProxy(address.trim())}
            onChange={(e) => setAddress(e.target.value)}
            onBlur={commitAddress}
            onKeyDown={(e) => {
              if (e.key === "Enter") (e.target as HTMLInputElement).blur();
            }}
          />
        </label>
      ) : null}
      {error ? <p role="alert">{t(error)}</p> : null}
    </div>
  );
}

function SessionDefaults() {
  const { t } = useEnv();
  const [raw, write] = useStored(DEFAULTS_KEY);
  const d = readDefaults(raw);
  return (
    <section className="card">
      <h3>{t("settings.defaults")}</h3>
      <label className="row">
        {t("settings.defaults.quality")}
        <select value={d.quality} onChange={(e) => write(JSON.stringify({ ...d, quality: e.target.value }))}>
          {(["speed", "balanced", "quality"] as const).map((q) => (
            <option key={q} value={q}>
              {t("settings.defaults.quality." + q)}
            </option>
          ))}
        </select>
      </label>
      <label className="row">
        {t("settings.defaults.scale")}
        <select value={d.scale} onChange={(e) => write(JSON.stringify({ ...d, scale: e.target.value }))}>
          {(["fit", "actual"] as const).map((s) => (
            <option key={s} value={s}>
              {t("settings.defaults.scale." + s)}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

function lastCheckText(t: (k: string, v?: Record<string, string>) => string, iso: string): string {
  const ms = Date.parse(iso);
  if (!Number.isFinite(ms)) return "";
  const d = new Date(ms);
  const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  const kind = dayKind(ms, Date.now());
  return kind === "date" ? d.toLocaleDateString() : t("time." + kind, { time });
}

function UpdateSection() {
  const { client, t } = useEnv();
  const [state, setState] = useUpdate();
  const [failed, setFailed] = useState(false);
  if (!state) return null;
  const act = (p: Promise<unknown>) =>
    p.then(
      (v) => {
        setFailed(false);
        setState(parseUpdateState(v) ?? state);
      },
      () => setFailed(true),
    );
  const notes = notesURL(state.notes_url);
  return (
    <div className="updates">
      <h4>{t("update.title")}</h4>
      <label className="row">
        {t("update.channel")}
        <select
          value={state.channel}
          disabled={!canChangeChannel(state)}
          onChange={(e) => act(client.call(UPDATE + ".SetChannel", e.target.value))}
        >
          <option value="stable">{t("update.channel.stable")}</option>
          <option value="alpha">{t("update.channel.alpha")}</option>
        </select>
      </label>
      <p>
        {t("update.status." + state.status, { version: state.available })}
        {state.error ? " · " + t("update.error." + state.error) : ""}
      </p>
      {state.last_check ? <p className="muted">{t("update.lastCheck", { when: lastCheckText(t, state.last_check) })}</p> : null}
      {notes ? (
        <a href={notes} target="_blank" rel="noreferrer noopener">
          {t("update.notes")}
        </a>
      ) : null}
      {failed ? <p role="alert">{t("update.failed")}</p> : null}
      <div className="actions">
        <button type="button" disabled={!canChangeChannel(state)} onClick={() => act(client.call(UPDATE + ".Check"))}>
          {t("update.check")}
        </button>
        <button
          type="button"
          disabled={state.status !== "available" && state.status !== "ready"}
          onClick={() => act(client.call(UPDATE + ".Update"))}
        >
          {t("update.install")}
        </button>
      </div>
    </div>
  );
}

function Licences() {
  const { t } = useEnv();
  const [text, setText] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState(false);
  const load = () => {
    setOpen(true);
    if (text !== null) return;
    setFailed(false);
    fetch(NOTICES_PATH, { cache: "no-store" })
      .then((r) => (r.ok ? r.text() : Promise.reject(new Error(String(r.status)))))
      .then((body) => {
        const ok = acceptNotices(body);
        if (ok === null) setFailed(true);
        else setText(ok);
      })
      .catch(() => setFailed(true));
  };
  return (
    <div className="licences">
      <button type="button" onClick={open ? () => setOpen(false) : load}>
        {t("settings.licences")}
      </button>
      {open && failed ? <p role="alert">{t("settings.licences.failed")}</p> : null}
      {open && text !== null ? <pre className="licence-text">{text}</pre> : null}
    </div>
  );
}

export function AuditPage({ back }: { back: () => void }) {
  const { client, t } = useEnv();
  const nameOf = useContactName();
  const [records, setRecords] = useState<AuditRecord[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    client.call<unknown>(HOST + ".GetAuditHistory").then(
      (v) => {
        const r = parseAudit(v);
        if (r) setRecords(r);
        else setFailed(true);
      },
      () => setFailed(true),
    );
  }, [client]);
  return (
    <div className="page">
      <header className="page-head">
        <button type="button" className="link" onClick={back}>
          {t("common.back")}
        </button>
        <h2>{t("audit.title")}</h2>
      </header>
      {failed ? <p role="alert">{t("audit.failed")}</p> : null}
      {records && records.length === 0 ? <p className="muted">{t("audit.empty")}</p> : null}
      {records && records.length > 0 ? (
        <table className="table">
          <thead>
            <tr>
              <th>{t("audit.time")}</th>
              <th>{t("audit.event")}</th>
              <th>{t("audit.peer")}</th>
              <th>{t("audit.details")}</th>
            </tr>
          </thead>
          <tbody>
            {records.map((r, i) => {
              const row = auditRow(r, nameOf);
              return (
                <tr key={r.seq || i}>
                  <td>{row.time}</td>
                  <td>{t(row.eventKey)}</td>
                  <td>{row.peer}</td>
                  <td className="details">{row.details}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : null}
    </div>
  );
}
