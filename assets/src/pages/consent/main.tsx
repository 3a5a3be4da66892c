// The consent window's page: shows one prompt of the consent engine and sends the user's one
// answer. The rules it enforces live in logic.ts.
import { createRoot } from "react-dom/client";
import { Fragment, createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { MouseEvent as ReactMouseEvent } from "react";

import { connect } from "../../client";
import type { Client } from "../../client";
import { useFocusedSince } from "../focus";
import { formatDay } from "../format";
import { Ltr, withLtr } from "../ltr";
import { DEFAULT_LANGUAGE, HOST, direction } from "../main/logic";
import type { Language } from "../main/logic";
import {
  ARM_MS,
  ARM_STEP_MS,
  INPUT_CONTROL,
  OneAnswer,
  SERVICE,
  acceptDecision,
  allowActs,
  armProgress,
  armSecondsLeft,
  browseText,
  capabilityList,
  countdownBar,
  folderOf,
  formatSize,
  groupPeerId,
  immediateDecision,
  initialSelection,
  isAllowing,
  keyAction,
  parsePrompt,
  permissionDecisions,
  presetOf,
  presetSelection,
  presets,
  promptIdFrom,
  promptLanguage,
  riskyFileClass,
  secondsLeft,
  sessionScope,
  shortHash,
  toggle,
  within,
} from "./logic";
import type { Decision, PromptView } from "./logic";
import { MESSAGES } from "./messages";
import type { Messages } from "./messages";

/** The language the prompt is shown in, and its texts. */
interface Texts {
  lang: Language;
  m: Messages;
}
const TextsContext = createContext<Texts>({ lang: DEFAULT_LANGUAGE, m: MESSAGES[DEFAULT_LANGUAGE] });
const useTexts = () => useContext(TextsContext);

/** How long the prompt waits for the host's language before it shows itself in English. */
const LANGUAGE_WAIT_MS = 1000;

// Whether the last key pressed was Tab, so that a button can tell how the focus reached it.
let lastKeyTab = false;
document.addEventListener("keydown", (e) => (lastKeyTab = e.key === "Tab"), true);
document.addEventListener("pointerdown", () => (lastKeyTab = false), true);

interface AllowProps {
  label: string;
  /** Whether the window has the focus now (the arming runs). */
  focused: boolean;
  progress: number;
  onAllow: () => void;
}

/**
 * An allowing button: disabled until armed, and acting only on a deliberate activation. While
 * it is disarmed it says what it waits for: the window's focus, or the rest of the time.
 */
function AllowButton({ label, focused, progress, onAllow }: AllowProps) {
  const pressHere = useRef(false);
  const byTab = useRef(false);
  const { lang, m } = useTexts();
  const isArmed = progress >= ARM_MS;
  const left = new Intl.NumberFormat(lang, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
    armSecondsLeft(progress),
  );
  return (
    <button
      type="button"
      className="allow"
      disabled={!isArmed}
      onPointerDown={() => (pressHere.current = true)}
      onPointerLeave={() => (pressHere.current = false)}
      onFocus={() => (byTab.current = lastKeyTab)}
      onBlur={() => {
        byTab.current = false;
        pressHere.current = false;
      }}
      onClick={(e: ReactMouseEvent) => {
        // A click with detail 0 comes from Enter or Space.
        const keyboard = e.detail === 0;
        const acts = allowActs(isArmed, { keyboard, pressBeganHere: pressHere.current, focusedByTab: byTab.current });
        pressHere.current = false;
        if (acts) onAllow();
      }}
    >
      <span>{label}</span>
      {/* Kept, unseen, once armed: the line's height going away would move every answer button
          just as this one becomes clickable. */}
      <small className={isArmed ? "spent" : undefined}>{focused ? m.armingIn(left) : m.armingFocus}</small>
      <progress className="arm" max={ARM_MS} value={progress} />
    </button>
  );
}

function Countdown({ deadline, now }: { deadline: number; now: number }) {
  const { m } = useTexts();
  const s = secondsLeft(deadline, now);
  if (s === null) return null;
  const bar = countdownBar(s);
  return (
    <div className={bar.urgent ? "countdown urgent" : "countdown"}>
      <progress max={1} value={bar.fraction} />
      <span>{m.secondsLeft(s)}</span>
    </div>
  );
}

interface PromptProps {
  p: PromptView;
  answer: (d: Decision, scope?: unknown) => void;
}

/** The deny button takes the focus when shown; "deny and block" is another button. */
function DenyButton({ onDeny, block = false }: { onDeny: () => void; block?: boolean }) {
  const { m } = useTexts();
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!block) ref.current?.focus();
  }, [block]);
  return (
    <button type="button" className="deny" data-deny={block ? undefined : ""} ref={ref} onClick={onDeny}>
      {block ? m.denyBlock : m.deny}
    </button>
  );
}

