// The control panel window's page: renders the panel's state (compact pill or full panel) and
// turns the local user's clicks into calls of the panel. It never changes its state from an
// action: it waits for the next "panel:state". It is written in the host's interface language
// (the settings' choice, else the system's) and follows the settings as they change.
import { createRoot } from "react-dom/client";
import { useCallback, useEffect, useState } from "react";

import { connect } from "../../client";
import type { Client } from "../../client";
import { isoTime } from "../format";
import { Ltr, withLtr } from "../ltr";
import { HOST, direction, parseSettings, pickLanguage } from "../main/logic";
import type { Language } from "../main/logic";
import {
  EMPTY_STATE,
  MALFORMED,
  SERVICE,
  STATE_EVENT,
  announcesAlert,
  blockCapOf,
  chatSeenNow,
  chatToSend,
  clockTime,
  elapsed,
  encoderText,
  fileNoticeText,
  fileWarnings,
  firstSessionChat,
  formatSize,
  groupPeerId,
  initials,
  parseState,
  pillText,
  progressOf,
  rightsRows,
  secureAnswerBadge,
  showsEmpty,
  transportText,
  unreadChat,
} from "./logic";
import type { ChatSeen, PanelState, SessionView } from "./logic";
import { language, setLanguage, t } from "./messages";

type Act = (method: string, ...args: unknown[]) => void;

function Mark() {
  return <span className="mark" aria-hidden="true" />;
}

function Compact({ s, now, act, unread, openChat }: { s: PanelState; now: number; act: Act; unread: number; openChat: () => void }) {
  return (
    <div className="pill">
      <Mark />
      <span className="pill-text">{withLtr((l) => pillText(s, now, l))}</span>
      {unread > 0 && (
        <button
          type="button"
          className="unread"
          onClick={() => {
            openChat();
            act("SetCompact", false);
          }}
        >
          {t("host.panel.chat.newFrom", { name: s.sessions[0]?.viewer_name ?? "" })}{" "}
          <span className="count" role="status">
            {unread}
          </span>
        </button>
      )}
      <button type="button" onClick={() => act("SetCompact", false)}>
        {t("host.panel.expand")}
      </button>
      {s.sessions.length > 0 && (
        <button type="button" className="stop" onClick={() => act("DisconnectAll")}>
          {t("host.panel.disconnectAll")}
        </button>
      )}
    </div>
  );
}

interface BlockProps {
  s: PanelState;
  v: SessionView;
  now: number;
  act: Act;
  onChat: () => void;
  // The partner's messages not seen yet; only the first session's chat opens, so only its
  // button carries them.
  unread: number;
}

