// The main page on two running programs and a support-edition run, driven through their
// windows' debugging ports (the development switch):
//
//   node mainpage.mjs <viewer data> <host data> <host ID> <test window output> <RRGGBB>
//
// with the service's address, the work folder and the program's path in KESTROVA_DEMO_SERVICE,
// KESTROVA_DEMO_WORK and KESTROVA_DEMO_PROGRAM.
//
// - Connects to the host: each opens a session window of its own with a connect request of its
//   own, which the window takes. The host's pause switch: a connect while paused is declined
//   without a prompt (the viewer's window says so, the host notes it); after un-pausing the next
//   connect prompts on the host, and a second connect while that one waits opens a window that
//   says a session is already open (the viewer asks for one session at a time). The host saw two
//   requests, and its user refuses the one it prompted for.
// - Sign-in: the page starts it against the service, which names a sign-in address; the program
//   opens exactly that address, and nothing for a page asking for another one. The browser
//   opener is the desktop's own (xdg-open); the viewer's home names a recorder as its handler
//   for web addresses, so that every address opened lands in a file.
// - The support edition's keep-ID switch: a choice that cannot be saved (a folder stands where
//   the choice's marker file goes) shows its message and leaves the switch as it was; once the
//   folder is gone the switch saves both ways.
//
// Each check prints "ok <what>"; the first failure prints "not ok <what>: <why>" and ends the
// script with status 1.
import { spawn } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WAIT_MS, Windows, runScenario, screenshot, step, until } from "./lib.mjs";

/** How long the whole run may take on a loaded machine. */
const RUN_MS = 240_000;
/** The session page's texts for the ends this run brings about. */
const DECLINED = "The partner declined the session.";
const BUSY = "A session is already open.";
const PAUSED = "The partner has paused incoming sessions.";
/** The main page's note of a request declined while paused. */
const PAUSED_NOTE = "A request came in while incoming requests are paused.";
/** The host's log line for the same. */
const PAUSED_LOG = "incoming request declined: incoming connections are paused";
/** The support view's message for a choice that could not be saved. */
const KEEP_ERROR = "Your choice could not be saved.";
/** The sanitizer's list of what system libraries keep until exit. */
const LSAN_SUPPRESSIONS = fileURLToPath(new URL("../../scripts/lsan.supp", import.meta.url));
/** The bound method a page calls to open an address in the browser. */
const OPEN_BROWSER = "kestrova/internal/desktop/account.Service.OpenBrowser";

function fail(why) {
  throw new Error(why);
}

/** A device ID as the pages show it. */
const grouped = (id) => `${id.slice(0, 3)}-${id.slice(3, 6)}-${id.slice(6)}`;

/** The JSON records of a program's log. */
function logRecords(dataDir) {
  let text = "";
  try {
    text = readFileSync(join(dataDir, "logs", "kestrova.log"), "utf8");
  } catch {
    return [];
  }
  const out = [];
  for (const line of text.split("\n")) {
    try {
      out.push(JSON.parse(line));
    } catch {
      // The line being written, or a blank one.
    }
  }
  return out;
}

/** The prompts the host's consent windows were opened for, in order (each record names its prompt). */
function promptsOf(dataDir) {
  const ids = [];
  for (const r of logRecords(dataDir)) {
    if (typeof r.prompt === "string" && typeof r.msg === "string" && r.msg.startsWith("consentwin: ") && !ids.includes(r.prompt)) {
      ids.push(r.prompt);
    }
  }
  return ids;
}

/**
 * Runs in a page before its own code: keeps the page's connections to the program (its bridge)
 * on window.__bridges and every frame they carried each way on window.__frames, leaving what
 * the page sees unchanged.
 */