function SessionPrompt({ p, answer }: PromptProps) {
  const { lang, m } = useTexts();
  const [since, perfNow] = useFocusedSince(ARM_STEP_MS);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, []);
  const list = useMemo(() => capabilityList(p), [p]);
  const [sel, setSel] = useState(() => initialSelection(p));
  const accept = acceptDecision(p);
  const offered = p.offered ?? [];
  const preset = presetOf(sel, p);
  const status = p.peer.status;
  return (
    <>
      <main>
        <h1>{m.sessionTitle}</h1>
        <p className="viewer">
          {p.peer.viewer_name} <em>({m.notVerified})</em>
        </p>
        <p>
          {m.peerId}:{" "}
          <Ltr>
            <code>{groupPeerId(p.peer.peer_id)}</code>
          </Ltr>
        </p>
        {status === "key_changed" && <p className="danger">{m.statusKeyChanged}</p>}
        {status === "known" && (
          <p className="known">
            {withLtr((l) => m.statusKnown(p.peer.known_count ?? 0, p.peer.last_seen_ms ? l(formatDay(p.peer.last_seen_ms, lang)) : "—"))}
          </p>
        )}
        {status === "new" && <p className="warning">{m.statusNew}</p>}
        {p.reason && (
          <p>
            {m.reason}: {p.reason}
          </p>
        )}
        {p.peer.revocation_unchecked && <p className="note">{m.revocationUnchecked}</p>}
        <p>
          {m.sas}:{" "}
          <Ltr>
            <code>{p.peer.sas}</code>
          </Ltr>
        </p>
        <Countdown deadline={p.deadline_ms} now={now} />
        <fieldset>
          <legend>{m.capabilities}</legend>
          <div className="presets">
            {presets(p).map((name) => (
              <button type="button" key={name} aria-pressed={preset === name} onClick={() => setSel(presetSelection(name, p))}>
                {m.presets[name]}
              </button>
            ))}
            {preset === "custom" && <span className="custom">{m.presets.custom}</span>}
          </div>
          {list.map((c) => (
            <label key={c}>
              <input type="checkbox" checked={sel.has(c)} disabled={c === "screen.view"} onChange={() => setSel(toggle(sel, c))} />
              {m.caps[c] ?? c}
            </label>
          ))}
          {p.wants_files && (
            <label className="files">
              <input type="checkbox" disabled checked={false} readOnly />
              {m.filesLater}
            </label>
          )}
        </fieldset>
        {offered.includes(INPUT_CONTROL) && (
          <details open={sel.has(INPUT_CONTROL)}>
            <summary>{m.caps[INPUT_CONTROL]}</summary>
            <p>{m.controlExplain}</p>
            {p.secure_input && <p>{m.controlSecure}</p>}
          </details>
        )}
        <p className="scam">{status === "known" ? m.scamShort : `${m.scamShort} ${m.scamLong}`}</p>
      </main>
      <footer className="buttons">
        <DenyButton onDeny={() => answer("deny")} />
        {p.decisions.includes("deny_block") && <DenyButton block onDeny={() => answer("deny_block")} />}
        {accept && (
          <AllowButton
            label={m.accept}
            focused={since !== null}
            progress={armProgress(since, perfNow)}
            onAllow={() => answer(accept, sessionScope(p, sel))}
          />
        )}
      </footer>
    </>
  );
}

function PermissionPrompt({ p, answer }: PromptProps) {
  const { lang, m } = useTexts();
  const [since, perfNow] = useFocusedSince(ARM_STEP_MS);
  const cap = p.cap ?? "";
  const scope = p.scope;
  const isFile = cap === "file.upload" || cap === "file.download";
  const browse = browseText(p, m);
  return (
    <>
      <main>
        <h1>{m.permTitle(m.caps[cap] ?? cap)}</h1>
        {browse && (
          <>
            <p className="where">{browse.what}</p>
            {browse.path !== undefined && (
              <p>
                {/* A path reads left to right in every language. */}
                <code dir="ltr">{browse.path}</code>
              </p>
            )}
            <dl className="answers">
              {browse.answers.map((a) => (
                <Fragment key={a.decision}>
                  <dt>{a.label}</dt>
                  <dd>{a.covers}</dd>
                </Fragment>
              ))}
            </dl>
          </>
        )}
        {isFile && scope && (
          <dl>
            <dt>{m.fileName}</dt>
            <dd>{scope.name ?? scope.path?.split(/[\\/]/).pop()}</dd>
            {scope.size !== undefined && (
              <>
                <dt>{m.fileSize}</dt>
                <dd>
                  <Ltr>{formatSize(scope.size, lang)}</Ltr>
                </dd>
              </>
            )}
            {scope.path && (
              <>
                <dt>{m.fileFolder}</dt>
                <dd>{folderOf(scope.path)}</dd>
              </>
            )}
            {scope.sha256 && (
              <>
                <dt>{m.fileHash}</dt>
                <dd>
                  <Ltr>
                    <code>{shortHash(scope.sha256)}</code>
                  </Ltr>
                </dd>
              </>
            )}
          </dl>
        )}
        {riskyFileClass(p.file_class) && <p className="danger">{m.riskyFile}</p>}
        {p.sensitive && <p className="warning">{m.sensitive}</p>}
        {cap === INPUT_CONTROL && <p className="note">{m.controlPaused}</p>}
        <Countdown deadline={p.deadline_ms} now={Date.now()} />
      </main>
      <footer className="buttons">
        {permissionDecisions(p).map((d) =>
          isAllowing(d) ? (
            <AllowButton
              key={d}
              label={d === "allow_once" ? m.allowOnce : m.allowSession}
              focused={since !== null}
              progress={armProgress(since, perfNow)}
              onAllow={() => answer(d)}
            />
          ) : (
            <DenyButton key={d} onDeny={() => answer("deny")} />
          ),
        )}
      </footer>
    </>
  );
}

