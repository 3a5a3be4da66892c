// How long a window has had the user's attention: the prompts that arm a button only after
// the window has been visible and focused for a while share this.
import { useEffect, useState } from "react";

/**
 * The attribute on the document's root element through which a window of the program's GTK
 * shell tells its page whether the window has the input focus ("in" or "out"), from the
 * toolkit's own focus events.
 */
export const WINDOW_FOCUS_ATTRIBUTE = "data-window-focus";

/**
 * Whether the page has the user's attention: visible, and focused as the shell reports it
 * when it does (that page engine's own focus state has been seen to stay false in a focused
 * window), else as the engine reports it.
 */
export function pageFocused(doc: Document = document): boolean {
  if (doc.visibilityState !== "visible") return false;
  const told = doc.documentElement.getAttribute(WINDOW_FOCUS_ATTRIBUTE);
  if (told === "in" || told === "out") return told === "in";
  return doc.hasFocus();
}

/**
 * The time (performance.now()) since which the page has been visible and focused, or null, and
 * the current time, updated every stepMs. The state is checked again on every step too, so a
 * focus change whose event never came still resets it.
 */
export function useFocusedSince(stepMs: number): [number | null, number] {
  const ok = () => pageFocused();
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
