// The input capture in the page: the browser's events over the picture and in the hidden key
// target go to InputCapture (input.ts), the program's key capture is switched through its
// service, and the toolbar's input controls (switch, text mode, system keys, combos, typing the
// clipboard) call the capture.
import { useEffect, useState } from "react";
import type { PointerEvent as ReactPointerEvent, RefObject } from "react";

import type { Caller } from "./bridge";
import type { SessionEngine, SessionState } from "./engine";
import { InputCapture } from "./input";
import type { Fit, KeyIn, PointerIn } from "./input";
import { text } from "./messages";
import "./input.css";

export const KEYHOOK = "/internal/desktop/keyhook.Service";

const t = (k: string) => text(k);

const granted = (s: SessionState, cap: string) => s.granted.some((g) => g.cap === cap);

/** Whether the screen lets input go: the user's switch, the right, the host and the channel. */
export function inputAllowed(s: SessionState, userOn: boolean): boolean {
  return userOn && granted(s, "input.control") && !s.inputSuspended.suspended && s.inputReady && s.phase === "active";
}

/** Remote touch: an Android host, or "input.touch" agreed. */
export function touchWanted(s: SessionState): boolean {
  return s.hostPlatform === "android" || s.features.includes("input.touch");
}

export interface InputRefs {
  video: RefObject<HTMLVideoElement | null>;
  picture: RefObject<HTMLDivElement | null>;
  target: RefObject<HTMLTextAreaElement | null>;
}

interface KeyboardLock {
  lock(): Promise<void>;
  unlock(): void;
}

/** The capture of one session screen, created once and detached when the screen goes. */
export function useInputCapture(engine: SessionEngine, client: Caller, refs: InputRefs, fit: Fit, onNotice: (key: string) => void): InputCapture {
  const [capture] = useState(
    () =>
      new InputCapture({
        sink: (m) => engine.sendInput(m.buffer as ArrayBuffer),
        element: () => ({ w: refs.picture.current?.clientWidth ?? 0, h: refs.picture.current?.clientHeight ?? 0 }),
        video: () => ({ w: refs.video.current?.videoWidth ?? 0, h: refs.video.current?.videoHeight ?? 0 }),
        monitor: () => engine.state.get().screen?.active ?? 0,
        fit: () => fit,
        requestFrame: (fn) => void requestAnimationFrame(fn),
        sleep: (ms) => new Promise((r) => window.setTimeout(r, ms)),
        focusTarget: () => refs.target.current?.focus({ preventScroll: true }),
        capturePointer: (id) => refs.picture.current?.setPointerCapture(id),
        readClipboard: () => navigator.clipboard.readText(),
        notice: onNotice,
        // The desktop program always has its key capture; the switch goes there.
        systemKeys: (on) => void client.call(`${KEYHOOK}.SetEnabled`, on).catch(() => {}),
        keyboardLock: (on) => {
          const kb = (navigator as unknown as { keyboard?: KeyboardLock }).keyboard;
          if (on) void kb?.lock().catch(() => {});
          else kb?.unlock();
        },
        onZoom: (z) => {
          const v = refs.video.current;
          if (!v) return;
          v.style.transformOrigin = "0 0";
          v.style.transform = z.scale === 1 ? "" : `translate(${z.ox}px, ${z.oy}px) scale(${z.scale})`;
        },
      }),
  );
  useEffect(() => {
    const offs = [client.on("keyhook:key", (d) => capture.onKeyhookKey(d)), client.on("keyhook:releaseAll", () => capture.onKeyhookReleaseAll())];
    const visibility = () => capture.visibility(document.visibilityState === "hidden");
    const fullscreen = () => capture.fullscreenChanged(document.fullscreenElement !== null);
    document.addEventListener("visibilitychange", visibility);
    document.addEventListener("fullscreenchange", fullscreen);
    const pic = refs.picture.current;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const r = pic?.getBoundingClientRect();
      if (!r) return;
      capture.wheel({ x: e.clientX - r.left, y: e.clientY - r.top, dx: e.deltaX, dy: e.deltaY, mode: e.deltaMode, ctrl: e.ctrlKey });
    };
    pic?.addEventListener("wheel", wheel, { passive: false });
    capture.focus();
    return () => {
      for (const off of offs) off();
      document.removeEventListener("visibilitychange", visibility);
      document.removeEventListener("fullscreenchange", fullscreen);
      pic?.removeEventListener("wheel", wheel);
      capture.detach();
    };
  }, [capture, client, refs.picture]);
  return capture;
}

function pointerIn(e: ReactPointerEvent<HTMLDivElement>): PointerIn {
  const r = e.currentTarget.getBoundingClientRect();
  return { id: e.pointerId, kind: e.pointerType, button: e.button, x: e.clientX - r.left, y: e.clientY - r.top };
}