function SessionBlock({ s, v, now, act, onChat, unread }: BlockProps) {
  const notices = s.notices.filter((n) => n.sid === v.sid);
  const transfers = s.transfers.filter((x) => x.sid === v.sid);
  const files = s.files.filter((f) => f.sid === v.sid);
  return (
    <section className="session">
      {notices.map((n, i) =>
        n.kind === "rate_limited" ? (
          <div key={i} className="notice warning" role="alert">
            <p>{t("host.panel.notice.rate")}</p>
            <button type="button" onClick={() => act("Disconnect", v.sid)}>
              {t("host.panel.notice.rate.end")}
            </button>
            <button type="button" onClick={() => act("BlockCap", v.sid, blockCapOf(n))}>
              {t("host.panel.notice.rate.block")}
            </button>
          </div>
        ) : n.kind === "cap_blocked" ? (
          <div key={i} className="notice" role="status">
            <p>{t("host.panel.notice.blocked", { cap: rightsLabel(n.cap) })}</p>
            <button type="button" onClick={() => act("UnblockCap", v.sid, n.cap)}>
              {t("host.panel.notice.unblock")}
            </button>
          </div>
        ) : null,
      )}
      <div className="peer">
        <span className="avatar" aria-hidden="true">
          {initials(v.viewer_name)}
        </span>
        <div>
          <p>
            {withLtr((l) => t("host.panel.peerLine", { name: v.viewer_name, id: l(groupPeerId(v.peer_id)) }))}{" "}
            <span className="muted">{t("host.panel.unverified")}</span>
            {" · "}
            {withLtr((l) => t("host.panel.connectedAt", { time: l(clockTime(v.since_ms, language())) }))}
          </p>
          <p className="muted">
            {t("host.panel.duration")}: <Ltr>{elapsed(now, v.since_ms)}</Ltr>
          </p>
        </div>
        <span className={v.active ? "dot live" : "dot"}>
          {v.active ? t("host.panel.status.live") : t("host.panel.connecting")}
        </span>
      </div>
      <h3>{t("host.panel.rights")}</h3>
      <ul className="rights">
        {rightsRows(v.granted).map((r) => (
          <li key={r.cap}>
            <span className={`icon cap-${r.cap.replace(".", "-")}`} aria-hidden="true" />
            <label>
              <span>{r.label}</span>
              <input
                type="checkbox"
                role="switch"
                checked={r.on}
                disabled={r.disabled}
                onChange={() => r.on && act("Revoke", v.sid, r.cap)}
              />
            </label>
          </li>
        ))}
      </ul>
      <p className="muted">{t("host.panel.screenOnly")}</p>
      {(transfers.length > 0 || files.length > 0) && (
        <div className="files">
          <h3>{t("host.panel.files.heading")}</h3>
          {transfers.map((x) => {
            const p = progressOf(x);
            return (
              <div key={x.xfer_id} className="transfer">
                <p>
                  {t(x.upload ? "host.panel.files.receiving" : "host.panel.files.sending")} {x.name}
                </p>
                <button
                  type="button"
                  aria-label={t("host.panel.files.stopNamed", { name: x.name })}
                  onClick={() => act("CancelTransfer", v.sid, x.xfer_id)}
                >
                  {t("host.panel.files.stop")}
                </button>
                <progress aria-label={t("host.panel.files.progress")} max={p.max} value={p.value} />
                <span>
                  {withLtr((l) =>
                    t("host.panel.files.of", { done: l(formatSize(x.done, language())), total: l(formatSize(x.size, language())) }),
                  )}
                </span>
              </div>
            );
          })}
          {files.map((f) => {
            const text = fileNoticeText(f);
            if (text === null) return null;
            return (
              <div key={f.xfer_id} className="file-notice" role={announcesAlert(f) ? "alert" : "status"}>
                <p>{text}</p>
                {fileWarnings(f).map((w, i) => (
                  <p key={i} className={w.level}>
                    {w.text}
                  </p>
                ))}
                {f.can_show && (
                  <button type="button" onClick={() => act("ShowInFolder", v.sid, f.xfer_id)}>
                    {t("host.panel.files.show")}
                  </button>
                )}
                <button type="button" onClick={() => act("DismissFileNotice", v.sid, f.xfer_id)}>
                  {t("host.panel.files.dismiss")}
                </button>
              </div>
            );
          })}
        </div>
      )}
      <div className="status-items">
        {transportText(v.transport) !== null && <span className="badge">{transportText(v.transport)}</span>}
        {encoderText(v.encoder) !== null && <span className="badge">{encoderText(v.encoder)}</span>}
        {v.mic_active && <span className="badge warning">{t("host.panel.mic.active")}</span>}
        {v.audio_active && <span className="badge">{t("host.panel.audio.active")}</span>}
        {v.relay_only && <span className="badge">{t("host.panel.relayOnly")}</span>}
        {v.granted.includes("session.record") && (
          <span className="badge danger">{t("host.panel.record.allowed")}</span>
        )}
        {unread > 0 ? (
          <button
            type="button"
            className="unread"
            aria-label={t("host.panel.chat.unreadLabel", { n: unread })}
            onClick={onChat}
          >
            {t("host.panel.chat")} <span className="count">{unread}</span>
          </button>
        ) : (
          <button type="button" onClick={onChat}>
            {t("host.panel.chat")}
          </button>
        )}
      </div>
      <div className="actions">
        <button type="button" onClick={() => act("Pause", !s.paused)}>
          {t(s.paused ? "host.panel.resume" : "host.panel.pause")}
        </button>
        <button type="button" className="stop" onClick={() => act("Disconnect", v.sid)}>
          {t("host.panel.disconnect")}
        </button>
      </div>
    </section>
  );
}