function watchBridge() {
  if (window.__bridges) return;
  const bridges = [];
  const frames = [];
  window.__bridges = bridges;
  window.__frames = frames;
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(...args) {
      super(...args);
      bridges.push(this);
      this.addEventListener("message", (e) => frames.push({ dir: "in", data: String(e.data) }));
    }
    send(data) {
      frames.push({ dir: "out", data: String(data) });
      return super.send(data);
    }
  };
}

/** Sends one call over the page's own bridge, as page code would, and returns its reply. */
function callOverBridge([name, args]) {
  const socket = window.__bridges?.find((s) => s.readyState === WebSocket.OPEN);
  if (!socket) return Promise.resolve({ ok: false, error: "no open bridge" });
  const id = 1_000_000 + window.__frames.length;
  return new Promise((resolve) => {
    const answer = (e) => {
      try {
        const f = JSON.parse(String(e.data));
        if (f.id !== id) return;
        socket.removeEventListener("message", answer);
        resolve(f.reply);
      } catch {
        // Not a reply.
      }
    };
    socket.addEventListener("message", answer);
    socket.send(JSON.stringify({ id, request: { t: "call", name, args } }));
  });
}

/** The frames the page's bridge carried in one direction, parsed. */
async function framesOf(page, dir) {
  const raw = await page.evaluate((d) => (window.__frames ?? []).filter((f) => f.dir === d).map((f) => f.data), dir);
  const out = [];
  for (const text of raw) {
    try {
      out.push(JSON.parse(text));
    } catch {
      // The hello and anything else that is not JSON.
    }
  }
  return out;
}

/** Waits for a text on a page and describes what the page shows instead when it does not come. */
async function shows(page, text, what, ms = 60_000) {
  try {
    await page.getByText(text, { exact: true }).first().waitFor({ timeout: ms });
  } catch (e) {
    const shown = await page
      .locator("body")
      .innerText({ timeout: 2_000 })
      .then((t) => JSON.stringify(t.slice(0, 300)))
      .catch(() => "nothing (the window closed)");
    fail(`${what} did not show ${JSON.stringify(text)} (${e.message.split("\n")[0]}); it shows ${shown}`);
  }
}

/** The lines the opener recorded so far. */
function opened(file) {
  try {
    return readFileSync(file, "utf8").split("\n").filter((l) => l !== "");
  } catch {
    return [];
  }
}

/**
 * Makes the recorder the handler of web addresses in one instance's home: the desktop's opener
 * (xdg-open) looks the handler up in the user's own configuration before anything else.
 */
