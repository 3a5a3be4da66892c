// The account area: its state and events, the device sign-in, the account page (profile,
// passkeys, sessions, teams, devices, people and invitations, privacy, export and deletion),
// the team page, the account's devices and history pages, and the step-up confirmation.
// Every resource goes through the account service's Request (accountapi.ts).
import { useCallback, useEffect, useMemo, useState } from "react";

import { AccountError, BrowserStepUp, accountCall, accountRequest, failureCode, listOf, textOf } from "./accountapi";
import { FormatID, ValidID } from "./id";
import { ACCOUNT, applyPresence, hasPasskeys, minutes, parseAccountState } from "./logic";
import type { AccountState, Presence } from "./logic";
import { CONTACTS_KEY, TEAM_BOOK_PREFIX, readContacts } from "./records";
import { useViewerControls } from "./settings";
import type { Connect } from "./shell";
import { startText } from "./shell";
import { useEnv, useEvent, useNow, useStored } from "./ui";

export type AccountView = "login" | "account" | "team" | "settings";

export interface AccountModel {
  state: AccountState | null;
  failed: boolean;
  /** A counter per scope, raised by every "account:changed" of it. */
  changed: Record<string, number>;
  presence: Map<string, Presence>;
}

export function useAccount(): AccountModel {
  const { client } = useEnv();
  const [state, setState] = useState<AccountState | null>(null);
  const [failed, setFailed] = useState(false);
  const [changed, setChanged] = useState<Record<string, number>>({});
  const [presence, setPresence] = useState<Map<string, Presence>>(new Map());
  const onState = useCallback((d: unknown) => {
    const s = parseAccountState(d);
    if (s) setState(s);
  }, []);
  const onChanged = useCallback((d: unknown) => {
    const scope = textOf(d, "scope");
    if (scope) setChanged((c) => ({ ...c, [scope]: (c[scope] ?? 0) + 1 }));
  }, []);
  const onPresence = useCallback((d: unknown) => setPresence((p) => applyPresence(p, d)), []);
  // Subscribed before GetState, so that no change between the two is lost.
  useEvent("account:state", onState);
  useEvent("account:changed", onChanged);
  useEvent("account:presence", onPresence);
  useEffect(() => {
    let live = true;
    client.call<unknown>(ACCOUNT + ".GetState").then(
      (v) => {
        if (!live) return;
        const s = parseAccountState(v);
        if (s) setState(s);
        else setFailed(true);
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [client]);
  return { state, failed, changed, presence };
}

/** A resource read at mount and again after each "account:changed" of its scope. */
function useResource(path: string | null, account: AccountModel, scope: string) {
  const { client } = useEnv();
  const [data, setData] = useState<unknown>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [bump, setBump] = useState(0);
  const version = account.changed[scope] ?? 0;
  useEffect(() => {
    if (path === null) return;
    let live = true;
    accountRequest(client, "GET", path).then(
      (v) => {
        if (!live) return;
        setData(v);
        setError(null);
      },
      (e: unknown) => live && setError(failureCode(e)),
    );
    return () => {
      live = false;
    };
  }, [client, path, version, bump]);
  return { data, error, reload: () => setBump((b) => b + 1) };
}

function Failure({ code }: { code: string | null }) {
  const { t } = useEnv();
  if (!code) return null;
  return <p role="alert">{t("account.error." + code) === "account.error." + code ? t("account.error.internal") : t("account.error." + code)}</p>;
}

// ---- step-up ----

type Sensitive = (run: () => Promise<unknown>) => Promise<void>;

/**
 * Runs a sensitive action; when the service asks for a fresh confirmation, the step-up dialog
 * opens and the action runs again once confirmed.
 */
function useSensitive(): [Sensitive, React.ReactNode, string | null] {
  const [pending, setPending] = useState<(() => Promise<unknown>) | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback<Sensitive>(async (action) => {
    setError(null);
    try {
      await action();
    } catch (e) {
      const code = failureCode(e);
      if (code === "step_up_required") setPending(() => action);
      else setError(code);
    }
  }, []);
  const dialog = pending ? (
    <StepUpDialog
      done={(ok) => {
        const action = pending;
        setPending(null);
        if (ok) void run(action);
      }}
    />
  ) : null;
  return [run, dialog, error];
}

function b64uToBytes(s: string): Uint8Array<ArrayBuffer> {
  const b = atob(s.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(s.length / 4) * 4, "="));
  const out = new Uint8Array(new ArrayBuffer(b.length));
  for (let i = 0; i < b.length; i++) out[i] = b.charCodeAt(i);
  return out;
}

function bytesToB64u(buf: ArrayBuffer): string {
  let s = "";
  for (const b of new Uint8Array(buf)) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** The passkey assertion for options the service gave (base64url members decoded and encoded). */
async function passkeyAssertion(options: Record<string, unknown>): Promise<unknown> {
  const allow = listOf(options, "allowCredentials").map((c) => ({
    type: "public-key" as const,
    id: b64uToBytes(textOf(c, "id")),
  }));
  const cred = (await navigator.credentials.get({
    publicKey: {
      challenge: b64uToBytes(textOf(options, "challenge")),
      rpId: textOf(options, "rpId") || undefined,
      allowCredentials: allow,
      userVerification: "required",
      timeout: typeof options.timeout === "number" ? options.timeout : undefined,
    },
  })) as PublicKeyCredential | null;
  if (!cred) throw new AccountError("cancelled");
  const r = cred.response as AuthenticatorAssertionResponse;
  return {
    id: cred.id,
    rawId: bytesToB64u(cred.rawId),
    type: cred.type,
    response: {
      clientDataJSON: bytesToB64u(r.clientDataJSON),
      authenticatorData: bytesToB64u(r.authenticatorData),
      signature: bytesToB64u(r.signature),
      userHandle: r.userHandle ? bytesToB64u(r.userHandle) : null,
    },
  };
}

function StepUpDialog({ done }: { done: (ok: boolean) => void }) {
  const { client, t } = useEnv();
  const [way, setWay] = useState<"choose" | "email" | "browser">("choose");
  const [code, setCode] = useState("");
  const [compare, setCompare] = useState<{ code: string; url: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [stepUp, setStepUp] = useState<BrowserStepUp | null>(null);
  useEffect(() => () => stepUp?.cancel(), [stepUp]);

  const passkey = async () => {
    setError(null);
    try {
      const options = await accountRequest(client, "POST", "/v1/account/passkey/options", { purpose: "step_up" });
      const assertion = await passkeyAssertion((options ?? {}) as Record<string, unknown>);
      await accountRequest(client, "POST", "/v1/account/passkey/login", { purpose: "step_up", credential: assertion });
      done(true);
    } catch (e) {
      setError(failureCode(e));
    }
  };
  const emailStart = () => {
    setError(null);
    accountRequest(client, "POST", "/v1/account/email/start", { purpose: "step_up" }).then(
      () => setWay("email"),
      (e: unknown) => setError(failureCode(e)),
    );
  };
  const emailVerify = () =>
    accountRequest(client, "POST", "/v1/account/email/verify", { purpose: "step_up", code }).then(
      () => done(true),
      (e: unknown) => setError(failureCode(e)),
    );
  const browser = () => {
    setError(null);
    const s = new BrowserStepUp(client, (end) => {
      if (end === "approved") done(true);
      else if (end !== "cancelled") setError(typeof end === "string" ? "stepup." + end : end.error);
    });
    setStepUp(s);
    setWay("browser");
    void s.start("account_sensitive").then(setCompare);
  };

  return (
    <div className="backdrop">
      <div role="dialog" aria-modal="true" className="dialog">
        <h2>{t("stepup.title")}</h2>
        {way === "choose" ? (
          <div className="actions column">
            {hasPasskeys(window) ? (
              <button type="button" onClick={() => void passkey()}>
                {t("stepup.passkey")}
              </button>
            ) : null}
            <button type="button" onClick={emailStart}>
              {t("stepup.email")}
            </button>
            <button type="button" onClick={browser}>
              {t("stepup.browser")}
            </button>
          </div>
        ) : null}
        {way === "email" ? (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (/^[0-9]{6}$/.test(code)) void emailVerify();
            }}
          >
            <label>
              {t("stepup.code")}
              <input inputMode="numeric" maxLength={6} value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, ""))} />
            </label>
            <button type="submit" className="primary" disabled={!/^[0-9]{6}$/.test(code)}>
              {t("common.confirm")}
            </button>
          </form>
        ) : null}
        {way === "browser" && compare ? (
          <div>
            <p>{t("stepup.compare")}</p>
            <p className="code">{compare.code}</p>
            <button type="button" onClick={() => accountCall(client, "OpenBrowser", compare.url).catch((e: unknown) => setError(failureCode(e)))}>
              {t("account.openBrowser")}
            </button>
            <p className="muted">{t("stepup.waiting")}</p>
          </div>
        ) : null}
        {error ? <p role="alert">{t(error.startsWith("stepup.") ? error : "account.error." + error)}</p> : null}
        <button
          type="button"
          onClick={() => {
            stepUp?.cancel();
            done(false);
          }}
        >
          {t("common.cancel")}
        </button>
      </div>
    </div>
  );
}

