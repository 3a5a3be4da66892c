// The extra-trust card, its confirmation dialog and the notice card of the main settings page.
// The settings page mounts <ExtraTrustCard> and <ExtraNoticeCard> with its client and its text
// lookup; the rules these components follow live in logic.ts.
import { useCallback, useEffect, useState } from "react";

import type { Client } from "../../../client";
import {
  EVENT,
  GROUPS,
  SERVICE,
  bindingState,
  canAllow,
  capsOf,
  countdownStart,
  dayOf,
  errorKey,
  groupsOf,
  initialGroups,
  minutesOf,
  showsNotice,
  switchOnCandidate,
  toggleGroup,
} from "./logic";
import { Ltr } from "../../ltr";
import type { BeginResult, Candidate, Group, TrustView } from "./logic";

/** Looks a text up by its key in the page's message table. */
export type Texts = (key: string) => string;

/** The view, reloaded when the main window gains focus and when the program says it changed. */
export function useTrustView(client: Client, onKind?: (kind: string) => void) {
  const [view, setView] = useState<TrustView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    client.call<TrustView>(SERVICE + ".GetExtraTrust").then(
      (v) => {
        setView(v);
        setError(null);
      },
      (e: unknown) => setError(errorKey(e)),
    );
  }, [client]);
  useEffect(() => {
    reload();
    window.addEventListener("focus", reload);
    const off = client.on(EVENT, (data) => {
      reload();
      const kind = (data as { kind?: unknown } | null)?.kind;
      if (showsNotice(kind) && onKind) onKind(String(kind));
    });
    return () => {
      window.removeEventListener("focus", reload);
      off();
    };
  }, [client, reload, onKind]);
  return { view, setView, error, reload };
}

export function ExtraTrustCard({ client, t }: { client: Client; t: Texts }) {
  const [flash, setFlash] = useState<string | null>(null);
  const { view, setView, error, reload } = useTrustView(client, (kind) => setFlash(kind));
  const [dialogFor, setDialogFor] = useState<Candidate | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (!view) return <section className="card">{error ? t(error) : null}</section>;

  const now = Date.now();
  const state = bindingState(view.binding, now);
  const first = view.candidates[0];
  const act = (name: string) =>
    client.call(SERVICE + "." + name).then(reload, (e: unknown) => setFailure(errorKey(e)));

  return (
    <section className="card extra-trust">
      <h2>{t("settings.extra.title")}</h2>
      {view.unreadable ? <p role="alert">{t("settings.extra.unreadable")}</p> : null}
      {flash ? <p role="status">{t("settings.extra.event." + flash)}</p> : null}
      {view.binding ? (
        <div>
          <strong>{view.binding.name}</strong>
          {state === "expired" ? <p>{t("settings.extra.expired")}</p> : null}
          {state === "disabled" ? <p>{t("settings.extra.disabled")}</p> : null}
          {state === "active" ? (
            <p>
              {new Date(view.binding.expires_ms).toLocaleDateString()} ·{" "}
              {groupsOf(view.binding.rights)
                .map((g) => t("settings.extra.group." + g))
                .join(", ")}
            </p>
          ) : null}
          <label>
            <input
              type="checkbox"
              role="switch"
              checked={state === "active"}
              onChange={(e) => {
                if (e.target.checked) {
                  const c = switchOnCandidate(view);
                  if (c) setDialogFor(c);
                } else {
                  void act("DisableExtraTrust");
                }
              }}
            />
            {t("settings.extra.switch")}
          </label>
          <button type="button" onClick={() => void act("RevokeExtraTrust")}>
            {t("settings.extra.revoke")}
          </button>
        </div>
      ) : null}
      <button type="button" disabled={!first} onClick={() => first && setDialogFor(first)}>
        {t(view.binding ? "settings.extra.replace" : "settings.extra.assign")}
      </button>
      {!first ? <p>{t("settings.extra.noCandidate")}</p> : null}
      {failure ? <p role="alert">{t(failure)}</p> : null}
      {dialogFor ? (
        <ConfirmDialog
          client={client}
          t={t}
          candidate={dialogFor}
          onDone={(v) => {
            setDialogFor(null);
            if (v) setView(v);
          }}
        />
      ) : null}
    </section>
  );
}

