// The file panel's model: where the user is in the host's folders, what the latest listing
// said, and the access requests. The panel asks the partner before it browses anything the
// session's grants do not cover (the host would only refuse and record the refusal), and offers
// to ask again when the host refuses all the same. The drawing is in files_view.tsx; transfers
// belong to FileTransfers.
import { Store } from "./engine";
import type { Grant, PermOutcome } from "./engine";
import { FileRequestError, joinPath, parentPath } from "./files";
import type { FSEntry, FSRoot, FileTransfers, UploadSource } from "./files";

export type Access = "none" | "offer" | "asking" | "denied";

export interface PanelState {
  /** null: the roots. */
  path: string | null;
  roots: FSRoot[];
  entries: FSEntry[];
  nextCursor?: string;
  loading: boolean;
  error?: string;
  access: Access;
}

/** Asks the host for a right with a scope; resolves with its decision. */
export type AskAccess = (cap: string, scope: Record<string, unknown>) => Promise<PermOutcome>;

type BrowseScope = { roots: true } | { path: string; recursive: true };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A folder path without its trailing slashes (a drive's or the file system's root keeps one). */
function norm(path: string): string {
  const p = path.replace(/\/+$/, "");
  return p === "" || /^[A-Za-z]:$/.test(p) ? p + "/" : p;
}

/**
 * Whether one of the session's grants (as the host's perm.state lists them) covers browsing
 * there: the roots by a roots grant; a folder by a grant of that folder or a recursive one above
 * it. A grant without a scope (as an accepted session holds) covers nothing. When in doubt the
 * answer is no: asking for what is held is answered at once by the host.
 */
export function browseCovered(grants: readonly Grant[], where: BrowseScope): boolean {
  return grants.some((g) => {
    if (g.cap !== "fs.browse" || !isObject(g.scope)) return false;
    const sc = g.scope;
    if ("roots" in where) return sc.roots === true;
    if (typeof sc.path !== "string" || sc.path === "" || sc.roots === true) return false;
    const granted = norm(sc.path);
    const asked = norm(where.path);
    if (asked === granted) return true;
    if (sc.recursive !== true) return false;
    return asked.startsWith(granted.endsWith("/") ? granted : granted + "/");
  });
}

const allowed = (o: PermOutcome | null) => o !== null && (o.decision === "allow_once" || o.decision === "allow_session");

export class FilePanel {
  readonly state = new Store<PanelState>({ path: null, roots: [], entries: [], loading: false, access: "none" });
  private seq = 0;
  private shown = false;

  constructor(
    private readonly files: FileTransfers,
    private readonly ask: AskAccess,
    private readonly grants: () => readonly Grant[] = () => [],
  ) {}

  /** The panel became visible: the first time it opens on the roots. */
  shownFirst(): void {
    if (this.shown) return;
    this.shown = true;
    void this.showRoots();
  }

  private begin(patch: Partial<PanelState>): number {
    this.state.update({ ...patch, loading: true, error: undefined, access: "none" });
    return ++this.seq;
  }

  private failed(token: number, err: unknown): void {
    if (token !== this.seq) return;
    const code = err instanceof FileRequestError ? err.code : "os_error";
    this.state.update({ loading: false, error: code, access: code === "permission_denied" ? "offer" : "none" });
  }

  /**
   * Asks for browsing where no grant covers it yet; true when the listing may go ahead. A
   * refusal, or a newer request meanwhile, stops it.
   */
  private async askFirst(token: number, where: BrowseScope): Promise<boolean> {
    this.state.update({ loading: false, access: "asking" });
    const outcome = await this.ask("fs.browse", { ...where }).catch(() => null);
    if (token !== this.seq) return false;
    if (!allowed(outcome)) {
      this.state.update({ access: "denied" });
      return false;
    }
    this.state.update({ loading: true, access: "none" });
    return true;
  }

  async showRoots(asked = false): Promise<void> {
    const token = this.begin({ path: null, entries: [], nextCursor: undefined });
    if (!asked && !browseCovered(this.grants(), { roots: true }) && !(await this.askFirst(token, { roots: true }))) return;
    try {
      const roots = await this.files.roots();
      if (token === this.seq) this.state.update({ roots, loading: false });
    } catch (err) {
      this.failed(token, err);
    }
  }

  async open(path: string, asked = false): Promise<void> {
    const token = this.begin({ path, entries: [], nextCursor: undefined });
    if (!asked && !browseCovered(this.grants(), { path, recursive: true }) && !(await this.askFirst(token, { path, recursive: true }))) return;
    try {
      const page = await this.files.list(path);
      if (token === this.seq) this.state.update({ path: page.path, entries: page.entries, nextCursor: page.nextCursor, loading: false });
    } catch (err) {
      this.failed(token, err);
    }
  }

  up(): Promise<void> {
    const path = this.state.get().path;
    const parent = path === null ? null : parentPath(path);
    return parent === null ? this.showRoots() : this.open(parent);
  }

  async loadMore(): Promise<void> {
    const s = this.state.get();
    if (s.path === null || !s.nextCursor) return;
    const path = s.path;
    const token = this.begin({});
    try {
      const page = await this.files.list(path, s.nextCursor);
      if (token === this.seq) this.state.update({ entries: [...this.state.get().entries, ...page.entries], nextCursor: page.nextCursor, loading: false });
    } catch (err) {
      this.failed(token, err);
    }
  }

  /** Lists where the panel is again; asked: access was just given, so it is not asked for. */
  reload(asked = false): Promise<void> {
    const path = this.state.get().path;
    return path === null ? this.showRoots(asked) : this.open(path, asked);
  }

  /** Asks the host for browsing access to where the panel is. */
  async requestAccess(): Promise<void> {
    const path = this.state.get().path;
    // The wire form: "roots" only ever true and "recursive" only when set; the host refuses a
    // scope that carries "roots": false as a malformed request.
    const scope = path === null ? { roots: true } : { path, recursive: true };
    this.state.update({ access: "asking" });
    let outcome: PermOutcome | null = null;
    try {
      outcome = await this.ask("fs.browse", scope);
    } catch {
      outcome = null;
    }
    if (allowed(outcome)) await this.reload(true);
    else this.state.update({ access: "denied" });
  }

  upload(files: Iterable<UploadSource>): string[] {
    return [...files].map((f) => this.files.upload(f));
  }

  download(entry: FSEntry): string | null {
    const path = this.state.get().path;
    if (path === null) return null;
    return this.files.download(joinPath(path, entry.name));
  }

  cancel(id: string): void {
    this.files.cancel(id);
  }
}
