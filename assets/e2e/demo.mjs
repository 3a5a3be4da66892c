// The --auto run of scripts/demo.sh: a whole session between two running programs, driven
// through their windows' debugging ports (the development switch).
//
//   node demo.mjs <viewer data> <host data> <host ID> <test window output> <RRGGBB>
//
// The viewer connects to the host with control, the host's user allows, the session becomes
// active, keys typed in the viewer reach the test window on the host's display (which writes
// them to its output), the viewer's video shows that window's colour, and the viewer ends the
// session. Each check prints "ok <what>"; the first failure prints "not ok <what>: <why>" and
// ends the script with status 1. The demo script counts both and checks the rest.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { WAIT_MS, focus, screenshot } from "./lib.mjs";

/** How long the whole run may take on a loaded machine. */
const RUN_MS = 300_000;
/** Time between two looks at something outside the browser (files, new windows). */
const POLL_MS = 200;
/** What the viewer types; the test window must receive exactly these characters. */
const WORD = "kestrova42";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls cond (async, returning a value or undefined) until it yields a value or ms pass. */
async function until(what, cond, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v !== undefined && v !== null && v !== false) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(POLL_MS);
  }
}

/** The browsers of one program's windows, found through the ports their profiles name. */
class Windows {
  constructor(dataDir) {
    this.dir = join(dataDir, "webview", "chromium");
    this.browsers = new Map(); // port -> Browser
  }

  ports() {
    let names = [];
    try {
      names = readdirSync(this.dir).filter((n) => n.startsWith("profile-"));
    } catch {
      return [];
    }
    const out = [];
    for (const n of names) {
      try {
        const port = Number(readFileSync(join(this.dir, n, "DevToolsActivePort"), "utf8").split("\n")[0]);
        if (Number.isInteger(port) && port > 0) out.push(port);
      } catch {
        // Not written yet, or the window closed and took its profile along.
      }
    }
    return out;
  }

  /** The page showing path in any of the program's windows, once one does. */
  async page(path, ms = WAIT_MS) {
    return until(
      `a window showing ${path}`,
      async () => {
        for (const port of this.ports()) {
          if (this.browsers.has(port)) continue;
          try {
            const b = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 5_000 });
            this.browsers.set(port, b);
            b.on("disconnected", () => this.browsers.delete(port));
          } catch {
            // The browser is still starting or already gone: the next look tries again.
          }
        }
        for (const b of this.browsers.values()) {
          for (const c of b.contexts()) {
            const p = c.pages().find((pg) => !pg.isClosed() && new URL(pg.url()).pathname === path);
            if (p) {
              p.setDefaultTimeout(WAIT_MS);
              await p.waitForLoadState("load");
              return p;
            }
          }
        }
        return undefined;
      },
      ms,
    );
  }
}

/**
 * The share of a sample of the video's pixels within a tolerance of the colour; 0 while it is
 * below min (so that a wait for it ends once the share is reached, not at the first frame).
 */
function colourShare([rgb, min]) {
  const v = document.querySelector("video.remote");
  if (!v || v.videoWidth === 0 || v.readyState < 2) return 0;
  const w = 160;
  const h = 90;
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  const g = c.getContext("2d", { willReadFrequently: true });
  g.drawImage(v, 0, 0, w, h);
  const d = g.getImageData(0, 0, w, h).data;
  const want = [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255];
  let n = 0;
  for (let i = 0; i < d.length; i += 4) {
    // Lossy video moves each channel a little; another colour is far off in at least one.
    if (Math.abs(d[i] - want[0]) < 48 && Math.abs(d[i + 1] - want[1]) < 48 && Math.abs(d[i + 2] - want[2]) < 48) n++;
  }
  const share = n / (w * h);
  return share >= min ? share : 0;
}

/** The text the test window received so far. */
function received(file) {
  let text = "";
  for (const line of readFileSync(file, "utf8").split("\n")) {
    if (line.startsWith("key ")) text += line.slice(4);
  }
  return text;
}

let current = "starting";
async function step(what, fn) {
  current = what;
  const v = await fn();
  console.log(`ok ${what}`);
  return v;
}

