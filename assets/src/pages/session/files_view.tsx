// The file panel on the session screen: the host's roots and folders, access requests, uploads
// of the user's files, downloads of host files and the list of transfers with their progress.
import { useEffect, useRef, useState } from "react";

import { formatSize } from "../format";
import { Ltr } from "../ltr";
import { privateFile } from "./browser";
import type { FileTransfers, Transfer } from "./files";
import type { FilePanel } from "./files_panel";
import { fileErrorKey, language, text } from "./messages";

const t = (k: string) => text(k);
export const filesText = t;

function useStore<T>(store: { get(): T; subscribe(fn: (v: T) => void): () => void }): T {
  const [v, setV] = useState(store.get());
  useEffect(() => {
    setV(store.get());
    return store.subscribe(setV);
  }, [store]);
  return v;
}

function human(n: number): string {
  return formatSize(n, language());
}

/** Offers a finished download as a download of the page, under the file's own name. */
async function save(tr: Transfer): Promise<void> {
  const f = tr.file;
  if (!f) return;
  const blob = "private" in f.stored ? await privateFile(f.stored.private) : new Blob(f.stored.memory as BlobPart[]);
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = f.name;
  a.click();
  window.setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
}

/** A folder's mark, drawn here: an emoji would need a font the machine may not have. */
function FolderIcon() {
  return (
    <svg className="folder-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path d="M1.5 3.5h4.8l1.5 1.6h6.7v7.4h-13z" fill="#e8b94a" stroke="#b7862a" strokeWidth="1" strokeLinejoin="round" />
    </svg>
  );
}

function TransferRow({ tr, files }: { tr: Transfer; files: FileTransfers }) {
  const final = tr.status === "done" || tr.status === "failed" || tr.status === "cancelled" || tr.status === "denied";
  // The name has a line of its own and wraps there: beside the sizes, the status and a button
  // it was cut down to its arrow in a narrow panel.
  return (
    <li className="transfer">
      <span className="entry-name transfer-name" title={tr.name}>
        {tr.direction === "upload" ? "↑" : "↓"} {tr.name}
      </span>
      <progress max={Math.max(1, tr.size)} value={tr.transferred} />
      <span className="note">
        <Ltr>{human(tr.transferred)}</Ltr> / <Ltr>{human(tr.size)}</Ltr> · {t(`files.status.${tr.status}`)}
        {tr.code && tr.status === "failed" ? ` (${t(fileErrorKey(tr.code))})` : ""}
      </span>
      {!final && (
        <button type="button" onClick={() => files.cancel(tr.id)}>
          {t("files.cancel")}
        </button>
      )}
      {tr.status === "done" && tr.file && (
        <button type="button" onClick={() => void save(tr).catch(() => {})}>
          {t("files.save")}
        </button>
      )}
    </li>
  );
}

export function FilesView({ panel, files, onClose }: { panel: FilePanel; files: FileTransfers; onClose?: () => void }) {
  const s = useStore(panel.state);
  const transfers = useStore(files.transfers);
  const picker = useRef<HTMLInputElement>(null);
  useEffect(() => panel.shownFirst(), [panel]);
  return (
    <section className="files-panel">
      <div className="actions">
        <strong>{t("files.title")}</strong>
        <button type="button" onClick={() => void panel.showRoots()}>
          {t("files.roots")}
        </button>
        {s.path !== null && (
          <button type="button" onClick={() => void panel.up()}>
            {t("files.up")}
          </button>
        )}
        <button type="button" onClick={() => picker.current?.click()}>
          {t("files.upload")}
        </button>
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const list = e.target.files;
            if (list) panel.upload(Array.from(list));
            e.target.value = "";
          }}
        />
        {onClose && (
          <button type="button" onClick={onClose}>
            {t("files.close")}
          </button>
        )}
      </div>
      <div className="note">{s.path ?? ""}</div>
      {s.loading && <p className="note">{t("files.loading")}</p>}
      {s.access === "offer" && (
        <p>
          {t("files.access.offer")}{" "}
          <button type="button" onClick={() => void panel.requestAccess()}>
            {t("files.access.ask")}
          </button>
        </p>
      )}
      {s.access === "asking" && <p className="note">{t("files.access.asking")}</p>}
      {s.access === "denied" && <p className="note">{t("files.access.denied")}</p>}
      {s.error && s.access === "none" && <p className="note">{t(fileErrorKey(s.error))}</p>}
      <ul>
        {s.path === null
          ? s.roots.map((r) => (
              <li key={r.path}>
                <button type="button" className="entry-name" onClick={() => void panel.open(r.path)}>
                  {r.label || r.path}
                </button>
                {r.free !== undefined && <span className="note">{human(r.free)}</span>}
              </li>
            ))
          : s.entries.map((e) => (
              <li key={e.name}>
                {e.type === "dir" ? (
                  <button type="button" className="entry-name" onClick={() => void panel.open(s.path!.endsWith("/") ? s.path + e.name : `${s.path}/${e.name}`)}>
                    <FolderIcon /> {e.name}
                  </button>
                ) : (
                  <>
                    <span className="entry-name" title={e.name}>
                      {e.name}
                    </span>
                    {e.size !== undefined && (
                      <span className="note">
                        <Ltr>{human(e.size)}</Ltr>
                      </span>
                    )}
                    {e.type === "file" && (
                      <button type="button" onClick={() => panel.download(e)}>
                        {t("files.download")}
                      </button>
                    )}
                  </>
                )}
              </li>
            ))}
      </ul>
      {s.path !== null && s.nextCursor && (
        <button type="button" onClick={() => void panel.loadMore()}>
          {t("files.more")}
        </button>
      )}
      {transfers.length > 0 && (
        <ul>
          {transfers.map((tr) => (
            <TransferRow key={tr.id} tr={tr} files={files} />
          ))}
        </ul>
      )}
    </section>
  );
}