function rightsLabel(cap: string): string {
  return rightsRows([cap]).find((r) => r.cap === cap)?.label ?? cap;
}

function Chat({ s, act }: { s: PanelState; act: Act }) {
  const [text, setText] = useState("");
  const first = s.sessions[0];
  if (!first) return null;
  const lines = firstSessionChat(s);
  const send = () => {
    const v = chatToSend(text);
    if (v === null) return;
    act("SendChat", first.sid, v);
    setText("");
  };
  return (
    <section className="chat">
      <h3>{t("host.panel.chat.heading")}</h3>
      <div className="chat-lines">
        {lines.length === 0 && <p className="muted">{t("host.panel.chat.empty")}</p>}
        {lines.map((l, i) => (
          <p key={i}>
            <strong>
              {l.from === "host" ? t("host.panel.chat.you") : t("host.panel.chat.partner", { name: first.viewer_name })}
            </strong>{" "}
            <time className="muted" dateTime={isoTime(l.ts_ms)}>
              <Ltr>{clockTime(l.ts_ms, language())}</Ltr>
            </time>
            : {l.text}
          </p>
        ))}
      </div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <label>
          <span className="sr-only">{t("host.panel.chat.label")}</span>
          <input
            type="text"
            value={text}
            placeholder={t("host.panel.chat.placeholder")}
            onChange={(e) => setText(e.target.value)}
          />
        </label>
        <button type="submit">{t("host.panel.chat.send")}</button>
      </form>
    </section>
  );
}

interface FullProps {
  s: PanelState;
  now: number;
  act: Act;
  error: boolean;
  chatOpen: boolean;
  toggleChat: () => void;
  unread: number;
}

function Full({ s, now, act, error, chatOpen, toggleChat, unread }: FullProps) {
  const badge = secureAnswerBadge(s.secure_answer);
  return (
    <div className="panel">
      <header>
        <Mark />
        <h1>{t(s.sessions.length > 0 ? "host.panel.headTitle" : "host.panel.title")}</h1>
        <button type="button" onClick={() => act("SetCompact", true)}>
          {t("host.panel.collapse")}
        </button>
      </header>
      {s.secure_approval ? (
        <div className="secure" role="status">
          <p>{t("host.panel.secureApproval")}</p>
          <p className="muted">{t("host.panel.secureDesktop")}</p>
        </div>
      ) : (
        s.secure_desktop && (
          <div className="secure" role="status">
            <p className="muted">{t("host.panel.secureDesktop")}</p>
          </div>
        )
      )}
      {badge && <p className={badge.positive ? "badge positive" : "badge"}>{badge.text}</p>}
      {error && (
        <p className="alert" role="alert">
          {t("host.panel.error")}
        </p>
      )}
      {showsEmpty(s) && <p className="muted">{t("host.panel.noSessions")}</p>}
      {s.sessions.map((v, i) => (
        <SessionBlock key={v.sid} s={s} v={v} now={now} act={act} onChat={toggleChat} unread={i === 0 ? unread : 0} />
      ))}
      {s.annotations_available && s.sessions.length > 0 && (
        <section className="annotations">
          <label>
            <input
              type="checkbox"
              role="switch"
              checked={s.annotations}
              onChange={() => act("SetAnnotations", !s.annotations)}
            />
            <span>{t("host.panel.annotations.label")}</span>
          </label>
          <p className="muted">{t("host.panel.annotations.hint")}</p>
          {s.partner_drawing && <p>{t("host.panel.annotations.drawing")}</p>}
          {s.snapshot_at > 0 && (
            <p>{withLtr((l) => t("host.panel.annotations.snapshot", { time: l(clockTime(s.snapshot_at, language())) }))}</p>
          )}
        </section>
      )}
      {s.sessions.length > 1 && (
        <button type="button" className="stop" onClick={() => act("DisconnectAll")}>
          {t("host.panel.disconnectAll")}
        </button>
      )}
      {chatOpen && <Chat s={s} act={act} />}
      {s.input_suspended && (
        <p className="warning" role="status">
          {t("host.panel.suspended")}
        </p>
      )}
      <footer className="muted">{t("host.panel.hotkey")}</footer>
    </div>
  );
}

