// How long a window has had the user's attention: the prompts that arm a button only after
// the window has been visible and focused for a while share this.
import { useEffect, useState } from "react";

/**
 * The time (performance.now()) since which the page has been visible and focused, or null, and
 * the current time, updated every stepMs. The state is checked again on every step too, so a
 * focus change whose event never came still resets it.
 */
export function useFocusedSince(stepMs: number): [number | null, number] {
  const ok = () => document.visibilityState === "visible" && document.hasFocus();
  const [since, setSince] = useState<number | null>(() => (ok() ? performance.now() : null));
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    const update = () => setSince((s) => (ok() ? (s ?? performance.now()) : null));
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    document.addEventListener("visibilitychange", update);
    const tick = window.setInterval(() => {
      update();
      setNow(performance.now());
    }, stepMs);
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.removeEventListener("visibilitychange", update);
      window.clearInterval(tick);
    };
  }, [stepMs]);
  return [since, now];
}
