// The main window's own title bar: the window is frameless, so the page draws its title, the
// handle to move it by and the minimise, maximise (or restore) and close buttons. Close asks
// the program to close the window like any close, so the program decides what that means for
// its edition. The program tells the page whether the window is maximised; in a window whose
// frame the browser draws, the style sheet leaves the bar out.
import { useEffect, useState } from "react";

import { WINDOW_STATE_ATTRIBUTE } from "../../client";
import type { WindowOp } from "../../client";
import { useEnv } from "./ui";

function useMaximised(): boolean {
  const [maximised, setMaximised] = useState(false);
  useEffect(() => {
    const root = document.documentElement;
    const read = () => setMaximised(root.getAttribute(WINDOW_STATE_ATTRIBUTE) === "maximised");
    const watch = new MutationObserver(read);
    watch.observe(root, { attributes: true, attributeFilter: [WINDOW_STATE_ATTRIBUTE] });
    read();
    return () => watch.disconnect();
  }, []);
  return maximised;
}

/** Whether a pointer event on the bar landed on the bar itself or its title, not a button. */
function onBar(target: EventTarget): boolean {
  return !(target instanceof Element && target.closest("button"));
}

export function TitleBar() {
  const { client, t } = useEnv();
  const maximised = useMaximised();
  const act = (op: WindowOp) => () => void client.window(op).catch(() => {});
  const buttons: Array<[WindowOp, string, string]> = [
    ["minimise", t("window.minimise"), "minimise"],
    maximised ? ["maximise", t("window.restore"), "restore"] : ["maximise", t("window.maximise"), "maximise"],
    ["close", t("window.close"), "close"],
  ];
  return (
    <header
      className="titlebar"
      onMouseDown={(e) => {
        if (e.button === 0 && onBar(e.target)) client.startDrag().catch(() => {});
      }}
      onDoubleClick={(e) => {
        if (onBar(e.target)) act("maximise")();
      }}
    >
      <span className="titlebar-title">{t("app.name")}</span>
      <span className="titlebar-buttons">
        {buttons.map(([op, label, glyph]) => (
          <button key={glyph} type="button" className={"window-button " + glyph} aria-label={label} title={label} onClick={act(op)}>
            <span className="glyph" aria-hidden="true" />
          </button>
        ))}
      </span>
    </header>
  );
}
