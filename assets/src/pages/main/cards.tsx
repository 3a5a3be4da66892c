// The full shell's cards: the install offer (from the setup pages), the update banner, the
// firewall hint, the extra-trust notice, and the permission card of another platform, whose
// call fails here so that it stays hidden.
import { useCallback, useEffect, useState } from "react";

import type { Client } from "../../client";
import { ExtraNoticeCard } from "./extratrust/ExtraTrust";
import {
  APP,
  PERMISSIONS,
  UPDATE,
  canUpdate,
  firewallHint,
  parseUpdateState,
  showsUpdateBanner,
} from "./logic";
import type { FirewallHint, UpdateState } from "./logic";
import { InstallCard } from "./mount";
import { copyText, useEnv, useEvent } from "./ui";

// The page lives as long as the main window: what it learns once is kept here, so that the
// cards moving between the pages neither ask again nor forget a "later".
let postponed: string | null = null;
let diagnosis: Promise<FirewallHint | null> | undefined;
let permissions: Promise<unknown> | undefined;

function diagnose(client: Client): Promise<FirewallHint | null> {
  diagnosis ??= client.call<unknown>(APP + ".GetNetworkDiagnostics").then(firewallHint, () => null);
  return diagnosis;
}

/** The update service's state, refreshed on "update:state"; null while unknown or unavailable. */
export function useUpdate(): [UpdateState | null, (s: UpdateState | null) => void] {
  const { client } = useEnv();
  const [state, setState] = useState<UpdateState | null>(null);
  useEffect(() => {
    let live = true;
    client.call<unknown>(UPDATE + ".GetState").then(
      (v) => live && setState(parseUpdateState(v)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client]);
  const onState = useCallback((data: unknown) => {
    const s = parseUpdateState(data);
    if (s) setState(s);
  }, []);
  useEvent("update:state", onState);
  return [state, setState];
}

function UpdateBanner() {
  const { client, t } = useEnv();
  const [state, setState] = useUpdate();
  const [later, setLater] = useState(postponed);
  const [failed, setFailed] = useState(false);
  if (!state || !showsUpdateBanner(state, later)) return null;
  return (
    <section className={"card update" + (state.required ? " required" : "")} role="status">
      <p>
        {t("update.banner", { version: state.available })}
        {state.required ? <strong> {t("update.required")}</strong> : null}
      </p>
      {state.status !== "available" ? <p className="muted">{t("update.status." + state.status)}</p> : null}
      {failed ? <p role="alert">{t("update.failed")}</p> : null}
      <div className="actions">
        <button
          type="button"
          className="primary"
          disabled={!canUpdate(state)}
          onClick={() => {
            setFailed(false);
            client.call<unknown>(UPDATE + ".Update").then(
              (v) => setState(parseUpdateState(v) ?? state),
              () => setFailed(true),
            );
          }}
        >
          {t("update.install")}
        </button>
        <button
          type="button"
          onClick={() => {
            postponed = state.available;
            setLater(postponed);
          }}
        >
          {t("update.later")}
        </button>
      </div>
    </section>
  );
}

export function FirewallCard() {
  const { client, t } = useEnv();
  const [hint, setHint] = useState<FirewallHint | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let live = true;
    void diagnose(client).then((h) => live && setHint(h));
    return () => {
      live = false;
    };
  }, [client]);
  if (!hint || hint.kind === "none") return null;
  if (hint.kind === "public") {
    return (
      <section className="card hint">
        <h3>{t("firewall.title")}</h3>
        <p>{t("firewall.public")}</p>
      </section>
    );
  }
  return (
    <section className="card hint">
      <h3>{t("firewall.title")}</h3>
      <p>{t("firewall.blocked")}</p>
      {hint.command ? (
        <>
          <pre className="command">{hint.command}</pre>
          <button
            type="button"
            onClick={() =>
              void copyText(hint.command).then((ok) => {
                if (!ok) return;
                setCopied(true);
                window.setTimeout(() => setCopied(false), 2000);
              })
            }
          >
            {copied ? t("common.copied") : t("common.copy")}
          </button>
        </>
      ) : (
        <p>{t("firewall.manual")}</p>
      )}
    </section>
  );
}

/** The permission card of the other platform: shown only if its service ever answers. */
function PermissionCard() {
  const { client, t } = useEnv();
  const [needed, setNeeded] = useState(false);
  useEffect(() => {
    let live = true;
    permissions ??= client.call<unknown>(PERMISSIONS + ".GetState");
    permissions.then(
      (v) => live && setNeeded(typeof v === "object" && v !== null && (v as { missing?: unknown }).missing === true),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client]);
  if (!needed) return null;
  return (
    <section className="card hint">
      <p>{t("permissions.missing")}</p>
    </section>
  );
}

export function Cards({ openAudit }: { openAudit: () => void }) {
  const env = useEnv();
  return (
    <div className="cards">
      {/* MERGE POINT: the install offer of the setup pages (see mount.ts). */}
      {InstallCard ? <InstallCard client={env.client} storage={env.storage} language={env.lang} t={env.t} /> : null}
      <UpdateBanner />
      <FirewallCard />
      <ExtraNoticeCard client={env.client} t={env.t} onOpenLog={openAudit} />
      <PermissionCard />
    </div>
  );
}