export function ConfirmDialog(props: {
  client: Client;
  t: Texts;
  candidate: Candidate;
  onDone: (view: TrustView | null) => void;
}) {
  const { client, t, candidate, onDone } = props;
  const [begun, setBegun] = useState<BeginResult | null>(null);
  const [left, setLeft] = useState(0);
  const [confirmed, setConfirmed] = useState(false);
  const [groups, setGroups] = useState<Set<Group>>(initialGroups);
  const [committing, setCommitting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    client.call<BeginResult>(SERVICE + ".BeginExtraTrust", candidate.sid).then(
      (r) => {
        if (!live) return;
        setBegun(r);
        setLeft(countdownStart(r.delay_ms));
      },
      (e: unknown) => live && setFailure(errorKey(e)),
    );
    return () => {
      live = false;
    };
  }, [client, candidate.sid]);

  useEffect(() => {
    if (!begun || left <= 0) return;
    const id = window.setTimeout(() => setLeft((s) => s - 1), 1000);
    return () => window.clearTimeout(id);
  }, [begun, left]);

  const allow = () => {
    if (!begun) return;
    setCommitting(true);
    setFailure(null);
    client.call<TrustView>(SERVICE + ".CommitExtraTrust", begun.token, capsOf(groups), begun.sas).then(
      (v) => onDone(v),
      (e: unknown) => {
        setFailure(errorKey(e));
        setCommitting(false);
      },
    );
  };

  return (
    <div role="dialog" aria-modal="true" className="dialog">
      <p>
        {candidate.peer_id} · {candidate.name}
      </p>
      <p role="note">{t("settings.extra.warning")}</p>
      {begun ? (
        <>
          <p className="code">
            <Ltr>{begun.sas}</Ltr>
          </p>
          <label>
            <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />
            {t("settings.extra.codeMatches")}
          </label>
          {GROUPS.map(({ group }) => (
            <label key={group}>
              <input
                type="checkbox"
                checked={group === "screen" || groups.has(group)}
                disabled={group === "screen"}
                onChange={() => setGroups((g) => toggleGroup(g, group))}
              />
              {t("settings.extra.group." + group)}
            </label>
          ))}
          {left > 0 ? <p>{left}</p> : null}
        </>
      ) : null}
      {failure ? <p role="alert">{t(failure)}</p> : null}
      <button type="button" disabled={!begun || !canAllow(left, confirmed, committing)} onClick={allow}>
        {t("settings.extra.allow")}
      </button>
      <button type="button" onClick={() => onDone(null)}>
        {t("settings.extra.cancel")}
      </button>
    </div>
  );
}

export function ExtraNoticeCard({ client, t, onOpenLog }: { client: Client; t: Texts; onOpenLog?: () => void }) {
  const { view, reload } = useTrustView(client);
  const [failure, setFailure] = useState<string | null>(null);
  const n = view?.pending[0];
  if (!view || !n) return null;
  const day = dayOf(n.start_ms, Date.now());
  const time = (ms: number) => new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  const dismiss = async (notMe: boolean) => {
    try {
      if (notMe) await client.call(SERVICE + ".NotMeExtraTrust");
      await client.call(SERVICE + ".DismissExtraNotice", n.sid);
      reload();
    } catch (e) {
      setFailure(errorKey(e));
    }
  };
  return (
    <section className="card extra-notice">
      <strong>{n.name}</strong>
      <p>
        {day.kind === "date" ? day.date.toLocaleDateString() : t("settings.extra.day." + day.kind)}{" "}
        {time(n.start_ms)}–{time(n.end_ms)} · {minutesOf(n)} {t("settings.extra.minutes")}
      </p>
      <p>{groupsOf(n.rights).map((g) => t("settings.extra.group." + g)).join(", ")}</p>
      <p>
        {t("settings.extra.files")} {n.files}
      </p>
      {view.pending_dropped > 0 ? (
        <p>
          {t("settings.extra.dropped")} {view.pending_dropped}
        </p>
      ) : null}
      {failure ? <p role="alert">{t(failure)}</p> : null}
      <button
        type="button"
        onClick={() => {
          void dismiss(false);
          onOpenLog?.();
        }}
      >
        {t("settings.extra.openLog")}
      </button>
      <button type="button" onClick={() => void dismiss(true)}>
        {t("settings.extra.notMe")}
      </button>
    </section>
  );
}