function installOpener(home, recorder, record) {
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${record}'\n`, { mode: 0o755 });
  const apps = join(home, ".local", "share", "applications");
  mkdirSync(apps, { recursive: true });
  mkdirSync(join(home, ".config"), { recursive: true });
  writeFileSync(
    join(apps, "kestrova-e2e-opener.desktop"),
    `[Desktop Entry]\nType=Application\nName=Address recorder\nExec=${recorder} %u\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(home, ".config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=kestrova-e2e-opener.desktop\nx-scheme-handler/http=kestrova-e2e-opener.desktop\n",
  );
}

/** An instance's environment file (NAME=value lines) as an object. */
function readEnv(file) {
  const env = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const i = line.indexOf("=");
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
  }
  return env;
}

/**
 * A run of the support edition beside the two programs, on the viewer's display and session bus
 * with a home and runtime folder of its own. Its data folder is a fresh run folder that it makes
 * and wipes itself.
 */
class SupportRun {
  constructor(work, program, service) {
    this.dir = join(work, "support");
    this.home = join(this.dir, "home");
    this.runtime = join(this.dir, "run");
    mkdirSync(this.home, { recursive: true });
    mkdirSync(this.runtime, { recursive: true, mode: 0o700 });
    this.keepFolder = join(this.home, ".local", "share", "Kestrova-Support");
    const env = {
      ...process.env,
      ...readEnv(join(work, "viewer", "env")),
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, ".config"),
      XDG_DATA_HOME: join(this.home, ".local", "share"),
      XDG_CACHE_HOME: join(this.home, ".cache"),
      XDG_STATE_HOME: join(this.home, ".local", "state"),
      XDG_RUNTIME_DIR: this.runtime,
      // Its exit status is checked: the caches that system libraries keep until exit are not
      // leaks of its own (the program's tests list them the same way).
      LSAN_OPTIONS: `suppressions=${LSAN_SUPPRESSIONS}`,
    };
    this.output = "";
    this.child = spawn(program, ["-server", service], { env, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    this.child.stdout.on("data", (d) => (this.output += d));
    this.child.stderr.on("data", (d) => (this.output += d));
  }

  /** The run folder the program made for itself, once it has. */
  runFolder() {
    const root = join(this.runtime, "kestrova", "Kestrova-Support");
    try {
      const runs = readdirSync(root).filter((n) => n.startsWith("run-"));
      return runs.length === 1 ? join(root, runs[0]) : undefined;
    } catch {
      return undefined;
    }
  }

  /** Ends the run as the desktop would (a termination signal) and waits for it to finish. */
  async stop(ms = 60_000) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const timer = new Promise((resolve) => setTimeout(() => resolve(null), ms).unref());
    const end = await Promise.race([this.exited, timer]);
    if (!end) {
      this.child.kill("SIGKILL");
      fail(`the support run did not stop within ${ms} ms`);
    }
    return end;
  }
}

async function main([viewerData, hostData, hostId]) {
  const work = process.env.KESTROVA_DEMO_WORK ?? fail("KESTROVA_DEMO_WORK is not set");
  const program = process.env.KESTROVA_DEMO_PROGRAM ?? fail("KESTROVA_DEMO_PROGRAM is not set");
  const service = process.env.KESTROVA_DEMO_SERVICE ?? fail("KESTROVA_DEMO_SERVICE is not set");
  const viewer = new Windows(viewerData);
  const host = new Windows(hostData);

  // The support run starts first: it enrols while the rest runs.
  const supportProgram = join(dirname(program), "kestrova-support");
  const support = await step("the support edition starts beside the two programs", () => {
    if (!existsSync(supportProgram)) fail(`${supportProgram} is missing (build the target kestrova-support)`);
    return new SupportRun(work, supportProgram, service);
  });
  try {
    await run(work, viewer, host, viewerData, hostData, hostId, support);
  } finally {
    // Whatever happened: the run is not left behind (a second stop returns the first's end).
    await support.stop().catch(() => undefined);
  }
}

/**
 * Sign-in from the viewer's main page: the service's sign-in address is opened, and nothing for
 * a page that asks for another address.
 */
async function signIn(work, page) {
  const record = join(work, "opened.txt");
  installOpener(join(work, "viewer", "home"), join(work, "opener.sh"), record);
  const open = (url) => page.evaluate(callOverBridge, [OPEN_BROWSER, [url]]);
  const SOMEWHERE = "https://go.localhost/signin?h=somewhereelse";
  const openButton = page.getByRole("button", { name: "Open in the browser" });

  await step("before any sign-in, a page's address is not opened", async () => {
    const reply = await open(SOMEWHERE);
    if (reply?.ok !== false) fail(`the call answered ${JSON.stringify(reply)}`);
  });

  const verifyURL = await step("the page starts the sign-in and the service names a sign-in address", async () => {
    await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
    const start = page.getByRole("button", { name: "Sign in", exact: true });
    await start.waitFor();
    // The account area is offered once the service told the program where it stands.
    await until("the sign-in to be offered", () => start.isEnabled());
    await start.click();
    await openButton.waitFor({ timeout: 60_000 }).catch(async (e) => {
      const shown = await page.locator("main").innerText();
      const answers = (await framesOf(page, "in")).slice(-3);
      fail(`${e.message.split("\n")[0]}; the page shows ${JSON.stringify(shown.slice(0, 300))}; last answers ${JSON.stringify(answers)}`);
    });
    await screenshot(page, "mainpage-sign-in");
    const named = (await framesOf(page, "in"))
      .map((f) => f.reply?.result?.body)
      .filter((b) => typeof b === "string" && b.includes("verify_url"))
      .map((b) => JSON.parse(b).verify_url);
    if (named.length !== 1) fail(`the service's answers name ${JSON.stringify(named)}`);
    const u = new URL(named[0]);
    if (u.protocol !== "https:" || u.hostname !== "go.localhost" || u.pathname !== "/signin") fail(`the address is ${named[0]}`);
    return named[0];
  });

  await step("the program opens the sign-in address the service named", async () => {
    await openButton.click();
    const lines = await until("the address to be opened", () => (opened(record).length > 0 ? opened(record) : undefined), 60_000);
    if (lines.length !== 1 || lines[0] !== verifyURL) fail(`opened ${JSON.stringify(lines)}`);
    const alert = await page.getByRole("alert").allTextContents();
    if (alert.length) fail(`the page shows ${JSON.stringify(alert)}`);
  });

  await step("a page asking to open another address gets nothing opened", async () => {
    for (const url of [SOMEWHERE, "https://elsewhere.example/signin", `${verifyURL}x`]) {
      const reply = await open(url);
      if (reply?.ok !== false) fail(`opening ${url} answered ${JSON.stringify(reply)}`);
    }
    // The named address once more: it is opened after any of the refused ones would have been.
    await openButton.click();
    const lines = await until("the address to be opened again", () => (opened(record).length > 1 ? opened(record) : undefined), 60_000);
    if (lines.length !== 2 || lines.some((l) => l !== verifyURL)) fail(`opened ${JSON.stringify(lines)}`);
  });
}