function App() {
  const [state, setState] = useState<PanelState>(EMPTY_STATE);
  const [error, setError] = useState(false);
  const [client, setClient] = useState<Client | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [lang, setLang] = useState<Language | null>(null);
  const [chatOpen, setChatOpen] = useState(false);
  const [seen, setSeen] = useState<ChatSeen | null>(null);

  useEffect(() => {
    const tick = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(tick);
  }, []);

  useEffect(() => {
    let live = true;
    let off: (() => void) | undefined;
    let offSettings: (() => void) | undefined;
    (async () => {
      const { client: c } = await connect();
      if (!live) return;
      setClient(c);
      offSettings = followLanguage(c, setLang, () => live);
      // Subscribed first, so that no change between the snapshot and the subscription is lost.
      off = c.on(STATE_EVENT, (data) => {
        const s = parseState(data);
        if (s) setState(s);
      });
      const s = parseState(await c.call(SERVICE + ".GetState"));
      if (!s) throw new Error(MALFORMED);
      if (live) setState(s);
    })().catch(() => {
      if (!live) return;
      setError(true);
      setLang((l) => l ?? "en");
    });
    return () => {
      live = false;
      off?.();
      offSettings?.();
    };
  }, []);

  const act = useCallback<Act>(
    (method, ...args) => {
      if (!client) return;
      client.call(SERVICE + "." + method, ...args).then(
        () => setError(false),
        () => setError(true),
      );
    },
    [client],
  );

  // What the open chat shows counts as read.
  const shownChat = chatOpen && !state.compact;
  useEffect(() => {
    if (shownChat) setSeen(chatSeenNow(state));
  }, [shownChat, state]);
  const unread = shownChat ? 0 : unreadChat(state, seen);

  // The texts are drawn once the language is known, so no English flashes before another one.
  if (lang === null) return null;
  return state.compact ? (
    <Compact s={state} now={now} act={act} unread={unread} openChat={() => setChatOpen(true)} />
  ) : (
    <Full
      s={state}
      now={now}
      act={act}
      error={error}
      chatOpen={chatOpen}
      toggleChat={() => setChatOpen((o) => !o)}
      unread={unread}
    />
  );
}

function showLanguage(lang: Language, set: (l: Language) => void): void {
  setLanguage(lang);
  document.documentElement.lang = lang;
  document.documentElement.dir = direction(lang);
  set(lang);
}

/**
 * The settings' language, else the system's, at load; then every change of the settings. A
 * failed or malformed answer counts as none, so the page still shows, in English at worst.
 */
function followLanguage(c: Client, set: (l: Language) => void, live: () => boolean): () => void {
  let system: unknown = "";
  let latest: unknown = undefined;
  const off = c.on("host:settings", (data) => {
    const s = parseSettings(data);
    if (!s) return;
    latest = s.general.language;
    if (live()) showLanguage(pickLanguage(latest, system), set);
  });
  Promise.all([
    within(c.call<unknown>(HOST + ".GetSettings"), null),
    within(c.call<unknown>(HOST + ".GetSystemLanguage"), ""),
  ]).then(([settings, sys]) => {
    system = sys;
    if (latest === undefined) latest = parseSettings(settings)?.general.language;
    if (live()) showLanguage(pickLanguage(latest, system), set);
  });
  return off;
}

// How long the page waits for the language before it draws in the default one.
const LANGUAGE_WAIT_MS = 3000;

/** The answer of call, or fallback when it fails or takes longer than the wait. */
function within<T>(call: Promise<T>, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    const timer = window.setTimeout(() => resolve(fallback), LANGUAGE_WAIT_MS);
    call.then(
      (v) => {
        window.clearTimeout(timer);
        resolve(v);
      },
      () => {
        window.clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}

createRoot(document.getElementById("root")!).render(<App />);
