// The file panel's model: where the user is in the host's folders, what the latest listing
// said, and the access request offered when the host refuses to list. The drawing is in
// files_view.tsx; transfers belong to FileTransfers.
import { Store } from "./engine";
import type { PermOutcome } from "./engine";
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

export class FilePanel {
  readonly state = new Store<PanelState>({ path: null, roots: [], entries: [], loading: false, access: "none" });
  private seq = 0;
  private shown = false;

  constructor(
    private readonly files: FileTransfers,
    private readonly ask: AskAccess,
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

  async showRoots(): Promise<void> {
    const token = this.begin({ path: null, entries: [], nextCursor: undefined });
    try {
      const roots = await this.files.roots();
      if (token === this.seq) this.state.update({ roots, loading: false });
    } catch (err) {
      this.failed(token, err);
    }
  }

  async open(path: string): Promise<void> {
    const token = this.begin({ path, entries: [], nextCursor: undefined });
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

  reload(): Promise<void> {
    const path = this.state.get().path;
    return path === null ? this.showRoots() : this.open(path);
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
    if (outcome && (outcome.decision === "allow_once" || outcome.decision === "allow_session")) await this.reload();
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