async function main([viewerData, hostData, hostId, clientOut, colourHex]) {
  const colour = parseInt(colourHex, 16);
  const viewer = new Windows(viewerData);
  const host = new Windows(hostData);

  const main = await step("the viewer's main window opens", () => viewer.page("/main.html"));
  await step("the viewer asks to connect to the host with control", async () => {
    const form = main.locator("form", { has: main.locator("input.id-input") }).first();
    await form.locator("input.id-input").fill(hostId);
    const control = form.getByRole("radio", { name: "Control", exact: true });
    await control.check();
    await screenshot(main, "demo-viewer-connect");
    await form.locator("button[type=submit]").click();
  });
  const session = await step("the viewer's session window opens", async () => {
    try {
      return await viewer.page("/session.html", 60_000);
    } catch (e) {
      await screenshot(main, "demo-viewer-connect-failed");
      const alert = await main.getByRole("alert").allTextContents();
      throw new Error(`${e.message}; the main window says ${JSON.stringify(alert)}`);
    }
  });

  const consent = await step("the host shows its prompt", async () => {
    try {
      return await host.page("/consent.html", 60_000);
    } catch (e) {
      await screenshot(session, "demo-viewer-session-waiting");
      const shown = await session.locator("body").innerText();
      throw new Error(`${e.message}; the session window says ${JSON.stringify(shown.slice(0, 300))}`);
    }
  });
  await step("the host's user allows control", async () => {
    await focus(consent);
    await consent
      .getByRole("heading", { name: "Someone wants to connect to this computer" })
      .waitFor()
      .catch(async (e) => {
        const shown = await consent
          .locator("body")
          .innerText({ timeout: 2_000 })
          .then((t) => JSON.stringify(t.slice(0, 300)))
          .catch(() => "nothing (the window closed)");
        throw new Error(`${e.message.split("\n")[0]}; the prompt shows ${shown}`);
      });
    const help = consent.getByRole("button", { name: "Help (view and control)" });
    if (await help.count()) await help.click();
    const control = consent.getByRole("checkbox", { name: "Control mouse and keyboard" });
    if (!(await control.isChecked())) await control.check();
    const allow = consent.locator("button.allow");
    await until("the allowing button to arm", () => allow.isEnabled());
    await screenshot(consent, "demo-host-consent");
    await allow.click();
  });

  await step('the session is "active"', async () => {
    await session.locator(".toolbar .note", { hasText: "fps" }).waitFor({ timeout: 60_000 });
  });

  await step("a decoded frame shows the host's screen", async () => {
    // The first frames may still be coarse: the share has the whole wait to come up. The host's
    // own windows (its panel), which open at the top-left corner without a window manager, are
    // painted out of the picture above part of the test window.
    await session.waitForFunction(colourShare, [colour, 0.1], { timeout: 60_000, polling: 250 }).catch(async (e) => {
      const share = await session.evaluate(colourShare, [colour, 0]).catch(() => "unknown");
      await screenshot(session, "demo-viewer-session-failed").catch(() => {});
      throw new Error(`the test window's colour covers ${share} of the picture: ${e.message}`);
    });
    await screenshot(session, "demo-viewer-session");
  });

  await step("keys typed in the viewer arrive in the host's test window", async () => {
    await focus(session);
    const target = session.locator("textarea.key-target");
    const before = received(clientOut).length;
    // Input is let through once the host's input channel is ready, which may follow the first
    // frame: a word typed too early is lost as a whole and typed again.
    const end = Date.now() + 60_000;
    for (;;) {
      await target.focus();
      await session.keyboard.type(WORD, { delay: 20 });
      try {
        await until("the typed word in the test window", () => received(clientOut).slice(before).includes(WORD), 10_000);
        return;
      } catch (e) {
        if (Date.now() > end) throw new Error(`${e.message}; it received ${JSON.stringify(received(clientOut).slice(before))}`);
      }
    }
  });

  await step("the viewer ends the session", async () => {
    const closed = session.waitForEvent("close", { timeout: 60_000 }).catch(() => undefined);
    await session.locator("button.end").click();
    await Promise.race([
      closed,
      until("the session screen to end", async () => session.isClosed() || !(await session.locator("button.end").count()), 60_000),
    ]);
  });
}

setTimeout(() => {
  console.log(`not ok ${current}: still running after ${RUN_MS} ms`);
  process.exit(3);
}, RUN_MS).unref();
main(process.argv.slice(2)).then(
  () => process.exit(0),
  (e) => {
    console.log(`not ok ${current}: ${e instanceof Error ? e.message.split("\n")[0] : String(e)}`);
    console.error(e instanceof Error ? e.stack : String(e));
    process.exit(1);
  },
);
