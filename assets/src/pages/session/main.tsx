// The session window's page: shows the controller's current screen and, once the partner has
// accepted, the session itself run by the engine. The rules live in controller.ts, engine.ts
// and logic.ts.
import { createRoot } from "react-dom/client";
import { useEffect, useRef, useState } from "react";
import type { MouseEvent as ReactMouseEvent, PointerEvent as ReactPointerEvent, RefObject } from "react";

import { connect, onProgramGone } from "../../client";
import type { Client } from "../../client";
import { useFocusedSince } from "../focus";
import { formatClock, isolateLtr } from "../format";
import { Ltr } from "../ltr";
import { privateFile, realBrowser } from "./browser";
import { SessionController, tokenFrom } from "./controller";
import type { Handoff, Screen } from "./controller";
import { SessionEngine } from "./engine";
import type { SessionState } from "./engine";
import {
  ARM_MS,
  ARM_STEP_MS,
  CONTACTS_KEY,
  ENDED_KEYS,
  armProgress,
  confirmActs,
  countdown,
  cursorPlacement,
  endLayout,
  endMessage,
  formatID,
  partnerName,
  readSettings,
  snapshotName,
} from "./logic";
import type { FocusSource, PageEnd, SessionDefaults } from "./logic";
import { LocalMarks, MARK_COLORS, MarkPacer, toMarkPoint } from "./marks";
import { direction, language, setLanguage, text } from "./messages";
// Input capture, file panel and clipboard exchange.
import { ClipboardControls } from "./clipboard_view";
import { SessionExtras } from "./files_wiring";
import { FilesView, filesText } from "./files_view";
import { InputControls, KeyTarget, inputText, pictureHandlers, useInputCapture } from "./input_layer";
import { FPS, Sound, VideoControls } from "./menu_controls";

// How the last focus change began: a Tab key, a pointer press, or anything else.
let lastInput: FocusSource = null;
document.addEventListener("keydown", (e) => (lastInput = e.key === "Tab" ? "tab" : "other"), true);
document.addEventListener("pointerdown", () => (lastInput = "pointer"), true);

function useStore<T>(store: { get(): T; subscribe(fn: (v: T) => void): () => void }): T {
  const [v, setV] = useState(store.get());
  useEffect(() => {
    setV(store.get());
    return store.subscribe(setV);
  }, [store]);
  return v;
}

function KeyScreen({ s, ctl }: { s: Extract<Screen, { t: "keyChanged" }>; ctl: SessionController }) {
  const [since, now] = useFocusedSince(ARM_STEP_MS);
  const progress = armProgress(since, now);
  const focusedBy = useRef<FocusSource>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  const canConfirm = s.oldFingerprint !== "" && s.newFingerprint !== "";
  return (
    <section className="card">
      <p>{text("desktop.keyChanged.compare")}</p>
      <dl className="fingerprints">
        <dt>{text("desktop.keyChanged.old")}</dt>
        <dd>{s.oldFingerprint}</dd>
        <dt>{text("desktop.keyChanged.new")}</dt>
        <dd>{s.newFingerprint}</dd>
      </dl>
      <div className="actions">
        <button type="button" ref={cancel} onClick={() => void ctl.close()}>
          {text("common.cancel")}
        </button>
        {canConfirm && (
          <button
            type="button"
            className="confirm"
            disabled={progress < ARM_MS}
            onFocus={() => (focusedBy.current = lastInput === "pointer" || lastInput === "tab" ? lastInput : "other")}
            onBlur={() => (focusedBy.current = null)}
            onClick={() => {
              if (confirmActs(progress, focusedBy.current)) void ctl.confirmKeyChange();
            }}
          >
            <span>{progress < ARM_MS ? text("desktop.keyChanged.arming") : text("desktop.keyChanged.confirm")}</span>
            <progress className="arm" max={ARM_MS} value={progress} />
          </button>
        )}
      </div>
    </section>
  );
}