function TitleBar({ client, onClose }: { client: Client | null; onClose: () => void }) {
  const { m } = useTexts();
  return (
    <header className="titlebar" onMouseDown={(e) => e.target === e.currentTarget && void client?.startDrag().catch(() => {})}>
      <span>{m.title}</span>
      <button type="button" className="close" aria-label={m.close} title={m.close} onClick={onClose}>
        ×
      </button>
    </header>
  );
}

type State = { t: "loading" } | { t: "failed" } | { t: "unknown" } | { t: "shown"; p: PromptView };

/** Labels the document with the language it is shown in, so that the engine offers no translation. */
function applyLanguage(lang: Language): void {
  document.documentElement.lang = lang;
  document.documentElement.dir = direction(lang);
}

function App() {
  const [state, setState] = useState<State>({ t: "loading" });
  const [texts, setTexts] = useState<Texts>({ lang: DEFAULT_LANGUAGE, m: MESSAGES[DEFAULT_LANGUAGE] });
  const m = texts.m;
  const [client, setClient] = useState<Client | null>(null);
  const id = useMemo(() => promptIdFrom(window.location.search), []);
  const once = useRef<OneAnswer | null>(null);

  const answer = useCallback((d: Decision, scope: unknown = null) => {
    once.current?.answer(d, scope);
  }, []);

  useEffect(() => {
    let live = true;
    (async () => {
      const { client: c } = await connect();
      if (!live) return;
      setClient(c);
      // Errors of Decide change nothing here: the window goes when the engine decides.
      once.current = new OneAnswer((d, scope) => void c.call(SERVICE + ".Decide", id, d, scope).catch(() => {}));
      // The host's language comes alongside the prompt; a host that cannot say gets English.
      const language = within(
        Promise.all([
          c.call<unknown>(HOST + ".GetSettings").catch(() => null),
          c.call<unknown>(HOST + ".GetSystemLanguage").catch(() => ""),
        ]).then(([settings, system]) => promptLanguage(settings, system)),
        LANGUAGE_WAIT_MS,
        DEFAULT_LANGUAGE,
      );
      const showIn = async () => {
        const lang = await language;
        if (!live) return false;
        applyLanguage(lang);
        setTexts({ lang, m: MESSAGES[lang] });
        return true;
      };
      let p: PromptView;
      try {
        p = parsePrompt(await c.call(SERVICE + ".GetPrompt", id));
      } catch (e) {
        await showIn();
        throw e;
      }
      if (!live) return;
      if (immediateDecision(p)) {
        once.current.answer("deny");
        if (await showIn()) setState({ t: "unknown" });
        return;
      }
      if (await showIn()) setState({ t: "shown", p });
    })().catch(() => live && setState({ t: "failed" }));
    return () => {
      live = false;
    };
  }, [id]);

  const shown = state.t === "shown";
  useEffect(() => {
    if (!shown) return;
    const onKeyDown = (e: KeyboardEvent) => {
      const el = document.activeElement;
      const focus =
        el instanceof HTMLButtonElement ? (el.hasAttribute("data-deny") ? "deny-button" : "other-button") : "other";
      if (keyAction(e.key, focus) === "deny") {
        e.preventDefault();
        answer("deny");
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [shown, answer]);

  return (
    <TextsContext.Provider value={texts}>
      <div className="window">
        <TitleBar client={client} onClose={() => answer("deny")} />
        {state.t === "loading" && <p className="status">{m.loading}</p>}
        {state.t === "failed" && (
          <p className="alert" role="alert">
            {m.failed}
          </p>
        )}
        {state.t === "unknown" && (
          <p className="alert" role="alert">
            {m.unknownKind}
          </p>
        )}
        {state.t === "shown" && state.p.kind === "session" && <SessionPrompt p={state.p} answer={answer} />}
        {state.t === "shown" && state.p.kind === "permission" && <PermissionPrompt p={state.p} answer={answer} />}
      </div>
    </TextsContext.Provider>
  );
}

createRoot(document.getElementById("root")!).render(<App />);
