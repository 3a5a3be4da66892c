// What the scenarios about a viewer program that goes away mid-session share (viewerkill.mjs,
// viewercut.mjs): the processes /proc shows, the host's audit records, and one allowed session.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { focus, step, until } from "./lib.mjs";

/** One process as /proc shows it, or undefined once it is gone. */
export function proc(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter((a) => a !== "");
    return { pid, state: f[0], ppid: Number(f[1]), pgid: Number(f[2]), start: f[19], cmd };
  } catch {
    return undefined;
  }
}

export function allProcs() {
  return readdirSync("/proc")
    .filter((n) => /^\d+$/.test(n))
    .map((n) => proc(Number(n)))
    .filter((p) => p !== undefined);
}

/** Still running: an ended process waiting to be reaped holds nothing any more. */
export function runs(p) {
  const now = proc(p.pid);
  return now !== undefined && now.start === p.start && now.state !== "Z" && now.state !== "X";
}

/** The program running on the data folder (not one of its forks, which share its command line). */
export function programOn(dataDir) {
  const found = allProcs().filter((p) => {
    const i = p.cmd.indexOf("-data-dir");
    return i >= 0 && p.cmd[i + 1] === dataDir && !p.cmd.some((a) => a.startsWith("--type="));
  });
  const pids = new Set(found.map((p) => p.pid));
  const roots = found.filter((p) => !pids.has(p.ppid));
  if (roots.length !== 1) throw new Error(`${roots.length} programs run on ${dataDir}`);
  return roots[0];
}

/** Every process of the browsers whose profiles lie under the program's data folder. */
export function browsersOf(dataDir) {
  const prefix = `--user-data-dir=${join(dataDir, "webview", "chromium")}/`;
  const all = allProcs();
  // The browser rewrites its command line into one string, so the prefix is looked for anywhere.
  const groups = new Set(all.filter((p) => p.cmd.join(" ").includes(prefix)).map((p) => p.pgid));
  return all.filter((p) => groups.has(p.pgid) && runs(p));
}

/** The number of "session.end" records in the host's audit logs. */
export function sessionEnds(hostData) {
  const dir = join(hostData, "audit");
  let n = 0;
  let names = [];
  try {
    names = readdirSync(dir).filter((f) => f.endsWith(".jsonl"));
  } catch {
    return 0;
  }
  for (const f of names) {
    for (const line of readFileSync(join(dir, f), "utf8").split("\n")) {
      if (line.includes('"event":"session.end"')) n++;
    }
  }
  return n;
}

/**
 * The viewer connects to the host with control and the host's user allows; returns the viewer's
 * session page and the host's panel once the picture has frames and the panel names the viewer.
 */
export async function allowedSession(viewer, host, hostId) {
  const main = await step("the viewer's main window opens", () => viewer.page("/main.html"));
  await step("the viewer asks to connect to the host with control", async () => {
    const form = main.locator("form", { has: main.locator("input.id-input") }).first();
    await form.locator("input.id-input").fill(hostId);
    await form.getByRole("radio", { name: "Control", exact: true }).check();
    await form.locator("button[type=submit]").click();
  });
  const session = await step("the viewer's session window opens", () => viewer.page("/session.html", 60_000));
  await step("the host's user allows control", async () => {
    const consent = await host.page("/consent.html", 60_000);
    await focus(consent);
    const control = consent.getByRole("checkbox", { name: "Control mouse and keyboard" });
    if ((await control.count()) > 0 && !(await control.isChecked())) await control.check();
    const allow = consent.locator("button.allow").first();
    await until("the allowing button to arm", () => allow.isEnabled());
    await allow.click();
  });
  await step('the session is "active" and its picture has frames', async () => {
    await session.waitForFunction(() => (document.querySelector("video.remote")?.videoWidth ?? 0) > 0, null, { timeout: 60_000 });
  });
  const panel = await step("the host's panel says the viewer is connected", async () => {
    const p = await host.page("/panel.html", 60_000);
    await p.getByText(/is connected/).first().waitFor({ timeout: 60_000 });
    return p;
  });
  return { session, panel };
}

/** Whether the host's panel has let go of every session: closed, or naming no one as connected. */
export async function panelLetGo(panel) {
  if (panel.isClosed()) return true;
  const text = await panel.locator("body").innerText({ timeout: 2_000 }).catch(() => "");
  return !/is connected/.test(text);
}

/** Every process of procs ends within ms; fails naming those left. */
export async function allEnd(procs, what, ms) {
  try {
    await until(what, () => procs.every((p) => !runs(p)), ms);
  } catch (e) {
    const left = procs.filter(runs).map((p) => `${p.pid} ${p.cmd.join(" ").slice(0, 60)}`);
    throw new Error(`${e.message}; still running: ${JSON.stringify(left)}`);
  }
}
