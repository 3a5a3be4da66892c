// The viewer's input, files and clipboard in a session between two running programs
// (scripts/demo.sh --auto --scenario viewerio), driven through their windows' debugging ports.
//
//   node viewerio.mjs <viewer data> <host data> <host ID> <test window output> <RRGGBB>
//
// The viewer connects with control and the host's user allows. Then: keys typed over the picture
// arrive in the test window on the host's display as key presses; a click at a known point of
// the picture arrives there as a button press at the matching place of the host's screen; with
// the system-keys switch on, a Super key pressed on the viewer's own display (taken by the
// program's keyboard grab, not by the browser) goes out as HID usage 227 and arrives as Super_L;
// a 20 MiB upload lands on the host with the same SHA-256, a 20 MiB host file downloaded
// through the file panel has the same SHA-256 in the page's private storage, and a download
// cancelled while it runs leaves no private file; clipboard text crosses both ways. Whatever
// the host asks its user on the way (browsing, each transfer, each clipboard right) is allowed
// on its prompt. Each check prints "ok <what>"; the first failure prints "not ok <what>: <why>"
// and ends the script with status 1.
import { execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, truncateSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { promisify } from "node:util";
import { Windows, clickIntoTestWindow, endSession, focus, picturePoint, runScenario, screenshot, step, until } from "./lib.mjs";

/** How long the whole run may take on a loaded machine. */
const RUN_MS = 240_000;
/** The size of the files that cross each way. */
const FILE_BYTES = 20 << 20;
/** A host file large enough to be still on its way when the user cancels it (sparse). */
const BIG_BYTES = 1 << 30;
/** HID usage of the left GUI key, which the host's X display knows as Super_L. */
const USAGE_SUPER = 227;
/** HID usages of the letters typed. */
const USAGE = { a: 4, b: 5, c: 6 };
/** Where the click lands, as a share of the host's screen: inside the test window (the top-left
 * three quarters of the screen) and clear of the host's own windows at the top-left corner. */
const CLICK = { x: 0.6, y: 0.6 };

const run = promisify(execFile);


const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** The lines the test window printed so far. */
function clientLines(file) {
  return readFileSync(file, "utf8").split("\n").filter((l) => l !== "");
}

/** The values of NAME= lines of one instance's environment file. */
function instanceEnv(work, name) {
  const env = {};
  for (const line of readFileSync(join(work, name, "env"), "utf8").split("\n")) {
    const i = line.indexOf("=");
    if (i > 0) env[line.slice(0, i)] = line.slice(i + 1);
  }
  return env;
}

/** Whether want occurs in order (not necessarily adjacent) in have. */
function inOrder(have, want) {
  let i = 0;
  for (const h of have) if (i < want.length && h === want[i]) i++;
  return i === want.length;
}

/**
 * Runs in the viewer's session page before its own code makes a connection: records what the
 * page sends on the control channel (file requests and offers) and on the input channel (the
 * decoded events), and the keys the browser itself delivered to the page, on window.__wire.
 */
function watchWire() {
  if (window.__wire) return;
  const wire = { control: [], input: [], browserKeys: [] };
  window.__wire = wire;
  window.addEventListener("keydown", (e) => wire.browserKeys.push(e.code), true);
  const bytes = (data) =>
    data instanceof ArrayBuffer ? new Uint8Array(data) : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : null;
  const sizes = { 1: 6, 2: 3, 3: 5, 4: 4, 6: 1, 7: 7, 8: 2 };
  const input = (data) => {
    const d = bytes(data);
    if (!d) return;
    const r16 = (at) => d[at] | (d[at + 1] << 8);
    for (let off = 0; off < d.length; ) {
      const type = d[off];
      const size = type === 5 ? 3 + r16(off + 1) : sizes[type];
      if (!size) return;
      if (type === 1) wire.input.push({ t: "move", x: r16(off + 2), y: r16(off + 4) });
      if (type === 2) wire.input.push({ t: "button", button: d[off + 1], down: d[off + 2] === 1 });
      if (type === 4) wire.input.push({ t: "key", usage: r16(off + 1), flags: d[off + 3] });
      if (type === 5) wire.input.push({ t: "text", text: new TextDecoder().decode(d.subarray(off + 3, off + size)) });
      off += size;
    }
  };
  const control = (data) => {
    let text = data;
    const d = bytes(data);
    if (d) text = new TextDecoder().decode(d);
    if (typeof text !== "string") return;
    try {
      const m = JSON.parse(text);
      if (typeof m?.t === "string" && (m.t.startsWith("file.") || m.t === "perm.request")) wire.control.push(m);
    } catch {
      // Not JSON: nothing of ours.
    }
  };
  const watch = (ch) => {
    const seen = ch.label === "ke.input" ? input : ch.label === "ke.control" ? control : null;
    if (!seen) return;
    const send = ch.send;
    ch.send = function (data) {
      const r = send.call(this, data);
      seen(data);
      return r;
    };
  };
  window.RTCPeerConnection = new Proxy(window.RTCPeerConnection, {
    construct(target, args, newTarget) {
      const pc = Reflect.construct(target, args, newTarget);
      pc.addEventListener("datachannel", (e) => watch(e.channel));
      const create = pc.createDataChannel;
      pc.createDataChannel = function (...a) {
        const ch = create.apply(this, a);
        watch(ch);
        return ch;
      };
      return pc;
    },
  });
}

/** The names in the page's private storage. */
function privateNames() {
  return (async () => {
    const root = await navigator.storage.getDirectory();
    const out = [];
    for await (const name of root.keys()) out.push(name);
    return out;
  })();
}

/** The SHA-256 of one file of the page's private storage, and its size. */
async function privateDigest(name) {
  const root = await navigator.storage.getDirectory();
  const file = await (await root.getFileHandle(name)).getFile();
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", await file.arrayBuffer()));
  return { size: file.size, sha256: Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("") };
}

/** Opens or closes the session toolbar's menu, where the controls besides the main actions sit. */
async function toolbarMenu(session, open) {
  const menu = session.locator(".toolbar details.more");
  if ((await menu.evaluate((d) => d.open)) !== open) await menu.locator("summary").click();
}

/** Allows what the host's prompts ask, each prompt window once. */
class HostPrompts {
  constructor(host) {
    this.host = host;
    this.answered = new Set();
  }

  /** A prompt not answered yet, or undefined when none is open. */
  async open(ms) {
    try {
      return await this.host.page("/consent.html", ms, (p) => !this.answered.has(p.url()));
    } catch {
      return undefined;
    }
  }

  /** Waits for the prompt asking for cap (its text on the prompt) and allows it. */
  async allow(capText, ms = 60_000) {
    const prompt = await this.open(ms);
    if (!prompt) throw new Error(`the host showed no prompt for "${capText}"`);
    await this.answer(prompt, capText);
  }

  async answer(prompt, capText) {
    this.answered.add(prompt.url());
    await focus(prompt);
    const heading = prompt.getByRole("heading", { name: `The viewer asks: ${capText}` });
    await heading.waitFor().catch(async (e) => {
      const shown = await prompt
        .locator("body")
        .innerText({ timeout: 2_000 })
        .then((t) => JSON.stringify(t.slice(0, 300)))
        .catch(() => "nothing (the window closed)");
      throw new Error(`${e.message.split("\n")[0]}; the prompt shows ${shown}`);
    });
    // The allowing buttons show their labels once armed; the whole session's is preferred.
    const buttons = prompt.locator("button.allow");
    await until("the allowing buttons to arm", async () => (await buttons.count()) > 0 && (await buttons.first().isEnabled()));
    const session = prompt.getByRole("button", { name: "Allow for this session" });
    const allow = (await session.count()) > 0 ? session : prompt.getByRole("button", { name: "Allow once" });
    await allow.click();
  }
}

async function main([viewerData, hostData, hostId, clientOut]) {
  const work = process.env.KESTROVA_DEMO_WORK;
  const client = process.env.KESTROVA_DEMO_CLIENT;
  if (!work || !client) throw new Error("KESTROVA_DEMO_WORK and KESTROVA_DEMO_CLIENT must be set");
  const hostEnv = instanceEnv(work, "host");
  const viewerEnv = instanceEnv(work, "viewer");
  const command = (line) => writeFileSync(join(work, "client.in"), `${line}\n`, { flag: "a" });
  const since = (mark) => clientLines(clientOut).slice(mark);
  const screenLine = clientLines(clientOut).find((l) => l.startsWith("screen "));
  const [screenW, screenH] = (screenLine ?? "").split(" ").slice(1).map(Number);
  if (!(screenW > 0 && screenH > 0)) throw new Error(`the test window told no screen size: ${JSON.stringify(screenLine)}`);

  const viewer = new Windows(viewerData);
  const host = new Windows(hostData);
  const prompts = new HostPrompts(host);

  const main = await step("the viewer's main window opens", () => viewer.page("/main.html"));
  await step("the viewer asks to connect to the host with control", async () => {
    const form = main.locator("form", { has: main.locator("input.id-input") }).first();
    await form.locator("input.id-input").fill(hostId);
    await form.getByRole("radio", { name: "Control", exact: true }).check();
    await form.locator("button[type=submit]").click();
  });
  const session = await step("the viewer's session window opens", () => viewer.page("/session.html", 60_000));
  await session.context().addInitScript(watchWire);
  await session.evaluate(watchWire);

  await step("the host's user allows control", async () => {
    const consent = await host.page("/consent.html", 60_000);
    prompts.answered.add(consent.url());
    await focus(consent);
    await consent.getByRole("heading", { name: "Someone wants to connect to this computer" }).waitFor();
    const control = consent.getByRole("checkbox", { name: "Control mouse and keyboard" });
    if (!(await control.isChecked())) await control.check();
    const allow = consent.locator("button.allow");
    await until("the allowing button to arm", () => allow.isEnabled());
    await allow.click();
  });

  await step('the session is "active" and its picture has frames', async () => {
    await session.locator(".toolbar .note", { hasText: "fps" }).waitFor({ timeout: 60_000 });
    await session.waitForFunction(() => (document.querySelector("video.remote")?.videoWidth ?? 0) > 0, null, { timeout: 60_000 });
  });
  const how = await focus(session);
  console.log(`# the session window's focus: ${how}`);

  await step('"abc" typed over the picture arrives as key presses in the test window', async () => {
    const target = session.locator("textarea.key-target");
    const mark = clientLines(clientOut).length;
    const want = ["keysym a", "keysym b", "keysym c"];
    // Input is let through once the host's input channel is ready, which may follow the first
    // frame: keys typed too early are lost, and typed again.
    const end = Date.now() + 60_000;
    for (;;) {
      await clickIntoTestWindow(session);
      await target.focus();
      await session.keyboard.type("abc", { delay: 20 });
      try {
        await until("the keys in the test window", () => inOrder(since(mark), want), 10_000);
        break;
      } catch (e) {
        if (Date.now() > end) throw new Error(`${e.message}; it printed ${JSON.stringify(since(mark))}`);
      }
    }
    const keys = await session.evaluate(() => window.__wire.input.filter((e) => e.t === "key").map((e) => `${e.usage}/${e.flags}`));
    const sent = [USAGE.a, USAGE.b, USAGE.c].flatMap((u) => [`${u}/1`, `${u}/0`]);
    if (!inOrder(keys, sent)) throw new Error(`the page sent the keys ${JSON.stringify(keys)}`);
  });

  await step("a click on the picture arrives as a button press at the matching place of the host's screen", async () => {
    // Where the page draws the point, as the session was opened (fitted, letterboxed).
    const place = () => picturePoint(session, CLICK.x, CLICK.y);
    const want = { x: Math.round(CLICK.x * (screenW - 1)), y: Math.round(CLICK.y * (screenH - 1)) };
    // The window's layout may still settle (a toolbar note appearing) between measuring and
    // clicking: a press away from the point counts only when the picture stayed where it was.
    let at, got, x, y, button;
    for (let attempt = 1; ; attempt++) {
      at = await place();
      // One pixel of the page is this many of the host's screen; rounding adds one more.
      const tolerance = Math.ceil(Math.max(screenW / at.vw, screenH / at.vh) / at.scale) + 1;
      const mark = clientLines(clientOut).length;
      await session.mouse.click(at.x, at.y);
      try {
        got = await until("a button press in the test window", () => since(mark).find((l) => l.startsWith("button ")));
      } catch (e) {
        throw new Error(`${e.message}; it printed ${JSON.stringify(since(mark))}`);
      }
      [button, x, y] = got.split(" ").slice(1).map(Number);
      if (button === 1 && Math.abs(x - want.x) <= tolerance && Math.abs(y - want.y) <= tolerance) break;
      const now = await place();
      const moved = Math.abs(now.x - at.x) > 0.5 || Math.abs(now.y - at.y) > 0.5;
      if (!moved || attempt >= 3) {
        throw new Error(
          `the test window saw "${got}"; wanted button 1 at ${want.x} ${want.y} (± ${tolerance})` +
            (moved ? `; the picture kept moving (${at.x.toFixed(1)},${at.y.toFixed(1)} → ${now.x.toFixed(1)},${now.y.toFixed(1)})` : ""),
        );
      }
      console.log(`# click ${attempt}: the picture moved while clicking; again`);
    }
    console.log(`# click: wanted ${want.x},${want.y}, the host pressed at ${x},${y} (picture scale ${at.scale.toFixed(3)})`);
  });

  await step(`with system keys on, Super pressed on the viewer's display goes out as usage ${USAGE_SUPER} and arrives as Super_L`, async () => {
    await toolbarMenu(session, true);
    await session.getByRole("checkbox", { name: "System keys" }).check();
    const env = { ...process.env, DISPLAY: viewerEnv.DISPLAY };
    // The program takes its keyboard grab once the switch reaches it: until then the browser
    // gets the key itself, which does not count. The press is repeated until it goes the
    // program's way.
    const end = Date.now() + 45_000;
    let last = "nothing";
    for (;;) {
      const mark = clientLines(clientOut).length;
      await session.evaluate(() => {
        window.__wire.browserKeys.length = 0;
        window.__wire.input.length = 0;
      });
      await run(client, ["--press", "Super_L"], { env, timeout: 10_000 });
      const arrived = await until("Super_L in the test window", () => since(mark).includes("keysym Super_L"), 5_000).catch(() => false);
      const seen = await session.evaluate(() => ({ browser: [...window.__wire.browserKeys], input: window.__wire.input.filter((e) => e.t === "key") }));
      const byBrowser = seen.browser.some((c) => c.startsWith("Meta") || c.startsWith("OS"));
      const sent = seen.input.map((e) => `${e.usage}/${e.flags}`);
      if (arrived && !byBrowser) {
        if (!inOrder(sent, [`${USAGE_SUPER}/1`, `${USAGE_SUPER}/0`])) throw new Error(`the page sent the keys ${JSON.stringify(sent)}`);
        break;
      }
      last = `the test window printed ${JSON.stringify(since(mark))}, the browser saw ${JSON.stringify(seen.browser)}, the page sent ${JSON.stringify(sent)}`;
      if (Date.now() > end) throw new Error(`the key did not arrive through the program's key capture: ${last}`);
      await session.waitForTimeout(500);
    }
    await session.getByRole("checkbox", { name: "System keys" }).uncheck();
    await toolbarMenu(session, false);
  });

  // The files that cross: random data each way, and a large sparse file on the host to cancel.
  const upDir = join(work, "upload");
  mkdirSync(upDir, { recursive: true });
  const upPath = join(upDir, "kestrova-e2e-upload.bin");
  const upData = randomBytes(FILE_BYTES);
  writeFileSync(upPath, upData);
  const downName = "kestrova-e2e-download.bin";
  const downData = randomBytes(FILE_BYTES);
  writeFileSync(join(hostEnv.HOME, downName), downData);
  const bigName = "kestrova-e2e-cancel.bin";
  writeFileSync(join(hostEnv.HOME, bigName), "");
  truncateSync(join(hostEnv.HOME, bigName), BIG_BYTES);

  const panel = session.locator("section.files-panel");
  const transfer = (arrow, name) => panel.locator("li", { has: session.locator("span.entry-name", { hasText: `${arrow} ${name}` }) });
  /** Waits for a transfer's row to show a final status; fails unless it is want. */
  const settled = async (row, want, ms) => {
    const text = await until(
      "the transfer to end",
      async () => {
        const t = (await row.count()) > 0 ? await row.first().innerText() : "";
        return /· (done|failed|cancelled|declined)/.test(t) ? t : undefined;
      },
      ms,
    ).catch(async (e) => {
      await screenshot(session, "viewerio-transfer").catch(() => {});
      const t = (await row.count()) > 0 ? await row.first().innerText() : "no row";
      throw new Error(`${e.message}; the row shows ${JSON.stringify(t)}`);
    });
    if (!text.includes(`· ${want}`)) throw new Error(`the transfer's row shows ${JSON.stringify(text)}`);
    return text;
  };

  await step("a 20 MiB file uploaded from the viewer lands on the host with the same SHA-256", async () => {
    await session.getByRole("button", { name: "Files", exact: true }).click();
    await panel.waitFor();
    // The panel opens on the drives and folders, which the page asks the host for first.
    await prompts.allow("Browse your files");
    const started = Date.now();
    // The browser is told the file's path directly: the driver's own way of setting files
    // sends their content through the debugging connection, which a 20 MiB file holds up for
    // minutes.
    await panel.locator("input[type=file]").waitFor({ state: "attached" });
    const cdp = await session.context().newCDPSession(session);
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "section.files-panel input[type=file]" });
    await cdp.send("DOM.setFileInputFiles", { nodeId, files: [upPath] });
    await cdp.detach();
    await prompts.allow("Send you files");
    await settled(transfer("↑", basename(upPath)), "done", 120_000);
    const landed = join(hostEnv.HOME, "Downloads", "Kestrova", basename(upPath));
    if (!existsSync(landed)) {
      const there = existsSync(join(hostEnv.HOME, "Downloads", "Kestrova")) ? readdirSync(join(hostEnv.HOME, "Downloads", "Kestrova")) : [];
      throw new Error(`no ${landed}; the folder holds ${JSON.stringify(there)}`);
    }
    const got = sha256(readFileSync(landed));
    const want = sha256(upData);
    if (got !== want) throw new Error(`the host's copy has SHA-256 ${got}, the viewer's file ${want}`);
    console.log(`# upload: ${FILE_BYTES} bytes in ${Date.now() - started} ms (the prompt included)`);
  });

  /** The host's file's Download button, browsing there first (allowing what the host asks). */
  const downloadButton = async (name) => {
    const entry = panel.locator("li", { has: session.locator("span.entry-name", { hasText: new RegExp(`^${name.replace(/\./g, "\\.")}$`) }) });
    const ask = panel.getByRole("button", { name: "Ask for access" });
    const home = panel.getByRole("button", { name: "~", exact: true });
    await until(
      `${name} in the file panel`,
      async () => {
        if ((await entry.count()) > 0) return true;
        // The page asks before it browses a folder no grant covers: the host prompts.
        const prompt = await prompts.open(200);
        if (prompt) {
          await prompts.answer(prompt, "Browse your files");
        } else if (await ask.isVisible()) {
          await ask.click();
          await prompts.allow("Browse your files");
        } else if (await home.isVisible()) {
          await home.click();
        }
        return undefined;
      },
      90_000,
    ).catch(async (e) => {
      await screenshot(session, "viewerio-files").catch(() => {});
      throw new Error(`${e.message}; the panel shows ${JSON.stringify((await panel.innerText()).slice(0, 400))}`);
    });
    return entry.getByRole("button", { name: "Download" });
  };

  /** The transfer id the page gave its request for the host file name. */
  const requestId = (name) =>
    until(`the page's request for ${name}`, () =>
      session.evaluate((n) => window.__wire.control.find((m) => m.t === "file.request" && typeof m.path === "string" && m.path.endsWith(`/${n}`))?.xfer_id, name),
    );

  /** Clicks Download and allows the host's prompt when the host asks (it may hold a grant already). */
  const download = async (name) => {
    await (await downloadButton(name)).click();
    const row = transfer("↓", name);
    await until(`the download of ${name} to start`, async () => {
      const t = (await row.count()) > 0 ? await row.first().innerText() : "";
      if (/· (transferring|verifying|done|failed|cancelled|declined)/.test(t)) return true;
      const prompt = await prompts.open(200);
      if (prompt) await prompts.answer(prompt, "Download files");
      return undefined;
    }, 60_000);
    return row;
  };

  await step("a 20 MiB host file downloaded through the file panel has the same SHA-256 in the page's private storage", async () => {
    const started = Date.now();
    const row = await download(downName);
    await settled(row, "done", 120_000);
    const ms = Date.now() - started;
    const id = await requestId(downName);
    const got = await session.evaluate(privateDigest, `kestrova-download-${id}`);
    const want = sha256(downData);
    if (got.size !== FILE_BYTES || got.sha256 !== want) {
      throw new Error(`the private file holds ${got.size} bytes with SHA-256 ${got.sha256}; the host's file ${want}`);
    }
    console.log(`# download: ${FILE_BYTES} bytes in ${ms} ms (the prompt included)`);
  });

  await step("cancelling a download in progress removes its private file", async () => {
    const row = await download(bigName);
    const id = await requestId(bigName);
    const file = `kestrova-download-${id}`;
    await until(`the private file ${file}`, async () => (await session.evaluate(privateNames)).includes(file));
    const text = await row.first().innerText();
    if (!text.includes("· transferring")) throw new Error(`the download is not in progress: ${JSON.stringify(text)}`);
    await row.getByRole("button", { name: "Cancel" }).click();
    await settled(row, "cancelled", 30_000);
    // The row says cancelled in words; the user's cancel went to the host as such.
    const sent = await session.evaluate((x) => window.__wire.control.filter((m) => m.t === "file.cancel" && m.xfer_id === x), id);
    if (!sent.some((m) => m.reason === "user")) throw new Error(`the page sent ${JSON.stringify(sent)} for the cancelled download`);
    // The browser's swap file of the unfinished write goes with it.
    const left = async () => (await session.evaluate(privateNames)).filter((n) => n.startsWith(file));
    await until(`${file} to be removed`, async () => (await left()).length === 0, 15_000).catch(async (e) => {
      throw new Error(`${e.message}; private storage holds ${JSON.stringify(await session.evaluate(privateNames))}`);
    });
  });

  const origin = new URL(session.url()).origin;
  await session.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  await focus(session);

  await step("clipboard text set on the host reaches the viewer's clipboard", async () => {
    // The switch shows the exchange's state, which turns on once the host allowed.
    await toolbarMenu(session, true);
    await session.getByRole("checkbox", { name: "Receive the partner's clipboard" }).click();
    await prompts.allow("Read your clipboard");
    await until("receiving to be on", () => session.getByRole("checkbox", { name: "Receive the partner's clipboard" }).isChecked());
    const text = `from the host ${randomBytes(6).toString("hex")}`;
    const mark = clientLines(clientOut).length;
    command(`own ${text}`);
    await until("the test window to own the clipboard", () => since(mark).includes("owned"));
    let seen = "";
    await until(
      "the text in the viewer's clipboard",
      async () => {
        seen = await session.evaluate(() => navigator.clipboard.readText()).catch((e) => `(unreadable: ${e.message})`);
        return seen === text;
      },
      30_000,
    ).catch((e) => {
      throw new Error(`${e.message}; it holds ${JSON.stringify(seen)}`);
    });
  });

  await step("text put into the viewer's clipboard reaches the host's CLIPBOARD", async () => {
    const text = `from the viewer ${randomBytes(6).toString("hex")}`;
    await session.evaluate((t) => navigator.clipboard.writeText(t), text);
    await session.getByRole("button", { name: "Send clipboard now" }).click();
    await prompts.allow("Write to your clipboard");
    let seen = [];
    await until(
      "the text on the host's CLIPBOARD",
      async () => {
        const mark = clientLines(clientOut).length;
        command("read");
        const got = await until("the test window's answer", () => since(mark).find((l) => l.startsWith("clipboard")), 5_000).catch(() => "no answer");
        seen.push(got);
        return got === `clipboard ${text}`;
      },
      30_000,
    ).catch((e) => {
      throw new Error(`${e.message}; the test window read ${JSON.stringify(seen.slice(-3))}`);
    });
  });

  await endSession(session);
}

runScenario(main, RUN_MS);
