// The full shell: side navigation, the connect page with the own identity and the connect form,
// local contacts and history, the incoming-pause switch, and the cards above the pages.
import { useCallback, useEffect, useMemo, useState } from "react";

import { Ltr } from "../ltr";
import { openSession } from "./controller";
import { AccountArea, AccountDevices, AccountHistory, useAccount } from "./account";
import type { AccountView } from "./account";
import { Cards } from "./cards";
import { FormatID, canConnect, groupDigits, idDigits, idTypo } from "./id";
import { APP, HOST, dayKind, duration, networkErrorKey, parseNetwork, parseNetworkAnswer } from "./logic";
import type { Identity, Network, Settings } from "./logic";
import {
  CONTACTS_KEY,
  DROPDOWN_CONTACTS,
  HISTORY_KEY,
  addContact,
  filterContacts,
  quickContacts,
  readContacts,
  readHistory,
  reconnectIntent,
  removeContact,
  setFavorite,
  sortContacts,
} from "./records";
import type { Contact, ContactFilter, HistoryEntry, Intent } from "./records";
import { AuditPage, SettingsPage } from "./settings";
import { TitleBar } from "./titlebar";
import { CodecDialog, Notices, Readiness, copyText, useEnv, useEvent, useHostNotices, useNow, useStored } from "./ui";

export type Page = "connect" | "files" | "devices" | "history" | "settings" | "audit" | "login" | "account" | "team";

/** The navigation entry a page belongs to. */
function navOf(p: Page): Page {
  if (p === "audit" || p === "login") return "settings";
  if (p === "team") return "account";
  return p;
}

export type Connect = (id: string, intent: Intent) => void;

export interface ShellProps {
  identity: Identity | null;
  reread: () => void;
  settings: Settings | null;
  setSettings: (s: Settings) => void;
}

export function Shell({ identity, reread, settings, setSettings }: ShellProps) {
  const { client, storage, t } = useEnv();
  const [page, setPage] = useState<Page>("connect");
  const [busy, setBusy] = useState(false);
  const [connectError, setConnectError] = useState<string | null>(null);
  const [notices, dismiss] = useHostNotices();
  const account = useAccount();

  const connect = useCallback<Connect>(
    (id, intent) => {
      setBusy(true);
      setConnectError(null);
      if (page !== "files") setPage("connect");
      openSession(client, storage, id, intent, t)
        .then(setConnectError)
        .finally(() => setBusy(false));
    },
    [client, storage, t, page],
  );

  const nav: Array<[Page, string]> = [
    ["connect", "nav.connect"],
    ["devices", "nav.devices"],
    ["files", "nav.files"],
    ["history", "nav.history"],
  ];
  if (account.state?.available || account.state?.signed_in) nav.push(["account", "nav.account"]);
  nav.push(["settings", "nav.settings"]);

  const inPage = page === "connect" || page === "files";
  const cards = <Cards openAudit={() => setPage("audit")} />;

  return (
    <div className="window">
      <TitleBar />
      <div className="shell">
        <nav className="side" aria-label={t("nav.label")}>
          <h1
            className="brand"
            onMouseDown={(e) => {
              if (e.button === 0) client.startDrag().catch(() => {});
            }}
          >
            {t("app.name")}
          </h1>
          <ul>
            {nav.map(([p, key]) => (
              <li key={p}>
                <button
                  type="button"
                  aria-current={navOf(page) === p ? "page" : undefined}
                  onClick={() => setPage(p === "account" && !account.state?.signed_in ? "login" : p)}
                >
                  {t(key)}
                </button>
              </li>
            ))}
          </ul>
          <div className="side-foot">
            <Readiness identity={identity} />
            <PauseSwitch />
            <button type="button" className="link" onClick={() => client.call(APP + ".OpenHelp").catch(() => {})}>
              {t("common.help")}
            </button>
          </div>
        </nav>
        <main className="content">
          <Notices notices={notices} dismiss={dismiss} />
          {identity?.status === "cert_error" ? (
            <p className="danger-hint" role="alert">
              {t("status.cert_error.hint")}
            </p>
          ) : null}
          {inPage ? null : cards}
          {inPage ? (
            <ConnectPage
              files={page === "files"}
              identity={identity}
              reread={reread}
              busy={busy}
              error={connectError}
              connect={connect}
              cards={cards}
            />
          ) : null}
          {page === "devices" ? (
            account.state?.signed_in ? (
              <AccountDevices account={account} connect={connect} />
            ) : (
              <DevicesPage connect={connect} busy={busy} />
            )
          ) : null}
          {page === "history" ? (
            account.state?.signed_in ? (
              <AccountHistory account={account} connect={connect} />
            ) : (
              <HistoryPage
                connect={connect}
                busy={busy}
                signIn={account.state?.available ? () => setPage("login") : null}
              />
            )
          ) : null}
          {page === "settings" ? (
            <SettingsPage
              identity={identity}
              reread={reread}
              settings={settings}
              setSettings={setSettings}
              account={account}
              go={(p: Page) => setPage(p)}
            />
          ) : null}
          {page === "audit" ? <AuditPage back={() => setPage("settings")} /> : null}
          {page === "login" || page === "account" || page === "team" ? (
            <AccountArea
              page={page}
              go={(p: AccountView) => setPage(p)}
              account={account}
              deviceName={settings?.general.device_name ?? ""}
              connect={connect}
            />
          ) : null}
        </main>
      </div>
      <CodecDialog />
    </div>
  );
}

