// What the page scripts share: attaching to a window's browser through its debugging port
// (the program's development switch), generous waits, screenshots and one-line results.
//
// Every script is run by a test host program (testing/pages) that opened the windows with the
// switch on and passes their ports; the script prints "ok <what>" lines and exits 0, or prints
// the failure and exits 1. Nothing here waits a fixed time: every wait is for a condition.
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

/** How long any one condition may take on a loaded machine. */
export const WAIT_MS = 30_000;
/** Time between two looks at something outside the browser (files, new windows). */
export const POLL_MS = 200;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls cond (async, returning a value or undefined) until it yields a value or ms pass. */
export async function until(what, cond, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v !== undefined && v !== null && v !== false) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(POLL_MS);
  }
}

/**
 * The browsers of one running program's windows (scripts/demo.sh --auto), found through the
 * ports their profiles name under the program's data folder.
 */
export class Windows {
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

  /** The page showing path in any of the program's windows, once one does (and accept takes it). */
  async page(path, ms = WAIT_MS, accept = () => true) {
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
            const p = c.pages().find((pg) => !pg.isClosed() && new URL(pg.url()).pathname === path && accept(pg));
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

/** Ends the script when it runs longer than ms in all (the host's own limit is higher). */
export function deadline(ms = 80_000) {
  setTimeout(() => {
    console.error(`e2e: still running after ${ms} ms`);
    process.exit(3);
  }, ms).unref();
}

/** The page of the program's window whose browser listens on port, once it shows path. */
export async function attach(port, path) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: WAIT_MS });
  const context = browser.contexts()[0];
  const shown = () => context.pages().find((p) => new URL(p.url()).pathname === path);
  let page = shown();
  while (!page) {
    await context.waitForEvent("page", { timeout: WAIT_MS });
    page = shown();
  }
  page.setDefaultTimeout(WAIT_MS);
  await page.waitForLoadState("load");
  return { browser, page };
}

/** Gives the window the input focus, as a user's click would (the pages arm on focus). */
export async function focus(page) {
  await page.bringToFront();
  try {
    await page.waitForFunction(() => document.hasFocus(), null, { timeout: 5_000 });
    return "window";
  } catch {
    // No window manager hands the focus over under some test displays: the browser is told to
    // treat the page as focused instead.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: true });
    await page.waitForFunction(() => document.hasFocus());
    return "emulated";
  }
}

/**
 * Where the session page draws a point of the host's screen given as fractions of its width and
 * height (the picture fitted and letterboxed as the session was opened): page coordinates, with
 * the scale and the video's size.
 */
export function picturePoint(page, fx, fy) {
  return page.evaluate(
    ([fx, fy]) => {
      const pic = document.querySelector(".picture");
      const v = document.querySelector("video.remote");
      const r = pic.getBoundingClientRect();
      const ew = pic.clientWidth;
      const eh = pic.clientHeight;
      const vw = v.videoWidth;
      const vh = v.videoHeight;
      const scale = Math.min(ew / vw, eh / vh);
      const left = (ew - vw * scale) / 2;
      const top = (eh - vh * scale) / 2;
      return { x: r.left + left + fx * (vw - 1) * scale, y: r.top + top + fy * (vh - 1) * scale, scale, vw, vh };
    },
    [fx, fy],
  );
}

/**
 * The viewer clicks the host's test window before typing into it, as a user clicks into an
 * application: the host's panel takes the focus when it opens, and the host keeps a viewer's keys
 * from its own windows. The point lies inside the test window (the top-left three quarters of the
 * screen) and below the panel, wherever along the top the panel was placed.
 */
export async function clickIntoTestWindow(session) {
  const at = await picturePoint(session, 0.7, 0.7);
  await session.mouse.click(at.x, at.y);
}

export function screenshotDir() {
  const dir = process.env.KESTROVA_SCREENSHOTS ?? "screenshots";
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(screenshotDir(), `${name}.png`) });
}

export function check(cond, what, detail) {
  if (!cond) throw new Error(`${what}${detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
  console.log(`ok ${what}`);
}

/**
 * The page's numbers as drawn (visual.js): each one that is shown reads left to right, its
 * digits in the order of the text, and every value of want (a text or a pattern) is among them.
 * what names the page.
 */
export async function checkNumbersReadLeftToRight(page, want, what) {
  await page.evaluate(readFileSync(new URL("./visual.js", import.meta.url), "utf8"));
  const seen = await page.evaluate(() => globalThis.kestrovaVisualOrder());
  const wrong = seen.filter((v) => v.shown !== v.logical);
  const missing = want.filter((w) => !seen.some((v) => (typeof w === "string" ? v.text === w : w.test(v.text)))).map(String);
  check(wrong.length === 0 && missing.length === 0, `${what}: its numbers read left to right`, { wrong, missing, seen });
}

/** The browser draws the frame: the page was told and hides its own title bar and buttons. */
export async function checkFrameNotice(page) {
  const marked = await page.evaluate(() => document.documentElement.dataset.frame ?? null);
  check(marked === "browser", "the page knows the browser draws its frame", marked);
  const bars = page.locator("header.titlebar");
  const n = await bars.count();
  for (let i = 0; i < n; i++) check(await bars.nth(i).isHidden(), "its own title bar is hidden");
}

/** Runs main with the command line's ports, reporting a failure as the exit status. */
export function run(main) {
  deadline();
  main(process.argv.slice(2)).then(
    () => process.exit(0),
    (e) => {
      console.error(`e2e: ${e instanceof Error ? e.stack : String(e)}`);
      process.exit(1);
    },
  );
}

// ---- The session scenarios (scripts/demo.sh --auto --scenario NAME): each check is a step that
// prints "ok <what>" once it holds; the first that fails, or the one still running when the
// scenario's time is up, prints "not ok <what>: why" and ends the script.

let currentStep = "starting";

/** Runs one checked step and returns what fn returns. */
export async function step(what, fn) {
  currentStep = what;
  const v = await fn();
  console.log(`ok ${what}`);
  return v;
}

/** Runs a scenario's main with the command line's arguments, for at most ms in all. */
export function runScenario(main, ms) {
  setTimeout(() => {
    console.log(`not ok ${currentStep}: still running after ${ms} ms`);
    process.exit(3);
  }, ms).unref();
  main(process.argv.slice(2)).then(
    () => process.exit(0),
    (e) => {
      console.log(`not ok ${currentStep}: ${e instanceof Error ? e.message.split("\n")[0] : String(e)}`);
      console.error(e instanceof Error ? e.stack : String(e));
      process.exit(1);
    },
  );
}

/** The viewer's user ends the session from its window, which then closes or leaves the session screen. */
export async function endSession(session) {
  await step("the viewer ends the session", async () => {
    const closed = session.waitForEvent("close", { timeout: 60_000 }).catch(() => undefined);
    await session.locator("button.end").click();
    await Promise.race([
      closed,
      until("the session screen to end", async () => session.isClosed() || !(await session.locator("button.end").count()), 60_000),
    ]);
  });
}