// ---- the area ----

export interface AccountAreaProps {
  page: "login" | "account" | "team";
  go: (p: AccountView) => void;
  account: AccountModel;
  deviceName: string;
  connect: Connect;
}

export function AccountArea({ page, go, account, deviceName, connect }: AccountAreaProps) {
  const [team, setTeam] = useState<string | null>(null);
  if (page === "login") return <SignIn go={go} account={account} deviceName={deviceName} />;
  if (page === "team" && team)
    return <TeamPage team={team} account={account} back={() => go("account")} connect={connect} />;
  return (
    <AccountPage
      account={account}
      deviceName={deviceName}
      go={go}
      openTeam={(id) => {
        setTeam(id);
        go("team");
      }}
    />
  );
}

function SignIn({ go, account, deviceName }: { go: (p: AccountView) => void; account: AccountModel; deviceName: string }) {
  const { client, t } = useEnv();
  const [handoff, setHandoff] = useState<{ code: string; url: string; until: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const now = useNow(1000);
  useEffect(() => {
    if (account.state?.signed_in) go("account");
  }, [account.state?.signed_in, go]);
  useEffect(() => {
    let live = true;
    setHandoff(null);
    setError(null);
    const name = deviceName.trim() || t("account.defaultDeviceName");
    accountRequest(client, "POST", "/v1/account/handoff/start", { name }).then(
      (r) => {
        if (!live) return;
        const url = textOf(r, "verify_url", "verification_uri");
        const code = textOf(r, "user_code", "code");
        const o = (r ?? {}) as Record<string, unknown>;
        const until =
          typeof o.expires === "number"
            ? o.expires
            : Date.now() + (typeof o.expires_in === "number" ? o.expires_in * 1000 : 10 * 60_000);
        setHandoff({ code, url, until });
      },
      (e: unknown) => live && setError(failureCode(e)),
    );
    return () => {
      live = false;
    };
  }, [client, deviceName, attempt, t]);
  const expired = handoff !== null && now >= handoff.until;
  return (
    <div className="page">
      <h2>{t("account.signIn")}</h2>
      <Failure code={error} />
      {handoff && !expired ? (
        <section className="card">
          {handoff.code ? (
            <>
              <p>{t("account.signIn.code")}</p>
              <p className="code">{handoff.code}</p>
            </>
          ) : null}
          <button
            type="button"
            className="primary"
            onClick={() => accountCall(client, "OpenBrowser", handoff.url).catch((e: unknown) => setError(failureCode(e)))}
          >
            {t("account.openBrowser")}
          </button>
          <p className="muted">{t("account.signIn.waiting")}</p>
        </section>
      ) : null}
      {expired || error ? (
        <button type="button" onClick={() => setAttempt((a) => a + 1)}>
          {t("account.signIn.newCode")}
        </button>
      ) : null}
      <button type="button" onClick={() => go("settings")}>
        {t("common.cancel")}
      </button>
    </div>
  );
}

function Avatar({ reference }: { reference: string }) {
  const { client, t } = useEnv();
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!reference) return;
    let live = true;
    let made: string | null = null;
    accountCall(client, "GetAvatar", reference).then(
      (v) => {
        const mime = textOf(v, "mime");
        const data = textOf(v, "data");
        if (!live || (mime !== "image/png" && mime !== "image/jpeg") || !data) return;
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        made = URL.createObjectURL(new Blob([bytes], { type: mime }));
        setUrl(made);
      },
      () => {},
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [client, reference]);
  return url ? <img className="avatar" src={url} alt={t("account.avatar")} /> : null;
}