function PauseSwitch() {
  const { client, t } = useEnv();
  const [net, setNet] = useState<Network | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    client.call<unknown>(HOST + ".GetNetwork").then(
      (v) => setNet(parseNetwork(v)),
      () => {},
    );
  }, [client]);
  const onNetwork = useCallback((data: unknown) => {
    const n = parseNetwork(data);
    if (n) setNet(n);
  }, []);
  useEvent("host:network", onNetwork);
  if (!net) return null;
  const change = (on: boolean) => {
    setError(null);
    client.call<unknown>(HOST + ".UpdateNetwork", { ...net, paused_incoming: on }).then(
      (v) => {
        const a = parseNetworkAnswer(v);
        if (!a) return setError("settings.error.network");
        setNet(a.network);
        setError(networkErrorKey(a.error));
      },
      () => setError("settings.error.network"),
    );
  };
  return (
    <div className="pause">
      <label className="switch">
        <input type="checkbox" role="switch" checked={net.paused_incoming} onChange={(e) => change(e.target.checked)} />
        {t("pause.label")}
      </label>
      {error ? <p role="alert">{t(error)}</p> : null}
    </div>
  );
}

function useContacts(): [Contact[], (list: Contact[]) => void] {
  const [raw, write] = useStored(CONTACTS_KEY);
  const contacts = useMemo(() => readContacts(raw), [raw]);
  return [contacts, (list) => write(JSON.stringify(list))];
}

interface ConnectPageProps {
  files: boolean;
  identity: Identity | null;
  reread: () => void;
  busy: boolean;
  error: string | null;
  connect: Connect;
  cards: React.ReactNode;
}