function WaitScreen({ s, ctl, contacts }: { s: Extract<Screen, { t: "waiting" }>; ctl: SessionController; contacts: string | null }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, []);
  const c = countdown(s.since, now);
  const matched = s.sas.pin === "match";
  return (
    <section className="card waiting">
      <h2>
        <Partner contacts={contacts} id={s.id} /> {!matched && <span className="note">({text("connect.partner.unverified")})</span>}
      </h2>
      {!matched && <p className="note">{text("connect.waiting.firstConnection")}</p>}
      <p>{text("connect.sas")}</p>
      <p className="sas">
        <Ltr>{s.sas.sas}</Ltr>
      </p>
      {s.sas.view_only && <p className="note">{text("connect.viewOnly")}</p>}
      <p>{text("connect.waiting")}</p>
      <div className="countdown">
        <progress max={1} value={c.fill} />
        <span>{text("connect.secondsLeft", { seconds: c.seconds })}</span>
      </div>
      <button type="button" onClick={() => void ctl.cancelWait()}>
        {text("common.cancel")}
      </button>
    </section>
  );
}

/** The other ways a session ends, without a second wording of the shown one's error. */
function otherEnds(shown: string): string[] {
  const isError = (k: string) => k.endsWith(".error");
  return ENDED_KEYS.filter((k) => k !== shown && !(isError(shown) && isError(k)));
}

/** The partner as the wait screen names them; a grouped ID reads left to right in every language. */
function Partner({ contacts, id }: { contacts: string | null; id: string }) {
  const name = partnerName(contacts, id);
  return name === formatID(id) ? <Ltr>{name}</Ltr> : <>{name}</>;
}

function EndScreen({ end, ctl }: { end: PageEnd; ctl: SessionController }) {
  const msg = endMessage(end);
  const layout = endLayout(end);
  const back = (
    <button type="button" onClick={() => void ctl.close()}>
      {text("common.back")}
    </button>
  );
  if (layout.card) {
    return (
      <section className="card ended">
        <p>{text(msg.key)}</p>
        <p className="note">{text("session.ended.rights")}</p>
        <details>
          <summary>{text("session.ended.others")}</summary>
          <ul>
            {otherEnds(msg.key).map((k) => (
              <li key={k}>{text(k)}</li>
            ))}
          </ul>
        </details>
        <div className="actions">{back}</div>
      </section>
    );
  }
  return (
    <section className={`card notice ${layout.tone}`}>
      <h2>{text(`session.notice.${layout.group}`)}</h2>
      <p>{text(msg.key, msg.minutes === undefined ? {} : { minutes: msg.minutes })}</p>
      <div className="actions">
        {back}
        {layout.retry && (
          <button type="button" onClick={() => void ctl.connect()}>
            {text("common.retry")}
          </button>
        )}
      </div>
    </section>
  );
}

function Video({ state, video }: { state: SessionState; video: RefObject<HTMLVideoElement | null> }) {
  useEffect(() => {
    if (video.current) video.current.srcObject = (state.stream as unknown as MediaStream) ?? null;
  }, [state.stream, video]);
  return <video ref={video} className="remote" autoPlay playsInline muted />;
}

const CURSOR_IMAGES_KEPT = 32;

