import { describe, expect, it } from "vitest";

import { Store } from "./engine";
import type { Grant, PermOutcome } from "./engine";
import { FileRequestError, FileTransfers } from "./files";
import type { FSPage, FSRoot, Transfer } from "./files";
import { FilePanel } from "./files_panel";

class Files extends FileTransfers {
  lists: Array<[string, string | undefined]> = [];
  answers: Array<(v: FSPage | Error) => void> = [];
  rootsAnswer: FSRoot[] | Error = [{ path: "/home/ann" }];
  downloads: string[] = [];
  rootsCalls = 0;
  constructor() {
    super(new Store<Transfer[]>([]));
  }
  override async roots(): Promise<FSRoot[]> {
    this.rootsCalls++;
    if (this.rootsAnswer instanceof Error) throw this.rootsAnswer;
    return this.rootsAnswer;
  }
  override list(path: string, cursor?: string): Promise<FSPage> {
    this.lists.push([path, cursor]);
    return new Promise((resolve, reject) => this.answers.push((v) => (v instanceof Error ? reject(v) : resolve(v))));
  }
  override download(path: string): string {
    this.downloads.push(path);
    return "id";
  }
}

// Grants as the host's perm.state lists them: the roots, and every folder below "/".
const ALL: Grant[] = [
  { cap: "fs.browse", scope: { roots: true }, mode: "session" },
  { cap: "fs.browse", scope: { path: "/", recursive: true }, mode: "session" },
];

const page = (path: string, names: string[], nextCursor?: string): FSPage => ({ path, entries: names.map((name) => ({ name, type: "file" })), nextCursor });
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("file panel", () => {
  it("opens on the roots once, keeps only the latest answer and goes up", async () => {
    const f = new Files();
    const p = new FilePanel(f, async () => ({ cap: "fs.browse", decision: "deny" }), () => ALL);
    p.shownFirst();
    p.shownFirst();
    await tick();
    expect(p.state.get()).toMatchObject({ path: null, roots: [{ path: "/home/ann" }], loading: false });
    void p.open("/a");
    void p.open("/home/ann");
    f.answers[1]!(page("/home/ann", ["new"], "c"));
    f.answers[0]!(page("/a", ["old"]));
    await tick();
    expect(p.state.get().entries.map((e) => e.name)).toEqual(["new"]);
    void p.loadMore();
    expect(f.lists.at(-1)).toEqual(["/home/ann", "c"]);
    f.answers[2]!(page("/home/ann", ["more"]));
    await tick();
    expect(p.state.get().entries.map((e) => e.name)).toEqual(["new", "more"]);
    expect(p.download({ name: "x.txt", type: "file" })).toBe("id");
    expect(f.downloads).toEqual(["/home/ann/x.txt"]);
    void p.up();
    expect(f.lists.at(-1)).toEqual(["/home", undefined]);
    f.answers[3]!(page("/home", []));
    await tick();
    void p.up();
    expect(f.lists.at(-1)).toEqual(["/", undefined]);
  });

  it("offers to ask for access when refused and reloads once allowed", async () => {
    const f = new Files();
    const asked: Array<[string, Record<string, unknown>]> = [];
    let decision = "allow_once";
    const p = new FilePanel(f, async (cap, scope): Promise<PermOutcome> => {
      asked.push([cap, scope]);
      return { cap, decision };
    }, () => ALL);
    // The page holds a grant, yet the host refuses (it was taken back meanwhile).
    void p.open("/srv");
    f.answers[0]!(new FileRequestError("permission_denied"));
    await tick();
    expect(p.state.get()).toMatchObject({ access: "offer", error: "permission_denied" });
    void p.requestAccess();
    await tick();
    expect(asked).toEqual([["fs.browse", { path: "/srv", recursive: true }]]);
    expect(f.lists.length).toBe(2);
    f.answers[1]!(new FileRequestError("permission_denied"));
    await tick();
    decision = "deny";
    await p.requestAccess();
    expect(p.state.get().access).toBe("denied");
    f.rootsAnswer = new FileRequestError("permission_denied");
    await p.showRoots();
    await p.requestAccess();
    expect(asked.at(-1)).toEqual(["fs.browse", { roots: true }]);
  });

  // The page asks the partner before it browses anything its grants do not cover, so the first
  // view and a folder opened after the roots were allowed never show a refusal nobody asked for.
  it("asks before it browses what no grant covers and lists only once allowed", async () => {
    const f = new Files();
    const grants: Grant[] = [{ cap: "fs.browse", mode: "session" }]; // what an accepted session holds
    const asked: Array<[string, Record<string, unknown>]> = [];
    let decision = "allow_session";
    let answer: (o: PermOutcome) => void = () => {};
    const p = new FilePanel(
      f,
      (cap, scope) => {
        asked.push([cap, scope]);
        return new Promise<PermOutcome>((resolve) => (answer = resolve));
      },
      () => grants,
    );
    p.shownFirst();
    await tick();
    expect(asked).toEqual([["fs.browse", { roots: true }]]);
    expect(f.rootsCalls).toBe(0);
    expect(p.state.get()).toMatchObject({ access: "asking", error: undefined });
    grants.push({ cap: "fs.browse", scope: { roots: true }, mode: "session" });
    answer({ cap: "fs.browse", decision });
    await tick();
    expect(f.rootsCalls).toBe(1);
    expect(p.state.get()).toMatchObject({ access: "none", roots: [{ path: "/home/ann" }], error: undefined });

    // The home root's "~" is not a path a grant names: asked for, then listed.
    void p.open("~");
    await tick();
    expect(asked.at(-1)).toEqual(["fs.browse", { path: "~", recursive: true }]);
    expect(f.lists).toEqual([]);
    grants.push({ cap: "fs.browse", scope: { path: "/home/ann", recursive: true }, mode: "session" });
    answer({ cap: "fs.browse", decision });
    await tick();
    expect(f.lists).toEqual([["~", undefined]]);
    f.answers[0]!(page("/home/ann", ["docs"]));
    await tick();
    expect(p.state.get()).toMatchObject({ path: "/home/ann", access: "none", error: undefined });

    // Below a recursive grant, and the roots again: nothing to ask.
    const before = asked.length;
    void p.open("/home/ann/docs");
    await p.showRoots();
    expect(asked.length).toBe(before);
    expect(f.lists.at(-1)).toEqual(["/home/ann/docs", undefined]);
    expect(f.rootsCalls).toBe(2);

    // A folder outside it, refused: said so, and nothing listed.
    decision = "deny";
    const refused = p.open("/srv");
    await tick();
    answer({ cap: "fs.browse", decision });
    await refused;
    expect(asked.at(-1)).toEqual(["fs.browse", { path: "/srv", recursive: true }]);
    expect(f.lists.some(([path]) => path === "/srv")).toBe(false);
    expect(p.state.get()).toMatchObject({ path: "/srv", access: "denied" });
  });
});
