// What both faces of the main page share: the page's environment (client, storage, texts),
// storage and event hooks, the readiness line, host notices and the codec question.
import { createContext, useCallback, useContext, useEffect, useState } from "react";

import type { Client, PageStorage } from "../../client";
import { HOST, codecPhaseEnds, noticeKey, parseCodec, parseNotice, readiness } from "./logic";
import type { CodecQuestion, HostNotice, Identity, Language } from "./logic";

export type T = (key: string, vars?: Record<string, string | number>) => string;

export interface Env {
  client: Client;
  storage: PageStorage;
  t: T;
  lang: Language;
}

export const EnvContext = createContext<Env | null>(null);

export function useEnv(): Env {
  const env = useContext(EnvContext);
  if (!env) throw new Error("main: no page environment");
  return env;
}

/** Calls fn with every event of this name while mounted. */
export function useEvent(name: string, fn: (data: unknown) => void): void {
  const { client } = useEnv();
  useEffect(() => client.on(name, fn), [client, name, fn]);
}

/**
 * A storage record: its text as the page storage holds it now (read at every render, so that
 * this page's own writes elsewhere show at the next render), re-rendered on other windows'
 * changes, and a writer that ignores storage failures (the record then stays as it was).
 */
export function useStored(key: string): [string | null, (value: string | null) => void] {
  const { storage } = useEnv();
  const [, bump] = useState(0);
  useEffect(
    () =>
      storage.onChange((c) => {
        if (c.key === key || c.key === null) bump((n) => n + 1);
      }),
    [storage, key],
  );
  const write = useCallback(
    (value: string | null) => {
      const p = value === null ? storage.removeItem(key) : storage.setItem(key, value);
      bump((n) => n + 1);
      p.catch(() => {}).finally(() => bump((n) => n + 1));
    },
    [storage, key],
  );
  return [storage.getItem(key), write];
}

/** A value that re-renders every period ms (for countdowns and relative times). */
export function useNow(periodMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), periodMs);
    return () => window.clearInterval(id);
  }, [periodMs]);
  return now;
}

export function Readiness({ identity }: { identity: Identity | null }) {
  const { t } = useEnv();
  const r = readiness(identity);
  return (
    <p className={"readiness " + r.level} role="status">
      <span className="dot" aria-hidden="true" />
      {t(r.key)}
    </p>
  );
}

/** The host's notices ("host:notice"), each dismissable. */
export function useHostNotices(): [HostNotice[], (i: number) => void] {
  const [notices, setNotices] = useState<HostNotice[]>([]);
  const onNotice = useCallback((data: unknown) => {
    const n = parseNotice(data);
    if (n) setNotices((list) => [...list, n]);
  }, []);
  useEvent("host:notice", onNotice);
  const dismiss = useCallback((i: number) => setNotices((list) => list.filter((_, j) => j !== i)), []);
  return [notices, dismiss];
}

export function Notices({ notices, dismiss }: { notices: HostNotice[]; dismiss: (i: number) => void }) {
  const { t } = useEnv();
  if (notices.length === 0) return null;
  return (
    <div className="notices">
      {notices.map((n, i) => (
        <div key={i} className="notice" role="status">
          <p>{t(noticeKey(n.code), { code: n.code, peer: n.peer })}</p>
          <button type="button" className="link" onClick={() => dismiss(i)}>
            {t("common.dismiss")}
          </button>
        </div>
      ))}
    </div>
  );
}

/** The codec download question: from the start-up read and "host:codec", until its phase ends. */
export function CodecDialog() {
  const { client, t } = useEnv();
  const [q, setQ] = useState<CodecQuestion | null>(null);
  const [working, setWorking] = useState(false);
  useEffect(() => {
    let live = true;
    client.call<unknown>(HOST + ".GetCodecQuestion").then(
      (v) => {
        const c = parseCodec(v);
        if (live && c) setQ(c);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client]);
  const onCodec = useCallback((data: unknown) => {
    const c = parseCodec(data);
    if (c) {
      setQ(c);
      setWorking(false);
    }
  }, []);
  useEvent("host:codec", onCodec);
  const onPhase = useCallback(
    (data: unknown) => {
      if (q && codecPhaseEnds(data, q.id)) {
        setQ(null);
        setWorking(false);
      }
    },
    [q],
  );
  useEvent("host:codec_phase", onPhase);
  if (!q) return null;
  const answer = (yes: boolean) => {
    if (yes) setWorking(true);
    else setQ(null);
    client.call(HOST + ".AnswerCodec", q.id, yes).catch(() => {
      setQ(null);
      setWorking(false);
    });
  };
  return (
    <div className="backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="codec-title" className="dialog">
        <h2 id="codec-title">{t("codec.title")}</h2>
        <p>{t("codec.body", { attribution: q.attribution, version: q.version })}</p>
        {q.max_bytes > 0 ? <p className="muted">{t("codec.size", { mb: Math.ceil(q.max_bytes / 1048576) })}</p> : null}
        {working ? (
          <p role="status">{t("codec.working")}</p>
        ) : (
          <div className="actions">
            <button type="button" className="primary" onClick={() => answer(true)}>
              {t("codec.yes")}
            </button>
            <button type="button" onClick={() => answer(false)}>
              {t("codec.no")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

/** Copies text to the clipboard; false when the engine refuses. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
