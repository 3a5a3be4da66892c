// The file panel drawn once on the server renderer: what it shows of folders and transfers
// must not depend on fonts the machine may lack, and a name cut to fit stays readable whole.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";

import { Store } from "./engine";
import { FileTransfers } from "./files";
import type { Transfer } from "./files";
import { FilePanel } from "./files_panel";
import { FilesView } from "./files_view";

const LONG = "quarterly-report-2026-final-version-with-all-the-appendices-and-comments.pdf";

function draw(transfers: Transfer[]): string {
  const files = new FileTransfers(new Store<Transfer[]>(transfers));
  const panel = new FilePanel(
    files,
    async () => ({ cap: "fs.browse", decision: "deny" }),
    () => [],
  );
  panel.state.set({ path: "/home/ann", roots: [], entries: [{ name: "Documents", type: "dir" }, { name: LONG, type: "file", size: 2048 }], loading: false, access: "none" });
  return renderToStaticMarkup(<FilesView panel={panel} files={files} />);
}

describe("the file panel", () => {
  it("draws the folder mark as a picture of its own, with no emoji or other character a font must supply", () => {
    const html = draw([]);
    expect(html).not.toMatch(/\p{Extended_Pictographic}/u);
    const folder = /<button[^>]*class="entry-name"[^>]*>([\s\S]*?)<\/button>/.exec(html);
    expect(folder?.[1]).toMatch(/^<svg[^>]*aria-hidden="true"[^>]*>[\s\S]*<\/svg>\s*Documents$/);
  });

  it.each(["cancelled", "transferring", "failed"] as const)("keeps a %s transfer's whole name, with the name as its tooltip", (status) => {
    const html = draw([{ id: "t1", direction: "download", name: LONG, size: 200 << 20, transferred: 12 << 20, status, code: status === "failed" ? "disk_full" : undefined }]);
    const row = /<li class="transfer">([\s\S]*?)<\/li>/.exec(html)?.[1] ?? "";
    const name = /<span class="entry-name transfer-name" title="([^"]*)">([\s\S]*?)<\/span>/.exec(row);
    expect(name?.[1]).toBe(LONG);
    expect(name?.[2]).toContain(LONG);
    // The listing's own names carry their whole text as a tooltip too.
    expect(html).toContain(`<span class="entry-name" title="${LONG}">${LONG}</span>`);
  });
});