/** The host's cursor drawn over the picture; hidden while the pointer is locked or the shape is unknown. */
function RemoteCursor({ engine, video, scale }: { engine: SessionEngine; video: RefObject<HTMLVideoElement | null>; scale: "fit" | "actual" }) {
  const cursor = useStore(engine.cursor);
  const canvas = useRef<HTMLCanvasElement>(null);
  const images = useRef(new Map<string, ImageBitmap>());
  const [, setLoaded] = useState(0);
  const shape = cursor.shape;
  useEffect(() => {
    if (!shape || images.current.has(shape.id)) return;
    let live = true;
    const bytes = Uint8Array.from(atob(shape.png), (c) => c.charCodeAt(0));
    createImageBitmap(new Blob([bytes], { type: "image/png" })).then(
      (img) => {
        if (!live) return;
        const cache = images.current;
        cache.set(shape.id, img);
        while (cache.size > CURSOR_IMAGES_KEPT) cache.delete(cache.keys().next().value as string);
        setLoaded((n) => n + 1);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [shape]);
  const c = canvas.current;
  const v = video.current;
  const img = shape ? images.current.get(shape.id) : undefined;
  const place =
    v && shape && img && img.width === shape.w && img.height === shape.h
      ? cursorPlacement({ w: v.videoWidth, h: v.videoHeight }, { w: v.clientWidth, h: v.clientHeight }, scale, cursor, { x: shape.hot_x, y: shape.hot_y })
      : null;
  useEffect(() => {
    if (!c || !v) return;
    c.width = v.clientWidth;
    c.height = v.clientHeight;
    const g = c.getContext("2d");
    if (!g) return;
    g.clearRect(0, 0, c.width, c.height);
    if (place && img && cursor.visible && !document.pointerLockElement) g.drawImage(img, place.left, place.top);
  });
  return <canvas ref={canvas} className="cursor-layer" />;
}

/** The user's annotation layer: pointer and strokes go to the host, drawn locally as well. */
function MarksLayer({ engine, video, scale, color }: { engine: SessionEngine; video: RefObject<HTMLVideoElement | null>; scale: "fit" | "actual"; color: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [marks] = useState(() => new LocalMarks());
  const [pacer] = useState(
    () =>
      new MarkPacer(
        { pointer: (m, x, y) => engine.sendPointer(m, x, y), stroke: (m, x, y, c, cont) => engine.sendStroke(m, x, y, c, cont) },
        (fn) => requestAnimationFrame(fn),
      ),
  );
  useEffect(() => {
    let frame = 0;
    const draw = () => {
      const c = canvas.current;
      const g = c?.getContext("2d");
      if (c && g) {
        c.width = c.clientWidth;
        c.height = c.clientHeight;
        const now = performance.now();
        marks.prune(now);
        g.lineWidth = 3;
        g.lineCap = "round";
        for (const st of marks.strokes) {
          g.globalAlpha = LocalMarks.opacity(st, now);
          g.strokeStyle = MARK_COLORS[st.color] ?? MARK_COLORS[0];
          g.beginPath();
          st.points.forEach((p, i) => (i === 0 ? g.moveTo(p.x, p.y) : g.lineTo(p.x, p.y)));
          g.stroke();
        }
        marks.trail.forEach((p, i) => {
          g.globalAlpha = (i + 1) / marks.trail.length;
          g.fillStyle = MARK_COLORS[color] ?? MARK_COLORS[0];
          g.beginPath();
          g.arc(p.x, p.y, 4, 0, 2 * Math.PI);
          g.fill();
        });
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [marks, color]);
  const at = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    const v = video.current;
    const r = e.currentTarget.getBoundingClientRect();
    const local = { x: e.clientX - r.left, y: e.clientY - r.top };
    const host = v ? toMarkPoint({ w: v.videoWidth, h: v.videoHeight }, { w: r.width, h: r.height }, scale, local) : null;
    return { local, host, monitor: engine.state.get().screen?.active ?? 0 };
  };
  return (
    <canvas
      ref={canvas}
      className="marks-layer"
      onPointerDown={(e) => {
        const p = at(e);
        if (!p.host) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        marks.strokeStart(p.local, color);
        pacer.strokeStart(p.monitor, p.host.x, p.host.y, color);
      }}
      onPointerMove={(e) => {
        const p = at(e);
        if (!p.host) return;
        if (e.buttons & 1) {
          marks.strokeMove(p.local);
          pacer.strokeMove(p.monitor, p.host.x, p.host.y, color);
        } else {
          marks.pointer(p.local);
          pacer.pointer(p.monitor, p.host.x, p.host.y);
        }
      }}
      onPointerUp={() => marks.strokeEnd(performance.now())}
    />
  );
}

/** Saves the current picture as PNG and tells the host. */
async function saveSnapshot(video: HTMLVideoElement, engine: SessionEngine): Promise<void> {
  if (video.videoWidth === 0) return;
  const canvas = document.createElement("canvas");
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  canvas.getContext("2d")?.drawImage(video, 0, 0);
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
  if (!blob) return;
  const name = snapshotName(new Date());
  const picker = (window as unknown as { showSaveFilePicker?: (o: unknown) => Promise<FileSystemFileHandle> }).showSaveFilePicker;
  if (picker) {
    let handle: FileSystemFileHandle;
    try {
      handle = await picker({ suggestedName: name, types: [{ accept: { "image/png": [".png"] } }] });
    } catch {
      return; // cancelled
    }
    const w = await handle.createWritable();
    await w.write(blob);
    await w.close();
  } else {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    window.setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
  }
  engine.noticeSnapshot();
}

function SessionScreen({ h, client }: { h: Handoff; client: Client }) {
  const [browser] = useState(() => realBrowser());
  const [extras] = useState(() => new SessionExtras());
  const [engine] = useState(
    () =>
      new SessionEngine({
        port: h.port,
        iceServers: h.iceServers,
        relayOnly: h.relayOnly,
        onSelectedPair: h.onSelectedPair,
        browser,
        files: extras.files,
      }),
  );
  const [{ panel, clipboard }] = useState(() => extras.bind(engine, browser));
  const picture = useRef<HTMLDivElement>(null);
  const keyTarget = useRef<HTMLTextAreaElement>(null);
  const [inputOn, setInputOn] = useState(true);
  const [inputNotice, setInputNotice] = useState<string | null>(null);
  // One side panel at a time beside the picture: with the files and the chat both open the
  // picture kept only a strip. A session for files shows its file manager whatever this says.
  const [side, setSide] = useState<"files" | "chat" | null>(null);
  const toggleSide = (which: "files" | "chat") => setSide((open) => (open === which ? null : which));
  const filesOpen = h.files || side === "files";
  const chatOpen = side === "chat";
  useEffect(() => () => extras.dispose(), [extras]);
  const state = useStore(engine.state);
  const annotations = useStore(engine.annotations);
  const [annotating, setAnnotating] = useState(false);
  const [markColor, setMarkColor] = useState(0);
  const video = useRef<HTMLVideoElement>(null);
  const capture = useInputCapture(engine, client, { video, picture, target: keyTarget }, h.defaults.scale === "fit" ? "contain" : "actual", (k) => {
    setInputNotice(k);
    window.setTimeout(() => setInputNotice(null), 4_000);
  });
  const canMark = annotating && annotations.available && annotations.enabled && state.phase === "active";
  const [chat, setChat] = useState("");
  const sentQuality = useRef(false);
  useEffect(() => {
    const off = engine.state.subscribe((s) => {
      if (s.phase === "ended" && s.end) h.onEnd(s.end);
    });
    engine.start();
    return () => {
      off();
      engine.end();
    };
  }, [engine, h]);
  useEffect(() => {
    if (state.phase === "active" && !sentQuality.current && h.defaults.quality !== "balanced") {
      sentQuality.current = true;
      engine.setVideoSettings(h.defaults.quality, FPS[h.defaults.quality]);
    }
  }, [state.phase, engine, h.defaults.quality]);
  const rec = state.recording;
  const hasFiles = !h.files && (state.features.includes("fs.v1") || state.features.includes("file.v1"));
  const hasChat = state.features.includes("chat.v1");
  const partner = h.hostName || formatID(h.hostId);
  return (
    <section className={`session scale-${h.defaults.scale}${h.files ? " files-only" : ""}`}>
      {/* One line at every window size: the status shrinks, the three main actions stay, and
          everything else sits in the menu. */}
      <div className="toolbar">
        <span className="status note" title={partner}>
          {inputNotice
            ? inputText(inputNotice)
            : state.phase === "active"
              ? <>
                  {state.stats.connection === "turn" ? text("session.stats.relay") : text("session.stats.direct")} ·{" "}
                  <Ltr>{`${state.stats.fps ?? 0} fps`}</Ltr> · <Ltr>{`${state.stats.rttMs ?? "–"} ms`}</Ltr>
                </>
              : text("session.connecting")}
        </span>
        {hasFiles && (
          <button type="button" className="main-action" aria-pressed={filesOpen} onClick={() => toggleSide("files")}>
            {filesText("files.toggle")}
          </button>
        )}
        {hasChat && (
          <button type="button" className="main-action" aria-pressed={chatOpen} onClick={() => toggleSide("chat")}>
            {text("session.chat")}
          </button>
        )}
        <details className="more">
          <summary>{text("session.more")}</summary>
          <div className="menu">
            {state.features.includes("audio.mic") && (
              <button type="button" onClick={() => (state.mic === "on" ? engine.disableMicrophone() : void engine.enableMicrophone())}>
                {state.mic === "on" ? text("session.mic.off") : text("session.mic.on")}
              </button>
            )}
            {state.features.includes("record.v1") && state.stream && (
              <button type="button" onClick={() => (typeof rec === "object" && "recording" in rec ? engine.stopRecording() : void engine.startRecording())}>
                {typeof rec === "object" && "recording" in rec ? text("session.record.stop") : text("session.record.start")}
              </button>
            )}
            {typeof rec === "object" && "done" in rec && (
              <button
                type="button"
                onClick={() =>
                  void privateFile(rec.done.file).then((f) => {
                    const a = document.createElement("a");
                    a.href = URL.createObjectURL(f);
                    a.download = rec.done.file;
                    a.click();
                  })
                }
              >
                {text("session.record.done", { file: rec.done.file })}
              </button>
            )}
            {state.stream && (
              <button type="button" onClick={() => video.current && void saveSnapshot(video.current, engine)}>
                {text("session.snapshot")}
              </button>
            )}
            {state.phase === "active" && <VideoControls engine={engine} state={state} defaults={h.defaults} />}
            <Sound engine={engine} state={state} />
            {!h.files && <InputControls capture={capture} state={state} userOn={inputOn} setUserOn={setInputOn} />}
            <ClipboardControls exchange={clipboard} />
            {annotations.available && annotations.enabled && state.phase === "active" && (
              <span className="marks">
                <button type="button" aria-pressed={annotating} onClick={() => setAnnotating(!annotating)}>
                  {text("session.annotate")}
                </button>
                {annotating &&
                  MARK_COLORS.map((_, i) => (
                    <button key={i} type="button" className={`swatch swatch-${i}`} aria-pressed={markColor === i} aria-label={text("session.annotate.color", { n: i + 1 })} onClick={() => setMarkColor(i)} />
                  ))}
                {annotating && (
                  <button type="button" onClick={() => engine.clearMarks()}>
                    {text("session.annotate.clear")}
                  </button>
                )}
              </span>
            )}
          </div>
        </details>
        <button type="button" className="end" onClick={() => engine.end()}>
          {text("session.end")}
        </button>
      </div>
      <div className="workspace">
        <div className="picture capturing" ref={picture} hidden={h.files} {...pictureHandlers(capture)}>
          <KeyTarget capture={capture} target={keyTarget} />
          <Video state={state} video={video} />
          {state.features.includes("cursor.v1") && <RemoteCursor engine={engine} video={video} scale={h.defaults.scale} />}
          {canMark && <MarksLayer engine={engine} video={video} scale={h.defaults.scale} color={markColor} />}
        </div>
        {filesOpen && state.phase === "active" && (
          <FilesView panel={panel} files={extras.files} onClose={() => (h.files ? engine.end() : setSide(null))} />
        )}
        {hasChat && chatOpen && (
          <aside className="chat" aria-label={text("session.chat")}>
            <ol className="messages">
              {state.chat.map((m) => (
                <li key={m.id} className={`message ${m.from}`}>
                  <div className="meta">
                    <strong className="sender">{m.from === "me" ? text("session.chat.you") : partner}</strong>{" "}
                    <time className="note" dateTime={new Date(m.ts).toISOString()}>
                      <Ltr>{chatTime(m.ts)}</Ltr>
                    </time>
                  </div>
                  <div className="text">{m.text}</div>
                </li>
              ))}
            </ol>
            <form
              onSubmit={(e) => {
                e.preventDefault();
                if (engine.sendChat(chat)) setChat("");
              }}
            >
              <input value={chat} onChange={(e) => setChat(e.target.value)} aria-label={text("session.chat.message")} />
              <button type="submit">{text("session.chat.send")}</button>
            </form>
          </aside>
        )}
      </div>
    </section>
  );
}

/** A chat message's time of day in the page's language. */
function chatTime(ts: number): string {
  return formatClock(ts, document.documentElement.lang || undefined);
}

function Stage({ screen, ctl, contacts, client }: { screen: Screen; ctl: SessionController; contacts: string | null; client: Client }) {
  switch (screen.t) {
    case "loading":
    case "starting":
      return (
        <section className="card waiting">
          <div className="ring" />
          <p>{text("connect.lookup")}</p>
        </section>
      );
    case "keyChanged":
      return <KeyScreen s={screen} ctl={ctl} />;
    case "waiting":
      return <WaitScreen s={screen} ctl={ctl} contacts={contacts} />;
    case "session":
      return <SessionScreen h={screen.handoff} client={client} />;
    case "ended":
      return <EndScreen end={screen.end} ctl={ctl} />;
    case "notAHost":
      return (
        <section className="card notice">
          <p>{text("connect.notAHost")}</p>
          <button type="button" onClick={() => void ctl.close()}>
            {text("common.back")}
          </button>
        </section>
      );
    case "failed":
      return (
        <section className="card notice danger">
          <p>{text(screen.message)}</p>
          <button type="button" onClick={() => void ctl.close()}>
            {text("common.close")}
          </button>
        </section>
      );
  }
}

function App({ client, ctl, contacts }: { client: Client; ctl: SessionController; contacts: () => string | null }) {
  const screen = useStore(ctl.screen);
  const info = useStore(ctl.info);
  // The page shows the program's language and says which (so the browser offers no translation);
  // a change in the settings redraws it in place, the session going on.
  const [lang, setLang] = useState(language());
  useEffect(() => {
    const apply = (theme: string, settingsLanguage: string) => {
      document.documentElement.dataset.theme = theme === "light" || theme === "dark" ? theme : "system";
      const l = setLanguage(settingsLanguage, info?.systemLanguage ?? "");
      document.documentElement.lang = l;
      document.documentElement.dir = direction(l);
      setLang(l);
    };
    if (info) apply(info.settings.theme, info.settings.language);
    return client.on("host:settings", (d) => {
      const s = readSettings(d);
      apply(s.theme, s.language);
    });
  }, [client, info]);
  const req = info?.request;
  useEffect(() => {
    if (!req) return;
    const name = partnerName(contacts(), req.id);
    // A grouped ID keeps its digit order in a right-to-left title.
    document.title = text(req.files ? "session.files.window" : "desktop.session.title", { name: name === formatID(req.id) ? isolateLtr(name) : name });
  }, [req, contacts, lang]);
  return (
    <>
      <header
        className="titlebar"
        onMouseDown={(e: ReactMouseEvent) => e.target === e.currentTarget && void client.startDrag().catch(() => {})}
      >
        <span>{document.title}</span>
        <button type="button" className="close" aria-label={text("common.close")} onClick={() => void ctl.close()}>
          ×
        </button>
      </header>
      <main className={screen.t === "waiting" || screen.t === "starting" ? "stage ring-behind" : "stage"}>
        <Stage screen={screen} ctl={ctl} contacts={contacts()} client={client} />
      </main>
    </>
  );
}

async function main(): Promise<void> {
  const root = createRoot(document.getElementById("root")!);
  const { client, storage } = await connect();
  onProgramGone(() => root.unmount());
  const ctl = new SessionController({ client, storage, token: tokenFrom(window.location.search) });
  root.render(<App client={client} ctl={ctl} contacts={() => storage.getItem(CONTACTS_KEY)} />);
  await ctl.launch();
}

void main();