/** The support view's keep-ID switch, on the support run. */
async function keepID(support) {
  const windows = await step("the support edition's window opens", async () => {
    const folder = await until("the support run's folder", () => support.runFolder(), 60_000).catch(() => {
      fail(`no run folder; the run's output: ${support.output.slice(-500)}`);
    });
    return new Windows(folder);
  });
  const page = await windows.page("/main.html", 60_000);
  const keep = page.getByRole("switch", { name: "Keep this ID" });
  const marker = join(support.keepFolder, "keep-id");
  await step("the support view's keep-ID switch starts off", async () => {
    await keep.waitFor({ timeout: 60_000 });
    if (await keep.isChecked()) fail("it is on");
    if (existsSync(marker)) fail(`${marker} exists`);
  });

  await step("a keep-ID choice that cannot be saved shows its message and leaves the switch off", async () => {
    // A folder where the choice's file goes: the choice cannot be written.
    mkdirSync(join(marker, "taken"), { recursive: true });
    await keep.click();
    await shows(page, KEEP_ERROR, "the support view");
    await screenshot(page, "mainpage-keep-failed");
    if (await keep.isChecked()) fail("the switch shows the choice that was not saved");
    if (!lstatSync(marker).isDirectory()) fail("the folder in the marker's place changed");
  });

  await step("the keep-ID switch saves the choice both ways once it can", async () => {
    rmSync(marker, { recursive: true });
    await keep.click();
    await until("the switch to show the kept ID", () => keep.isChecked());
    if (!lstatSync(marker).isFile()) fail("no marker file");
    if (await page.getByText(KEEP_ERROR).count()) fail("the failure's message stays");
    await keep.click();
    await until("the switch to show the temporary ID", async () => !(await keep.isChecked()));
    if (existsSync(marker)) fail("the marker file stays");
  });

  await step("the support run ends cleanly and wipes its run folder", async () => {
    const end = await support.stop();
    if (end.code !== 0) {
      console.error(`# the support run's output:\n${support.output.slice(-6000)}`);
      fail(`it ended with ${JSON.stringify(end)}`);
    }
    if (support.runFolder() !== undefined) fail(`${support.runFolder()} is left`);
  });
}

