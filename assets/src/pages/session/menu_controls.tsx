// The More menu's picture and sound controls: the monitor, the picture's quality and sharp
// text, the host's sound and its volume.
import { useEffect, useRef, useState } from "react";

import type { SessionEngine, SessionState } from "./engine";
import { stepVolume } from "./logic";
import type { SessionDefaults } from "./logic";
import { text } from "./messages";

export const FPS = { speed: 60, balanced: 60, quality: 30 } as const;

/** The host's sound: muted until the user switches it on and the right to listen is there. */
export function Sound({ engine, state }: { engine: SessionEngine; state: SessionState }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [on, setOn] = useState(false);
  const [volume, setVolume] = useState(1);
  useEffect(() => {
    if (audio.current) audio.current.srcObject = (state.audioStream as unknown as MediaStream) ?? null;
  }, [state.audioStream]);
  useEffect(() => {
    if (!audio.current) return;
    audio.current.muted = !on;
    audio.current.volume = volume;
  }, [on, volume]);
  if (!state.features.includes("audio.opus")) return null;
  return (
    <span className="sound">
      <audio ref={audio} autoPlay />
      <button type="button" onClick={() => (on ? setOn(false) : void engine.enableSound().then(setOn))}>
        {on ? text("session.sound.off") : text("session.sound.on")}
      </button>
      <label className="field">
        <span>{text("session.sound.volume")}</span>
        <input type="range" min={0} max={1} step={0.05} value={volume} onChange={(e) => setVolume(stepVolume(Number(e.target.value), 0))} />
      </label>
    </span>
  );
}

export function VideoControls({ engine, state, defaults }: { engine: SessionEngine; state: SessionState; defaults: SessionDefaults }) {
  const [quality, setQuality] = useState(defaults.quality);
  const [clearText, setClearText] = useState<boolean | undefined>(undefined);
  const send = (q: SessionDefaults["quality"], ct: boolean | undefined) => engine.setVideoSettings(q, FPS[q], undefined, ct);
  const monitors = state.screen?.monitors ?? [];
  return (
    <>
      {monitors.length > 1 && (
        <label className="field">
          <span>{text("session.monitor")}</span>
          <select value={state.screen?.active ?? 0} onChange={(e) => engine.selectMonitor(Number(e.target.value))}>
            {monitors.map((m, i) => (
              <option key={i} value={i}>
                {typeof (m as { name?: unknown }).name === "string" && (m as { name: string }).name !== "" ? (m as { name: string }).name : String(i + 1)}
              </option>
            ))}
          </select>
        </label>
      )}
      <label className="field">
        <span>{text("session.quality")}</span>
        <select
          value={quality}
          onChange={(e) => {
            const q = e.target.value as SessionDefaults["quality"];
            setQuality(q);
            send(q, clearText);
          }}
        >
          {(["speed", "balanced", "quality"] as const).map((q) => (
            <option key={q} value={q}>
              {text(`session.quality.${q}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        <input
          type="checkbox"
          checked={clearText === true}
          onChange={(e) => {
            setClearText(e.target.checked);
            send(quality, e.target.checked);
          }}
        />
        {text("session.clearText")}
      </label>
    </>
  );
}