/** The picture area's pointer handlers. */
export function pictureHandlers(capture: InputCapture) {
  return {
    onPointerDown: (e: ReactPointerEvent<HTMLDivElement>) => {
      e.preventDefault();
      capture.pointerDown(pointerIn(e));
    },
    onPointerMove: (e: ReactPointerEvent<HTMLDivElement>) => capture.pointerMove(pointerIn(e)),
    onPointerUp: (e: ReactPointerEvent<HTMLDivElement>) => capture.pointerUp(pointerIn(e)),
    onPointerCancel: (e: ReactPointerEvent<HTMLDivElement>) => capture.pointerUp(pointerIn(e), true),
    onContextMenu: (e: { preventDefault(): void }) => e.preventDefault(),
  };
}

function keyIn(e: KeyboardEvent): KeyIn {
  return { code: e.code, key: e.key, repeat: e.repeat, ctrl: e.ctrlKey, alt: e.altKey, meta: e.metaKey, composing: e.isComposing, keyCode: e.keyCode };
}

/** The hidden 1 × 1 text area that holds the keyboard focus for the picture. */
export function KeyTarget({ capture, target }: { capture: InputCapture; target: RefObject<HTMLTextAreaElement | null> }) {
  return (
    <textarea
      ref={target}
      className="key-target"
      aria-label="remote keyboard"
      autoCapitalize="off"
      autoComplete="off"
      spellCheck={false}
      onKeyDown={(e) => {
        if (capture.keyDown(keyIn(e.nativeEvent))) e.preventDefault();
      }}
      onKeyUp={(e) => {
        if (capture.keyUp(keyIn(e.nativeEvent))) e.preventDefault();
      }}
      onCompositionEnd={(e) => {
        capture.compositionEnd(e.data);
        e.currentTarget.value = "";
      }}
      onInput={(e) => {
        const n = e.nativeEvent as InputEvent;
        if (n.isComposing) return;
        capture.textInput({ inputType: n.inputType ?? "insertText", composing: false, value: e.currentTarget.value });
        e.currentTarget.value = "";
      }}
      onFocus={() => capture.targetFocus(true)}
      onBlur={() => capture.targetFocus(false)}
    />
  );
}

const PHONE_BUTTONS: Array<[number, string]> = [
  [1, "session.input.back"],
  [2, "session.input.home"],
  [3, "session.input.recents"],
  [4, "session.input.notifications"],
];

/** The toolbar's input controls; the switch's value is the caller's. */
export function InputControls({ capture, state, userOn, setUserOn }: { capture: InputCapture; state: SessionState; userOn: boolean; setUserOn: (on: boolean) => void }) {
  const [textMode, setTextMode] = useState(false);
  const [systemKeys, setSystemKeys] = useState(false);
  const control = granted(state, "input.control");
  const on = inputAllowed(state, userOn);
  const phone = state.hostPlatform === "android";
  useEffect(() => {
    capture.setTouchMode(touchWanted(state));
    capture.setEnabled(on);
  }, [capture, on, state]);
  if (!control) return null;
  return (
    <span className="input-controls">
      <label>
        <input type="checkbox" checked={userOn} onChange={(e) => setUserOn(e.target.checked)} />
        {t("session.input.control")}
      </label>
      {state.inputSuspended.suspended && <span className="note">{t("session.input.suspended")}</span>}
      <label>
        <input
          type="checkbox"
          checked={textMode}
          onChange={(e) => {
            setTextMode(e.target.checked);
            capture.setTextMode(e.target.checked);
            capture.focus();
          }}
        />
        {t("session.input.text")}
      </label>
      <label>
        <input
          type="checkbox"
          checked={systemKeys}
          onChange={(e) => {
            setSystemKeys(e.target.checked);
            capture.setCaptureSystemKeys(e.target.checked);
            capture.focus();
          }}
        />
        {t("session.input.systemKeys")}
      </label>
      {state.features.includes("input.sas") && (
        <button type="button" disabled={!on} onClick={() => (capture.sendCombo("ctrl-alt-del"), capture.focus())}>
          {t("session.input.sas")}
        </button>
      )}
      <button type="button" disabled={!on} onClick={() => (capture.sendCombo("win"), capture.focus())}>
        {t("session.input.win")}
      </button>
      <button type="button" disabled={!on} onClick={() => (capture.sendCombo("alt-tab"), capture.focus())}>
        {t("session.input.altTab")}
      </button>
      {state.features.includes("input.sysaction") && (
        <button type="button" disabled={!on} onClick={() => (capture.sendSystemAction(7), capture.focus())}>
          {t("session.input.lock")}
        </button>
      )}
      {phone &&
        state.features.includes("input.sysaction") &&
        PHONE_BUTTONS.map(([action, key]) => (
          <button key={action} type="button" disabled={!on} onClick={() => (capture.sendSystemAction(action), capture.focus())}>
            {t(key)}
          </button>
        ))}
      {phone && !state.features.includes("input.touch") && <span className="note">{t("session.input.touchOff")}</span>}
      <button type="button" disabled={!on} onClick={() => void capture.typeText().finally(() => capture.focus())}>
        {t("session.input.type")}
      </button>
    </span>
  );
}

export function inputText(key: string): string {
  return t(key);
}