function readFileBase64(file: File): Promise<string> {
  return file.arrayBuffer().then((buf) => {
    let s = "";
    const bytes = new Uint8Array(buf);
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  });
}

function saveJSONFile(name: string, value: unknown): void {
  const url = URL.createObjectURL(new Blob([JSON.stringify(value, null, 2)], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  window.setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

function AccountPage(props: {
  account: AccountModel;
  go: (p: AccountView) => void;
  openTeam: (id: string) => void;
  deviceName: string;
}) {
  const { account, go, openTeam, deviceName } = props;
  const { client, t } = useEnv();
  const profile = useResource("/v1/account", account, "profile");
  const [sensitive, stepUpDialog, sensitiveError] = useSensitive();
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [emailCode, setEmailCode] = useState<string | null>(null);
  const p = (profile.data ?? {}) as Record<string, unknown>;
  useEffect(() => setName(textOf(p, "name")), [profile.data]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (account.state && !account.state.signed_in) go("login");
  }, [account.state, go]);
  const act = (run: () => Promise<unknown>) => {
    setError(null);
    run().then(profile.reload, (e: unknown) => setError(failureCode(e)));
  };
  return (
    <div className="page account">
      <header className="page-head">
        <h2>{t("account.title")}</h2>
        <button type="button" onClick={() => act(() => accountRequest(client, "POST", "/v1/account/logout", {}))}>
          {t("account.signOut")}
        </button>
      </header>
      <Failure code={profile.error ?? error ?? sensitiveError} />
      <section className="card">
        <h3>{t("account.profile")}</h3>
        <Avatar reference={account.state?.avatar ?? ""} />
        <label className="row">
          {t("account.avatar")}
          <input
            type="file"
            accept="image/png,image/jpeg"
            onChange={(e) => {
              const f = e.target.files?.[0];
              if (f) act(() => readFileBase64(f).then((b64) => accountCall(client, "PutAvatar", b64)));
            }}
          />
        </label>
        <label className="row">
          {t("account.displayName")}
          <input value={name} maxLength={64} onChange={(e) => setName(e.target.value)} />
        </label>
        <button
          type="button"
          disabled={name.trim() === "" || name.trim() === textOf(p, "name")}
          onClick={() => act(() => accountRequest(client, "PATCH", "/v1/account", { name: name.trim() }))}
        >
          {t("common.save")}
        </button>
        <p>
          {t("account.email")}: {textOf(p, "email")}
        </p>
        <label className="row">
          {t("account.newEmail")}
          <input type="email" maxLength={254} value={email} onChange={(e) => setEmail(e.target.value)} />
        </label>
        {emailCode === null ? (
          <button
            type="button"
            disabled={!/^[^\s@]+@[^\s@]+$/.test(email) || email.length > 254}
            onClick={() => act(() => accountRequest(client, "POST", "/v1/account/email/start", { purpose: "email_change", email }).then(() => setEmailCode("")))}
          >
            {t("account.changeEmail")}
          </button>
        ) : (
          <div className="row">
            <input
              inputMode="numeric"
              maxLength={6}
              placeholder="000000"
              value={emailCode}
              onChange={(e) => setEmailCode(e.target.value.replace(/\D/g, ""))}
            />
            <button
              type="button"
              disabled={!/^[0-9]{6}$/.test(emailCode)}
              onClick={() =>
                act(() => accountRequest(client, "POST", "/v1/account/email/verify", { purpose: "email_change", email, code: emailCode }).then(() => setEmailCode(null)))
              }
            >
              {t("common.confirm")}
            </button>
          </div>
        )}
      </section>
      {hasPasskeys(window) ? <Passkeys account={account} sensitive={sensitive} /> : null}
      <Sessions account={account} sensitive={sensitive} />
      <Teams profile={p} openTeam={openTeam} reload={profile.reload} />
      <OwnDevices account={account} sensitive={sensitive} deviceName={deviceName} />
      <People account={account} />
      <section className="card">
        <h3>{t("account.privacy")}</h3>
        <label className="switch">
          <input
            type="checkbox"
            role="switch"
            checked={p.hide_last_seen === true}
            onChange={(e) => act(() => accountRequest(client, "PATCH", "/v1/account", { hide_last_seen: e.target.checked }))}
          />
          {t("account.hideLastSeen")}
        </label>
        <label className="row">
          {t("account.historyDays")}
          <select
            value={String(typeof p.history_days === "number" ? p.history_days : 0)}
            onChange={(e) => act(() => accountRequest(client, "PATCH", "/v1/account", { history_days: Number(e.target.value) }))}
          >
            {[0, 7, 30, 90, 365].map((d) => (
              <option key={d} value={d}>
                {d === 0 ? t("account.historyOff") : t("account.days", { n: d })}
              </option>
            ))}
          </select>
        </label>
      </section>
      <section className="card">
        <h3>{t("account.data")}</h3>
        <button
          type="button"
          onClick={() => void sensitive(() => accountRequest(client, "GET", "/v1/account/export").then((v) => saveJSONFile("kestrova-account.json", v)))}
        >
          {t("account.export")}
        </button>
        <button type="button" className="danger" onClick={() => void sensitive(() => accountRequest(client, "DELETE", "/v1/account"))}>
          {t("account.delete")}
        </button>
      </section>
      {stepUpDialog}
    </div>
  );
}

function Passkeys({ account, sensitive }: { account: AccountModel; sensitive: Sensitive }) {
  const { client, t } = useEnv();
  const list = useResource("/v1/account/passkeys", account, "profile");
  const add = async () => {
    const o = (await accountRequest(client, "POST", "/v1/account/passkey/options", { purpose: "register" })) as Record<string, unknown>;
    const user = (o.user ?? {}) as Record<string, unknown>;
    const cred = (await navigator.credentials.create({
      publicKey: {
        challenge: b64uToBytes(textOf(o, "challenge")),
        rp: { id: textOf(o.rp, "id") || undefined, name: textOf(o.rp, "name") || "Kestrova" },
        user: { id: b64uToBytes(textOf(user, "id")), name: textOf(user, "name"), displayName: textOf(user, "displayName", "name") },
        pubKeyCredParams: [
          { type: "public-key", alg: -7 },
          { type: "public-key", alg: -8 },
        ],
        authenticatorSelection: { userVerification: "required", residentKey: "preferred" },
      },
    })) as PublicKeyCredential | null;
    if (!cred) throw new AccountError("cancelled");
    const r = cred.response as AuthenticatorAttestationResponse;
    await accountRequest(client, "POST", "/v1/account/passkey/register", {
      id: cred.id,
      rawId: bytesToB64u(cred.rawId),
      type: cred.type,
      response: { clientDataJSON: bytesToB64u(r.clientDataJSON), attestationObject: bytesToB64u(r.attestationObject) },
    });
    list.reload();
  };
  const keys = listOf(list.data, "passkeys");
  return (
    <section className="card">
      <h3>{t("account.passkeys")}</h3>
      <Failure code={list.error} />
      <ul className="list">
        {keys.map((k) => (
          <li key={textOf(k, "id", "credential")}>
            <span>{textOf(k, "name", "label") || textOf(k, "id", "credential")}</span>
            {k.reviewed === false ? (
              <button
                type="button"
                onClick={() => void sensitive(() => accountRequest(client, "POST", "/v1/account/passkeys/review", { id: textOf(k, "id", "credential") }).then(list.reload))}
              >
                {t("account.passkeys.confirm")}
              </button>
            ) : null}
            <button
              type="button"
              onClick={() =>
                void sensitive(() =>
                  accountRequest(client, "DELETE", "/v1/account/passkeys/" + encodeURIComponent(textOf(k, "id", "credential"))).then(list.reload),
                )
              }
            >
              {t("common.remove")}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => void sensitive(add)}>
        {t("account.passkeys.add")}
      </button>
    </section>
  );
}

function Sessions({ account, sensitive }: { account: AccountModel; sensitive: Sensitive }) {
  const { client, t } = useEnv();
  const list = useResource("/v1/account/sessions", account, "sessions");
  return (
    <section className="card">
      <h3>{t("account.sessions")}</h3>
      <Failure code={list.error} />
      <ul className="list">
        {listOf(list.data, "sessions").map((s) => (
          <li key={textOf(s, "id")}>
            <span>{textOf(s, "name", "agent", "device") || textOf(s, "id")}</span>
            {s.current === true ? <span className="muted">{t("account.sessions.current")}</span> : null}
            <button
              type="button"
              onClick={() =>
                void sensitive(() => accountRequest(client, "DELETE", "/v1/account/sessions/" + encodeURIComponent(textOf(s, "id"))).then(list.reload))
              }
            >
              {t("account.sessions.end")}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Teams({ profile, openTeam, reload }: { profile: Record<string, unknown>; openTeam: (id: string) => void; reload: () => void }) {
  const { client, t } = useEnv();
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  return (
    <section className="card">
      <h3>{t("account.teams")}</h3>
      <Failure code={error} />
      <ul className="list">
        {listOf(profile, "teams").map((team) => (
          <li key={textOf(team, "id")}>
            <span>{textOf(team, "name") || textOf(team, "id")}</span>
            <button type="button" onClick={() => openTeam(textOf(team, "id"))}>
              {t("common.open")}
            </button>
          </li>
        ))}
      </ul>
      <div className="row">
        <input value={name} maxLength={64} placeholder={t("account.teams.name")} onChange={(e) => setName(e.target.value)} />
        <button
          type="button"
          disabled={name.trim() === ""}
          onClick={() =>
            accountRequest(client, "POST", "/v1/teams", { name: name.trim() }).then(
              () => {
                setName("");
                reload();
              },
              (e: unknown) => setError(failureCode(e)),
            )
          }
        >
          {t("account.teams.create")}
        </button>
      </div>
    </section>
  );
}

function OwnDevices({ account, sensitive, deviceName }: { account: AccountModel; sensitive: Sensitive; deviceName: string }) {
  const { client, t } = useEnv();
  const locked = useViewerControls();
  const list = useResource("/v1/account/devices", account, "devices");
  const [names, setNames] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  return (
    <section className="card">
      <h3>{t("account.devices")}</h3>
      <Failure code={list.error ?? error} />
      <ul className="list">
        {listOf(list.data, "devices").map((d) => {
          const id = textOf(d, "id");
          const p = account.presence.get(id);
          return (
            <li key={id}>
              <PresenceDot p={p} />
              <input
                value={names[id] ?? textOf(d, "name")}
                maxLength={64}
                aria-label={t("account.devices.rename")}
                onChange={(e) => setNames((n) => ({ ...n, [id]: e.target.value }))}
              />
              <button
                type="button"
                disabled={!names[id] || names[id] === textOf(d, "name")}
                onClick={() =>
                  accountRequest(client, "PATCH", "/v1/account/devices/" + encodeURIComponent(id), { name: names[id]!.trim() }).then(
                    list.reload,
                    (e: unknown) => setError(failureCode(e)),
                  )
                }
              >
                {t("account.devices.rename")}
              </button>
              <button
                type="button"
                onClick={() =>
                  void sensitive(() => accountRequest(client, "DELETE", "/v1/account/devices/" + encodeURIComponent(id)).then(list.reload))
                }
              >
                {t("account.devices.unlink")}
              </button>
            </li>
          );
        })}
      </ul>
      {account.state && !account.state.linked ? (
        <>
          <button
            type="button"
            disabled={locked}
            onClick={() => accountCall(client, "LinkThisDevice", deviceName.trim() || t("account.defaultDeviceName")).then(list.reload, (e: unknown) => setError(failureCode(e)))}
          >
            {t("account.devices.link")}
          </button>
          {locked ? <p className="muted">{t("account.error.remote_control")}</p> : null}
        </>
      ) : null}
    </section>
  );
}

function PresenceDot({ p }: { p: Presence | undefined }) {
  const { t } = useEnv();
  if (!p) return <span className="presence unknown">{t("presence.unknown")}</span>;
  if (p.online) return <span className="presence online">{t("presence.online")}</span>;
  return (
    <span className="presence offline">
      {p.lastSeen > 0 ? t("presence.lastSeen", { when: new Date(p.lastSeen).toLocaleString() }) : t("presence.offline")}
    </span>
  );
}

function People({ account }: { account: AccountModel }) {
  const { client, t } = useEnv();
  const contacts = useResource("/v1/account/contacts", account, "contacts");
  const invites = useResource("/v1/account/invites", account, "invites");
  const own = useResource("/v1/account/devices", account, "devices");
  const [email, setEmail] = useState("");
  const [token, setToken] = useState("");
  const [share, setShare] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [link, setLink] = useState("");
  const run = (p: Promise<unknown>, after?: () => void) =>
    p.then(
      () => {
        setError(null);
        after?.();
      },
      (e: unknown) => setError(failureCode(e)),
    );
  const devices = listOf(own.data, "devices");
  return (
    <section className="card">
      <h3>{t("account.people")}</h3>
      <Failure code={contacts.error ?? error} />
      <ul className="list">
        {listOf(contacts.data, "contacts").map((c) => {
          const user = textOf(c, "id", "user_id", "user");
          const seen = listOf(c, "devices").map((d) => textOf(d, "id"));
          return (
            <li key={user}>
              <span>{textOf(c, "name", "email") || user}</span>
              <span className="muted">{t("account.people.sees", { n: seen.length })}</span>
              <button
                type="button"
                onClick={() =>
                  run(
                    accountRequest(client, "PUT", `/v1/account/contacts/${encodeURIComponent(user)}/devices`, {
                      devices: devices.map((d) => textOf(d, "id")),
                    }),
                    contacts.reload,
                  )
                }
              >
                {t("account.people.shareAll")}
              </button>
              <button type="button" onClick={() => run(accountRequest(client, "DELETE", "/v1/account/contacts/" + encodeURIComponent(user)), contacts.reload)}>
                {t("common.remove")}
              </button>
              <button type="button" onClick={() => run(accountRequest(client, "PUT", "/v1/account/blocks/" + encodeURIComponent(user), {}), contacts.reload)}>
                {t("account.people.block")}
              </button>
            </li>
          );
        })}
      </ul>
      <h4>{t("account.invites")}</h4>
      <ul className="list">
        {listOf(invites.data, "invites").map((i) => (
          <li key={textOf(i, "id")}>
            <span>{textOf(i, "email") || textOf(i, "url", "link") || textOf(i, "id")}</span>
            <button type="button" onClick={() => run(accountRequest(client, "DELETE", "/v1/account/invites/" + encodeURIComponent(textOf(i, "id"))), invites.reload)}>
              {t("account.invites.revoke")}
            </button>
          </li>
        ))}
      </ul>
      <div className="row">
        <input type="email" maxLength={254} value={email} placeholder={t("account.email")} onChange={(e) => setEmail(e.target.value)} />
        <button
          type="button"
          onClick={() =>
            accountRequest(client, "POST", "/v1/account/invites", email.trim() ? { email: email.trim() } : {}).then(
              (r) => {
                setLink(textOf(r, "url", "link"));
                setEmail("");
                invites.reload();
              },
              (e: unknown) => setError(failureCode(e)),
            )
          }
        >
          {email.trim() ? t("account.invites.email") : t("account.invites.link")}
        </button>
      </div>
      {link ? <p className="code">{link}</p> : null}
      <h4>{t("account.invites.accept")}</h4>
      <div className="row">
        <input value={token} placeholder={t("account.invites.token")} onChange={(e) => setToken(e.target.value.trim())} />
      </div>
      {devices.map((d) => (
        <label key={textOf(d, "id")} className="row">
          <input
            type="checkbox"
            checked={share.has(textOf(d, "id"))}
            onChange={(e) =>
              setShare((s) => {
                const out = new Set(s);
                if (e.target.checked) out.add(textOf(d, "id"));
                else out.delete(textOf(d, "id"));
                return out;
              })
            }
          />
          {textOf(d, "name") || textOf(d, "id")}
        </label>
      ))}
      <button
        type="button"
        disabled={token === ""}
        onClick={() =>
          run(accountRequest(client, "POST", "/v1/account/invites/accept", { token, devices: [...share] }), () => {
            setToken("");
            contacts.reload();
          })
        }
      >
        {t("account.invites.acceptDo")}
      </button>
    </section>
  );
}

function TeamPage({ team, account, back, connect }: { team: string; account: AccountModel; back: () => void; connect: Connect }) {
  const { client, storage, t } = useEnv();
  const base = "/v1/teams/" + encodeURIComponent(team);
  const info = useResource(base, account, "teams");
  const devices = useResource(base + "/devices", account, "teams");
  const book = useResource(base + "/book", account, "book");
  const log = useResource(base + "/log", account, "teams");
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (book.data !== undefined) storage.setItem(TEAM_BOOK_PREFIX + team, String(Date.now())).catch(() => {});
  }, [book.data, storage, team]);
  const i = (info.data ?? {}) as Record<string, unknown>;
  const me = account.state?.user_id ?? "";
  const owner = listOf(i, "members").some((m) => textOf(m, "id", "user_id") === me && textOf(m, "role") === "owner");
  const run = (p: Promise<unknown>, after?: () => void) => p.then(after, (e: unknown) => setError(failureCode(e)));
  return (
    <div className="page">
      <header className="page-head">
        <button type="button" className="link" onClick={back}>
          {t("common.back")}
        </button>
        <h2>{textOf(i, "name") || t("account.team")}</h2>
      </header>
      <Failure code={info.error ?? error} />
      <section className="card">
        <h3>{t("account.team.members")}</h3>
        <ul className="list">
          {listOf(i, "members").map((m) => (
            <li key={textOf(m, "id", "user_id")}>
              <span>{textOf(m, "name", "email") || textOf(m, "id", "user_id")}</span>
              <span className="muted">{t("account.team.role." + (textOf(m, "role") || "member"))}</span>
              {owner && textOf(m, "id", "user_id") !== me ? (
                <button
                  type="button"
                  onClick={() => run(accountRequest(client, "DELETE", `${base}/members/${encodeURIComponent(textOf(m, "id", "user_id"))}`), info.reload)}
                >
                  {t("common.remove")}
                </button>
              ) : null}
            </li>
          ))}
        </ul>
      </section>
      <section className="card">
        <h3>{t("account.team.devices")}</h3>
        <DeviceRows rows={listOf(devices.data, "devices")} account={account} connect={connect} />
      </section>
      <section className="card">
        <h3>{t("account.book")}</h3>
        <DeviceRows rows={listOf(book.data, "entries")} account={account} connect={connect} />
      </section>
      <section className="card">
        <h3>{t("account.team.log")}</h3>
        <ul className="list">
          {listOf(log.data, "entries").map((e, n) => (
            <li key={n}>
              {typeof e.time === "number" ? new Date(e.time).toLocaleString() + " · " : ""}
              {textOf(e, "event", "action")} {textOf(e, "actor", "user")}
            </li>
          ))}
        </ul>
      </section>
      {owner ? (
        <button type="button" className="danger" onClick={() => run(accountRequest(client, "DELETE", base), back)}>
          {t("account.team.delete")}
        </button>
      ) : (
        <button type="button" className="danger" onClick={() => run(accountRequest(client, "DELETE", `${base}/members/${encodeURIComponent(me)}`), back)}>
          {t("account.team.leave")}
        </button>
      )}
    </div>
  );
}

/** Rows of devices or address-book entries, each with its presence and the two connect intents. */
function DeviceRows(props: {
  rows: Array<Record<string, unknown>>;
  account: AccountModel;
  connect: Connect;
  favourites?: Set<string>;
  onFavourite?: (id: string, on: boolean) => void;
}) {
  const { rows, account, connect, favourites, onFavourite } = props;
  const { t } = useEnv();
  return (
    <ul className="list">
      {rows.map((d, n) => {
        const id = textOf(d, "device_id", "id");
        const fav = favourites?.has(id) ?? false;
        return (
          <li key={id + n}>
            <PresenceDot p={account.presence.get(id)} />
            <span>{textOf(d, "label", "name") || FormatID(id)}</span>
            <span className="muted">{ValidID(id) ? FormatID(id) : ""}</span>
            {textOf(d, "group") ? <span className="muted">{textOf(d, "group")}</span> : null}
            {onFavourite ? (
              <button type="button" aria-pressed={fav} aria-label={t("devices.favorite")} onClick={() => onFavourite(id, !fav)}>
                {fav ? "★" : "☆"}
              </button>
            ) : null}
            {ValidID(id) ? (
              <>
                <button type="button" onClick={() => connect(id, "control")}>
                  {t("connect.connect")}
                </button>
                <button type="button" onClick={() => connect(id, "files")}>
                  {t("connect.sendFiles")}
                </button>
              </>
            ) : null}
          </li>
        );
      })}
    </ul>
  );
}

/** One team's devices, as a group of the account devices page. */
function TeamDevices(props: {
  team: Record<string, unknown>;
  account: AccountModel;
  connect: Connect;
  keep: (rows: Array<Record<string, unknown>>) => Array<Record<string, unknown>>;
  favourites: Set<string>;
  onFavourite: (id: string, on: boolean) => void;
}) {
  const { team, account, connect, keep, favourites, onFavourite } = props;
  const { t } = useEnv();
  const devices = useResource("/v1/teams/" + encodeURIComponent(textOf(team, "id")) + "/devices", account, "teams");
  const rows = keep(listOf(devices.data, "devices"));
  if (rows.length === 0) return null;
  return (
    <section className="card">
      <h3>{t("account.devices.team", { name: textOf(team, "name") || textOf(team, "id") })}</h3>
      <DeviceRows rows={rows} account={account} connect={connect} favourites={favourites} onFavourite={onFavourite} />
    </section>
  );
}

export const BOOK_LABEL_LIMIT = 64;
export const BOOK_GROUP_LIMIT = 32;
export const BOOK_NOTE_LIMIT = 500;

export function AccountDevices({ account, connect }: { account: AccountModel; connect: Connect }) {
  const { client, t } = useEnv();
  const [tab, setTab] = useState<"computers" | "people">("computers");
  const [onlineOnly, setOnlineOnly] = useState(false);
  const [query, setQuery] = useState("");
  const profile = useResource("/v1/account", account, "profile");
  const own = useResource("/v1/account/devices", account, "devices");
  const contacts = useResource("/v1/account/contacts", account, "contacts");
  const book = useResource("/v1/account/book", account, "book");
  const favourites = useResource("/v1/account/favourites", account, "book");
  const [entry, setEntry] = useState({ id: "", label: "", group: "", note: "", book: "" });
  const [error, setError] = useState<string | null>(null);
  const teams = listOf(profile.data, "teams");
  const favIds = new Set(listOf(favourites.data, "favourites").map((f) => textOf(f, "device_id", "id")));
  const keep = (rows: Array<Record<string, unknown>>) =>
    rows.filter((d) => {
      const id = textOf(d, "device_id", "id");
      if (onlineOnly && !account.presence.get(id)?.online) return false;
      const q = query.trim().toLowerCase();
      return q === "" || (textOf(d, "label", "name") + " " + id + " " + textOf(d, "note")).toLowerCase().includes(q);
    });
  const onFavourite = (id: string, on: boolean) =>
    accountRequest(client, on ? "PUT" : "DELETE", "/v1/account/favourites/" + encodeURIComponent(id), on ? {} : undefined).then(
      favourites.reload,
      (e: unknown) => setError(failureCode(e)),
    );
  const contactDevices = listOf(contacts.data, "contacts").flatMap((c) => listOf(c, "devices"));
  const everything = [...listOf(own.data, "devices"), ...contactDevices, ...listOf(book.data, "entries")];
  const groups: Array<[string, Array<Record<string, unknown>>]> = [
    ["account.devices.favourites", everything.filter((d) => favIds.has(textOf(d, "device_id", "id")))],
    ["account.devices.own", listOf(own.data, "devices")],
    ["account.devices.contacts", contactDevices],
    ["account.book", listOf(book.data, "entries")],
  ];
  const saveEntry = () => {
    const id = entry.id.replace(/\D/g, "");
    const label = entry.label.trim();
    if (!ValidID(id) || label === "" || label.length > BOOK_LABEL_LIMIT || entry.group.trim().length > BOOK_GROUP_LIMIT || entry.note.trim().length > BOOK_NOTE_LIMIT)
      return setError("invalid");
    const path = entry.book === "" ? "/v1/account/book/" + id : `/v1/teams/${encodeURIComponent(entry.book)}/book/${id}`;
    accountRequest(client, "PUT", path, { label, group: entry.group.trim(), note: entry.note.trim() }).then(
      () => {
        setEntry({ id: "", label: "", group: "", note: "", book: entry.book });
        setError(null);
        book.reload();
      },
      (e: unknown) => setError(failureCode(e)),
    );
  };
  return (
    <div className="page">
      <header className="page-head">
        <h2>{t("devices.title")}</h2>
        <div role="tablist">
          {(["computers", "people"] as const).map((x) => (
            <button key={x} type="button" role="tab" aria-selected={tab === x} onClick={() => setTab(x)}>
              {t("account.devices.tab." + x)}
            </button>
          ))}
        </div>
      </header>
      <Failure code={own.error ?? error} />
      {tab === "computers" ? (
        <>
          <div className="toolbar">
            <input type="search" placeholder={t("devices.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
            <label className="switch">
              <input type="checkbox" checked={onlineOnly} onChange={(e) => setOnlineOnly(e.target.checked)} />
              {t("account.devices.onlineOnly")}
            </label>
            <button type="button" onClick={() => accountCall(client, "SyncPresence").catch(() => {})}>
              {t("account.devices.refresh")}
            </button>
          </div>
          {groups.map(([key, rows]) =>
            keep(rows).length > 0 ? (
              <section key={key} className="card">
                <h3>{t(key)}</h3>
                <DeviceRows rows={keep(rows)} account={account} connect={connect} favourites={favIds} onFavourite={onFavourite} />
              </section>
            ) : null,
          )}
          {teams.map((team) => (
            <TeamDevices
              key={textOf(team, "id")}
              team={team}
              account={account}
              connect={connect}
              keep={keep}
              favourites={favIds}
              onFavourite={onFavourite}
            />
          ))}
          <section className="card">
            <h3>{t("account.book.add")}</h3>
            <input placeholder={t("connect.partnerId")} value={entry.id} onChange={(e) => setEntry({ ...entry, id: e.target.value })} />
            <input placeholder={t("account.book.label")} maxLength={BOOK_LABEL_LIMIT} value={entry.label} onChange={(e) => setEntry({ ...entry, label: e.target.value })} />
            <input placeholder={t("account.book.group")} maxLength={BOOK_GROUP_LIMIT} value={entry.group} onChange={(e) => setEntry({ ...entry, group: e.target.value })} />
            <input placeholder={t("devices.note")} maxLength={BOOK_NOTE_LIMIT} value={entry.note} onChange={(e) => setEntry({ ...entry, note: e.target.value })} />
            <select value={entry.book} aria-label={t("account.book")} onChange={(e) => setEntry({ ...entry, book: e.target.value })}>
              <option value="">{t("account.book.personal")}</option>
              {teams.map((team) => (
                <option key={textOf(team, "id")} value={textOf(team, "id")}>
                  {textOf(team, "name") || textOf(team, "id")}
                </option>
              ))}
            </select>
            <button type="button" onClick={saveEntry}>
              {t("common.save")}
            </button>
          </section>
        </>
      ) : (
        <People account={account} />
      )}
    </div>
  );
}

export function AccountHistory({ account, connect }: { account: AccountModel; connect: Connect }) {
  const { client, t } = useEnv();
  const history = useResource("/v1/account/history", account, "history");
  const book = useResource("/v1/account/book", account, "book");
  const profile = useResource("/v1/account", account, "profile");
  const people = useResource("/v1/account/contacts", account, "contacts");
  const [raw] = useStored(CONTACTS_KEY);
  const [error, setError] = useState<string | null>(null);
  const now = useNow(60_000);
  const names = useMemo(() => new Map(readContacts(raw).map((c) => [c.id, c.name])), [raw, people.data]);
  const labels = new Map(listOf(book.data, "entries").map((e) => [textOf(e, "device_id", "id"), textOf(e, "label")]));
  // A device of an account contact is named after the contact.
  for (const c of listOf(people.data, "contacts")) {
    for (const d of listOf(c, "devices")) {
      const id = textOf(d, "id");
      if (id && !names.has(id)) names.set(id, textOf(c, "name", "email"));
    }
  }
  const days = (profile.data as Record<string, unknown> | undefined)?.history_days;
  const partner = (id: string) => names.get(id) || labels.get(id) || FormatID(id);
  return (
    <div className="page">
      <header className="page-head">
        <h2>{t("history.title")}</h2>
        <button
          type="button"
          onClick={() => accountRequest(client, "DELETE", "/v1/account/history").then(history.reload, (e: unknown) => setError(failureCode(e)))}
        >
          {t("history.clear")}
        </button>
      </header>
      {typeof days === "number" ? (
        <p className="muted">{days > 0 ? t("account.historyKept", { n: days }) : t("account.historyOff")}</p>
      ) : null}
      <Failure code={history.error ?? error} />
      <table className="table">
        <tbody>
          {listOf(history.data, "records").map((r, n) => {
            const id = textOf(r, "partner");
            const started = typeof r.started_at === "number" ? r.started_at : 0;
            const secs = typeof r.duration_s === "number" ? r.duration_s : 0;
            const mode = textOf(r, "mode");
            return (
              <tr key={n}>
                <td>{partner(id)}</td>
                <td>{textOf(r, "device_name", "device")}</td>
                <td>{t("history.mode." + mode)}</td>
                <td>{startText(t, started, now)}</td>
                <td>{t("account.minutes", { n: minutes(secs) })}</td>
                <td>
                  {ValidID(id) ? (
                    <button type="button" onClick={() => connect(id, mode === "files" ? "files" : "control")}>
                      {t("history.reconnect")}
                    </button>
                  ) : null}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