function ConnectPage({ files, identity, reread, busy, error, connect, cards }: ConnectPageProps) {
  const { t } = useEnv();
  const [contacts] = useContacts();
  // The service's state comes first and the cards after the form: the partner field must stay
  // in view at the window's first size, whatever cards are showing.
  return (
    <div className="page connect-page">
      <ServiceState identity={identity} reread={reread} />
      <IdentityCard identity={identity} />
      <ConnectForm
        key={files ? "files" : "connect"}
        files={files}
        busy={busy}
        error={error}
        connect={connect}
        contacts={contacts}
        offline={identity?.status === "offline"}
      />
      {cards}
      {contacts.length > 0 ? (
        <section className="card">
          <h2>{t("connect.quick")}</h2>
          <ul className="quick">
            {quickContacts(contacts).map((c) => (
              <li key={c.id}>
                <span>{c.name || <Ltr>{FormatID(c.id)}</Ltr>}</span>
                {c.favorite ? <span aria-label={t("devices.favorite")}>★</span> : null}
                <button type="button" disabled={busy} onClick={() => connect(c.id, "control")}>
                  {t("connect.connect")}
                </button>
                <button type="button" disabled={busy} onClick={() => connect(c.id, "files")}>
                  {t("connect.sendFiles")}
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}

/**
 * Why this computer cannot connect yet and what to try, while the service is out of reach or
 * the computer has no ID yet; nothing once it is ready.
 */
function ServiceState({ identity, reread }: { identity: Identity | null; reread: () => void }) {
  const { client, t } = useEnv();
  const offline = identity?.status === "offline";
  const enrolled = identity?.enrolled === true && identity.id !== "";
  if (!offline && enrolled) return null;
  return (
    <section className={offline ? "card service-state bad" : "card service-state"} role="status">
      <h2>{t(offline ? "status.offline" : "status.unknown")}</h2>
      <p>{t(offline ? "connect.offline.reason" : "connect.registering.reason")}</p>
      {offline ? (
        <>
          {identity?.server ? (
            // Isolated left to right: an address reads the same in every language.
            <p className="service-address">{t("connect.offline.address", { server: "\u2066" + identity.server + "\u2069" })}</p>
          ) : null}
          <p className="muted">{t("connect.offline.try")}</p>
          <button type="button" onClick={() => client.call(APP + ".RetryConnection").then(reread, () => {})}>
            {t("connect.retry")}
          </button>
        </>
      ) : null}
    </section>
  );
}

function IdentityCard({ identity }: { identity: Identity | null }) {
  const { client, t } = useEnv();
  const [copied, setCopied] = useState(false);
  const enrolled = identity?.enrolled === true && identity.id !== "";
  const copy = (text: string) =>
    void copyText(text).then((ok) => {
      if (!ok) return;
      setCopied(true);
      window.setTimeout(() => setCopied(false), 2000);
    });
  return (
    <section className="card id-card">
      <p className="muted">{t("connect.yourId")}</p>
      {enrolled ? (
        <div className="own-id">
          <span className="id">
            <Ltr>{FormatID(identity.id)}</Ltr>
          </span>
          <button type="button" onClick={() => copy(identity.id)}>
            {copied ? t("common.copied") : t("common.copy")}
          </button>
          <button type="button" onClick={() => copy(t("connect.shareText", { id: FormatID(identity.id) }))}>
            {t("connect.share")}
          </button>
        </div>
      ) : (
        <p>{t(identity?.status === "offline" ? "connect.noId" : "connect.registering")}</p>
      )}
      {identity?.status === "cert_error" ? (
        <div className="actions">
          <button type="button" onClick={() => client.call(APP + ".Restart").catch(() => {})}>
            {t("connect.restart")}
          </button>
          <button type="button" className="link" onClick={() => client.call(APP + ".OpenHelp").catch(() => {})}>
            {t("common.help")}
          </button>
        </div>
      ) : null}
      {identity?.fingerprint ? (
        <p className="muted fingerprint">
          {t("connect.fingerprint")}: <code>{identity.fingerprint}</code>
        </p>
      ) : null}
    </section>
  );
}

interface ConnectFormProps {
  files: boolean;
  busy: boolean;
  error: string | null;
  connect: Connect;
  contacts: Contact[];
  offline: boolean;
}

function ConnectForm({ files, busy, error, connect, contacts, offline }: ConnectFormProps) {
  const { t } = useEnv();
  const [digits, setDigits] = useState("");
  const [intent, setIntent] = useState<Intent>(files ? "files" : "control");
  const ok = canConnect(digits, busy);
  return (
    <section className="card">
      <h2>{t(files ? "connect.filesTitle" : "connect.title")}</h2>
      <form
        className="connect-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (ok) connect(digits, intent);
        }}
      >
        <label>
          {t("connect.partnerId")}
          <input
            className="id-input"
            inputMode="numeric"
            autoComplete="off"
            list="contact-ids"
            value={groupDigits(digits)}
            placeholder="123-456-789"
            aria-invalid={idTypo(digits)}
            onChange={(e) => setDigits(idDigits(e.target.value))}
          />
        </label>
        <datalist id="contact-ids">
          {sortContacts(contacts)
            .slice(0, DROPDOWN_CONTACTS)
            .map((c) => (
              <option key={c.id} value={FormatID(c.id)}>
                {c.name}
              </option>
            ))}
        </datalist>
        {idTypo(digits) ? <p className="hint">{t("connect.typo")}</p> : null}
        <fieldset className="intents">
          {(["control", "files"] as const).map((i) => (
            <label key={i}>
              <input type="radio" name="intent" checked={intent === i} onChange={() => setIntent(i)} />
              {t("connect.intent." + i)}
            </label>
          ))}
        </fieldset>
        <button type="submit" className="primary" disabled={!ok}>
          {busy ? t("connect.busy") : t("connect.connect")}
        </button>
        {offline ? <p className="hint">{t("connect.needsService")}</p> : null}
        {error ? <p role="alert">{t(error)}</p> : null}
      </form>
    </section>
  );
}

function ContactDialog({ initial, done }: { initial?: Contact; done: () => void }) {
  const { t } = useEnv();
  const [contacts, save] = useContacts();
  const [digits, setDigits] = useState(initial?.id ?? "");
  const [name, setName] = useState(initial?.name ?? "");
  const [note, setNote] = useState(initial?.note ?? "");
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="backdrop">
      <form
        role="dialog"
        aria-modal="true"
        className="dialog"
        onSubmit={(e) => {
          e.preventDefault();
          const r = addContact(contacts, { id: digits, name, note }, Date.now());
          if (typeof r === "string") return setError("devices.error." + r);
          save(r);
          done();
        }}
      >
        <h2>{t(initial ? "devices.edit" : "devices.add")}</h2>
        <label>
          {t("devices.name")}
          <input value={name} maxLength={80} required onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          {t("connect.partnerId")}
          <input
            className="id-input"
            inputMode="numeric"
            value={groupDigits(digits)}
            disabled={!!initial}
            aria-invalid={idTypo(digits)}
            onChange={(e) => setDigits(idDigits(e.target.value))}
          />
        </label>
        {idTypo(digits) ? <p className="hint">{t("connect.typo")}</p> : null}
        <label>
          {t("devices.note")}
          <input value={note} maxLength={120} onChange={(e) => setNote(e.target.value)} />
        </label>
        {error ? <p role="alert">{t(error)}</p> : null}
        <div className="actions">
          <button type="submit" className="primary">
            {t("common.save")}
          </button>
          <button type="button" onClick={done}>
            {t("common.cancel")}
          </button>
        </div>
      </form>
    </div>
  );
}

function DevicesPage({ connect, busy }: { connect: Connect; busy: boolean }) {
  const { t } = useEnv();
  const [contacts, save] = useContacts();
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState<ContactFilter>("all");
  const [dialog, setDialog] = useState<{ contact?: Contact } | null>(null);
  const now = useNow(60_000);
  const shown = filterContacts(contacts, query, filter, now);
  return (
    <div className="page">
      <header className="page-head">
        <h2>{t("devices.title")}</h2>
        <button type="button" className="primary" onClick={() => setDialog({})}>
          {t("devices.add")}
        </button>
      </header>
      <div className="toolbar">
        <input type="search" placeholder={t("devices.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
        {(["all", "recent", "favorites"] as const).map((f) => (
          <button key={f} type="button" aria-pressed={filter === f} onClick={() => setFilter(f)}>
            {t("devices.filter." + f)}
          </button>
        ))}
      </div>
      {shown.length === 0 ? <p className="muted">{t("devices.empty")}</p> : null}
      <ul className="list">
        {shown.map((c) => (
          <li key={c.id}>
            <div>
              <strong>{c.name || <Ltr>{FormatID(c.id)}</Ltr>}</strong>{" "}
              <span className="muted">
                <Ltr>{FormatID(c.id)}</Ltr>
              </span>
              {c.note ? <p className="muted">{c.note}</p> : null}
            </div>
            <button
              type="button"
              aria-pressed={c.favorite}
              aria-label={t("devices.favorite")}
              onClick={() => save(setFavorite(contacts, c.id, !c.favorite))}
            >
              {c.favorite ? "★" : "☆"}
            </button>
            <button type="button" disabled={busy} onClick={() => connect(c.id, "control")}>
              {t("connect.connect")}
            </button>
            <button type="button" disabled={busy} onClick={() => connect(c.id, "files")}>
              {t("connect.sendFiles")}
            </button>
            <button type="button" onClick={() => setDialog({ contact: c })}>
              {t("common.edit")}
            </button>
            <button type="button" onClick={() => save(removeContact(contacts, c.id))}>
              {t("common.remove")}
            </button>
          </li>
        ))}
      </ul>
      {dialog ? <ContactDialog initial={dialog.contact} done={() => setDialog(null)} /> : null}
    </div>
  );
}

/** "today 14:03", "yesterday 09:12", or the day, month and time. */
export function startText(t: (k: string, v?: Record<string, string>) => string, ms: number, now: number): string {
  const d = new Date(ms);
  const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  const kind = dayKind(ms, now);
  if (kind !== "date") return t("time." + kind, { time });
  return d.toLocaleDateString([], { day: "numeric", month: "short" }) + " " + time;
}

interface HistoryPageProps {
  connect: Connect;
  busy: boolean;
  // Opens the sign-in page; null where this build has no accounts.
  signIn: (() => void) | null;
}

// Only the sessions this computer starts are kept here; incoming ones reach a history only
// through a signed-in account, so the page says so rather than look empty after them.
function HistoryPage({ connect, busy, signIn }: HistoryPageProps) {
  const { t } = useEnv();
  const [raw, write] = useStored(HISTORY_KEY);
  const [contacts] = useContacts();
  const entries = useMemo(() => readHistory(raw), [raw]);
  const now = useNow(60_000);
  const nameOf = (e: HistoryEntry) =>
    contacts.find((c) => c.id === e.partnerId)?.name || e.partnerName || FormatID(e.partnerId);
  return (
    <div className="page">
      <header className="page-head">
        <h2>{t("history.title")}</h2>
        <button type="button" disabled={entries.length === 0} onClick={() => write(null)}>
          {t("history.clear")}
        </button>
      </header>
      <div className="history-note" role="note">
        <p className="muted">{t(signIn ? "history.localOnly" : "history.localOnly.noAccount")}</p>
        {signIn ? (
          <button type="button" className="link" onClick={signIn}>
            {t("account.signIn")}
          </button>
        ) : null}
      </div>
      {entries.length === 0 ? (
        <p className="muted">{t("history.empty")}</p>
      ) : (
        <table className="table">
          <thead>
            <tr>
              <th>{t("history.direction")}</th>
              <th>{t("history.partner")}</th>
              <th>{t("history.mode")}</th>
              <th>{t("history.start")}</th>
              <th>{t("history.duration")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {entries.map((e, i) => (
              <tr key={i}>
                <td>{t("history.direction." + e.direction)}</td>
                <td>{nameOf(e)}</td>
                <td>{t("history.mode." + e.mode)}</td>
                <td>{startText(t, e.startedAtMs, now)}</td>
                <td>{duration(e.durationSec)}</td>
                <td>
                  <button type="button" disabled={busy} onClick={() => connect(e.partnerId, reconnectIntent(e))}>
                    {t("history.reconnect")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