/** The time of the last record of a message in a program's log (ms since the epoch), if any. */
function loggedAt(dataDir, msg) {
  const r = logRecords(dataDir).findLast((x) => x.msg === msg);
  return r ? Date.parse(r.time) : undefined;
}

async function run(work, viewer, host, viewerData, hostData, hostId, support) {
  const viewerMain = await step("the viewer's main window opens", () => viewer.page("/main.html"));
  // The bridge is watched from the page's first script on: the page is loaded again with it.
  await viewerMain.addInitScript(watchBridge);
  await viewerMain.reload();
  await viewerMain.locator("input.id-input").first().waitFor();
  const hostMain = await step("the host's main window opens", () => host.page("/main.html"));

  const sessions = [];
  const tokens = []; // each session window's token, in the order they opened
  /** Connects from the viewer's main window; the new session window. */
  const connect = async () => {
    await viewerMain.getByRole("navigation").getByRole("button", { name: "Connect", exact: true }).click();
    const form = viewerMain.locator("form", { has: viewerMain.locator("input.id-input") }).first();
    await form.locator("input.id-input").fill(hostId);
    await form.getByRole("radio", { name: "Control", exact: true }).check();
    await form.locator("button[type=submit]").click();
    try {
      const page = await viewer.page("/session.html", 60_000, (pg) => !sessions.includes(pg));
      sessions.push(page);
      tokens.push(new URL(page.url()).searchParams.get("w"));
      return page;
    } catch (e) {
      const alert = await viewerMain.getByRole("alert").allTextContents();
      fail(`${e.message}; the main window says ${JSON.stringify(alert)}`);
    }
  };
  /** Closes an ended session window with its own button. */
  const close = async (page) => {
    const closed = page.waitForEvent("close", { timeout: WAIT_MS }).catch(() => undefined);
    // The window closes as the click lands, so the click may report the page gone before it
    // returns: that is the outcome being waited for, checked below.
    await page.getByRole("button", { name: "Back", exact: true }).click().catch((e) => {
      if (!page.isClosed() && !/has been closed/.test(e.message)) throw e;
    });
    await closed;
    if (!page.isClosed()) fail("the session window stays open after Back");
  };

  // The host lets one request of a device through to its user every 30 seconds (and none for
  // minutes after a refusal): the paused request goes first, the one that is refused last.
  const pause = hostMain.getByRole("switch", { name: "Pause incoming requests" });
  await step("the host's pause switch pauses incoming requests", async () => {
    if (await pause.isChecked()) fail("the switch is on from the start");
    await pause.click();
    await until("the switch to show the pause", () => pause.isChecked());
    await screenshot(hostMain, "mainpage-host-paused");
  });

  await step("a connect while paused is declined without a prompt, and the host notes it", async () => {
    const w = await connect();
    await shows(w, PAUSED, "the session window");
    await until("the host's log of the declined request", () => loggedAt(hostData, PAUSED_LOG));
    await shows(hostMain, PAUSED_NOTE, "the host's main window");
    const prompts = promptsOf(hostData);
    if (prompts.length) fail(`the host prompted while paused: ${prompts}`);
    await screenshot(w, "mainpage-paused-session");
    await close(w);
  });
  // The next request of this viewer that the host lets through comes 30 s after this one.
  const nextAllowed = loggedAt(hostData, PAUSED_LOG) + 31_000;

  await step("un-pausing takes the pause off", async () => {
    await pause.click();
    await until("the switch to show no pause", async () => !(await pause.isChecked()));
  });

  // Sign-in and the support run meanwhile.
  await keepID(support);
  await signIn(work, viewerMain);

  const waiting = await step("after un-pausing, a connect prompts on the host again", async () => {
    const wait = nextAllowed - Date.now();
    if (wait > 0) console.log(`# waiting ${wait} ms for the host's gap between two prompts of one device`);
    await until("the host's gap between prompts", () => Date.now() >= nextAllowed, wait + WAIT_MS);
    const w = await connect();
    await until("a prompt on the host", () => promptsOf(hostData).length === 1 || undefined, 60_000);
    return w;
  });

  // The host's user sees the prompt (its page has come up; until then the host would refuse
  // the request by itself after a few seconds).
  const prompt = await step("the host's prompt shows the viewer's request", async () => {
    const id = promptsOf(hostData)[0];
    const page = await host.page("/consent.html", 30_000).catch((e) => {
      const gave = logRecords(hostData).find((r) => r.prompt === id && r.level === "warning");
      fail(`${e.message}${gave ? `; the host logged ${JSON.stringify(gave.msg)}` : ""}`);
    });
    if (new URL(page.url()).searchParams.get("prompt") !== id) fail(`the prompt shown is ${page.url()}`);
    await shows(page, "Someone wants to connect to this computer", "the host's prompt", 30_000);
    const viewerID = process.env.KESTROVA_DEMO_VIEWER_ID ?? "";
    await shows(page, `Device ID: ${grouped(viewerID).replaceAll("-", " ")}`, "the host's prompt", 5_000);
    // Both ends show the same security code for the request.
    const code = (await waiting.locator(".sas").innerText()).trim();
    await shows(page, `Security code: ${code}`, "the host's prompt", 5_000);
    await screenshot(page, "mainpage-host-prompt");
    return page;
  });

  const busy = await step("a second connect while the first waits opens its own window, which says a session is already open", async () => {
    const w = await connect();
    await shows(w, BUSY, "the second session window");
    if (promptsOf(hostData).length !== 1) fail(`the host prompted ${promptsOf(hostData).length} times`);
    return w;
  });

  await step("the connects opened one session window each, each with a connect request of its own", async () => {
    if (tokens.length !== 3 || new Set(tokens).size !== 3 || tokens.some((t) => !t)) fail(`the windows' tokens are ${JSON.stringify(tokens)}`);
    // The main page wrote one connect request per window, under that window's token.
    const requests = (await framesOf(viewerMain, "out"))
      .map((f) => f.request)
      .filter((r) => r?.t === "storage.set" && r.key.startsWith("kestrova.connect."));
    const keys = requests.map((r) => r.key.slice("kestrova.connect.".length));
    if (JSON.stringify(keys) !== JSON.stringify(tokens)) fail(`the connect requests were ${JSON.stringify(requests)}`);
    for (const r of requests) {
      const v = JSON.parse(r.value);
      if (v.id !== hostId || v.mode !== "control" || v.files !== false) fail(`a connect request reads ${r.value}`);
    }
    // Each window took its own request out of the shared storage (the main page hears of it).
    const taken = (await framesOf(viewerMain, "in"))
      .map((f) => f.event)
      .filter((e) => e?.name === "storage:change" && e.data?.own !== true && (e.data?.value ?? null) === null);
    for (const r of requests) {
      if (!taken.some((e) => e.data.key === r.key)) {
        fail(`the request ${r.key} was not taken: ${JSON.stringify(taken)}`);
      }
    }
  });

  await step("the host saw two requests of the viewer: one declined while paused, one prompted", async () => {
    const declined = logRecords(hostData).filter((r) => r.msg === PAUSED_LOG).length;
    const prompts = promptsOf(hostData);
    if (declined !== 1 || prompts.length !== 1) fail(`${declined} declined while paused, prompts ${prompts}`);
  });

  await step("the host's user refuses and the waiting window says so", async () => {
    await prompt.getByRole("button", { name: "Refuse", exact: true }).click();
    await shows(waiting, DECLINED, "the waiting session window");
    for (const w of [waiting, busy]) await close(w);
  });
}

runScenario(main, RUN_MS);
