// The toolbar's clipboard controls: sending and receiving switches, send now, and the notices.
import { useEffect, useState } from "react";

import type { ClipboardExchange } from "./clipboard";
import { text } from "./messages";

const t = (k: string) => text(k);

export function ClipboardControls({ exchange }: { exchange: ClipboardExchange }) {
  const [v, setV] = useState(exchange.view.get());
  useEffect(() => {
    setV(exchange.view.get());
    return exchange.view.subscribe(setV);
  }, [exchange]);
  useEffect(() => {
    // While sending, each return to the window sends a changed clipboard.
    const focus = () => void exchange.onFocus();
    window.addEventListener("focus", focus);
    return () => window.removeEventListener("focus", focus);
  }, [exchange]);
  if (!v.supported) return null;
  return (
    <span className="clipboard-controls">
      <label>
        <input type="checkbox" checked={v.sending} disabled={v.pending} onChange={(e) => void exchange.setSending(e.target.checked)} />
        {t("clipboard.send")}
      </label>
      <label>
        <input type="checkbox" checked={v.receiving} disabled={v.pending} onChange={(e) => void exchange.setReceiving(e.target.checked)} />
        {t("clipboard.receive")}
      </label>
      <button type="button" disabled={v.pending} onClick={() => void exchange.sendNow()}>
        {t("clipboard.sendNow")}
      </button>
      {v.pending && <span className="note">{t("clipboard.pending")}</span>}
      {v.denied && <span className="note">{t("clipboard.denied")}</span>}
      {v.notice && <span className="note">{t(`clipboard.notice.${v.notice}`)}</span>}
    </span>
  );
}
