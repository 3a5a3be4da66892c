// The --auto run of scripts/demo.sh: a whole session between two running programs, driven
// through their windows' debugging ports (the development switch).
//
//   node demo.mjs <viewer data> <host data> <host ID> <test window output> <RRGGBB>
//
// The viewer connects to the host with control, the host's user allows, the session becomes
// active, keys typed in the viewer reach the test window on the host's display (which writes
// them to its output), the viewer's video shows that window's colour, and the viewer ends the
// session. Along the way it reads the viewer's connection statistics: decoded frames, the
// pair of candidates the connection chose, and the keepalive on the control channel, and prints
// what it measured (the time from Connect to the first decoded frame, the frame rate and size)
// on "# " lines. Each check prints "ok <what>"; the first failure prints "not ok <what>: <why>"
// and ends the script with status 1. The demo script counts both and checks the rest.
import { readFileSync } from "node:fs";
import { Windows, clickIntoTestWindow, endSession, focus, runScenario, screenshot, step, until } from "./lib.mjs";

/** How long the whole run may take on a loaded machine. */
const RUN_MS = 300_000;
/** What the viewer types; the test window must receive exactly these characters. */
const WORD = "kestrova42";
/** Decoded frames the viewer must show before the session counts as streaming. */
const MIN_FRAMES = 30;
/** How long the frame rate is measured over. */
const RATE_MS = 5_000;
/** Pings and pongs each way, of each kind, that show the keepalive running. */
const MIN_PINGS = 2;
/** The label of the session's control channel, which carries the keepalive. */
const CONTROL_LABEL = "ke.control";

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

/**
 * Runs in the viewer's session page before its own code makes a connection: keeps every peer
 * connection on window.__pcs and counts the pings and pongs sent and received on the control
 * channel of each (window.__pings), leaving what the page sees unchanged. Installed once.
 */
function watchPeers(label) {
  if (window.__pcs) return;
  const pcs = [];
  const pings = { sent: { ping: 0, pong: 0 }, received: { ping: 0, pong: 0 } };
  window.__pcs = pcs;
  window.__pings = pings;
  const kind = (data) => {
    let text = data;
    if (data instanceof ArrayBuffer) text = new TextDecoder().decode(data);
    else if (ArrayBuffer.isView(data)) text = new TextDecoder().decode(data);
    if (typeof text !== "string") return undefined;
    try {
      const t = JSON.parse(text)?.t;
      return t === "ping" || t === "pong" ? t : undefined;
    } catch {
      return undefined;
    }
  };
  const watch = (ch) => {
    if (ch.label !== label) return;
    const send = ch.send;
    ch.send = function (data) {
      const r = send.call(this, data);
      const k = kind(data);
      if (k) pings.sent[k]++;
      return r;
    };
    ch.addEventListener("message", (e) => {
      const k = kind(e.data);
      if (k) pings.received[k]++;
    });
  };
  window.RTCPeerConnection = new Proxy(window.RTCPeerConnection, {
    construct(target, args, newTarget) {
      const pc = Reflect.construct(target, args, newTarget);
      pcs.push(pc);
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

/**
 * One look at the viewer's connection statistics, repeated every `every` ms until at least
 * `frames` frames are decoded and the looks span `span` ms, or `ms` pass: the decoded frames
 * and their size, when they were counted (the report's clock and the page's), the chosen pair
 * of candidates, and the newest earlier look at least `span` ms older (`since`, with a span).
 * Null while the page has no connection yet (or when the wait runs out before one).
 */
async function videoSample({ frames, ms, every, span = 0 }) {
  const sleep = (t) => new Promise((r) => setTimeout(r, t));
  const end = Date.now() + ms;
  const looks = [];
  for (;;) {
    let best = null;
    for (const pc of window.__pcs ?? []) {
      if (pc.connectionState === "closed") continue;
      let report;
      try {
        report = await pc.getStats();
      } catch {
        continue;
      }
      const all = new Map();
      report.forEach((v, k) => all.set(k, v));
      let video;
      let pair;
      for (const s of all.values()) {
        if (s.type === "inbound-rtp" && s.kind === "video") video = s;
        if (s.type === "transport" && typeof s.selectedCandidatePairId === "string") {
          pair ??= all.get(s.selectedCandidatePairId);
        }
      }
      if (!pair) {
        for (const s of all.values()) {
          if (s.type === "candidate-pair" && (s.selected === true || (s.nominated === true && s.state === "succeeded"))) pair ??= s;
        }
      }
      const cand = (id) => {
        const c = id === undefined ? undefined : all.get(id);
        return c ? { type: c.candidateType ?? "", protocol: c.protocol ?? "" } : null;
      };
      const sample = {
        state: pc.connectionState,
        frames: video?.framesDecoded ?? 0,
        width: video?.frameWidth ?? 0,
        height: video?.frameHeight ?? 0,
        at: video?.timestamp ?? 0,
        now: Date.now(),
        local: cand(pair?.localCandidateId),
        remote: cand(pair?.remoteCandidateId),
      };
      if (!best || sample.frames > best.frames) best = sample;
    }
    if (best) {
      looks.push({ frames: best.frames, at: best.at });
      if (span > 0) best.since = looks.findLast((l) => best.at - l.at >= span) ?? null;
      if (best.frames >= frames && (span === 0 || best.since)) return best;
    }
    if (Date.now() > end) return best;
    await sleep(every);
  }
}


/** When the viewer's user clicked Connect, and the host's user Allow (ms since the epoch). */
let connectAt = 0;
let allowAt = 0;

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
    connectAt = Date.now();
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

  // The page makes its connection when the host's offer comes, which follows the host's
  // consent: the watch is in place before that (and in any document the window loads later).
  await step("the viewer's session window is watched before its connection is made", async () => {
    await session.context().addInitScript(watchPeers, CONTROL_LABEL);
    await session.evaluate(watchPeers, CONTROL_LABEL);
    const n = await session.evaluate(() => window.__pcs?.length);
    if (n !== 0) throw new Error(`the watch holds ${n} connections before the host allowed`);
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
    allowAt = Date.now();
    await allow.click();
  });
  // The first decoded frame is looked for from here on, side by side with the steps below.
  const firstFrame = session.evaluate(videoSample, { frames: 1, ms: 120_000, every: 50 }).catch(() => null);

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
      await clickIntoTestWindow(session);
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

  // A static screen is sent as its changes, their refinement and a heartbeat, so the frames
  // come slowly. The frame rate is that of the last stretch of the wait for them.
  await step(`the viewer decodes at least ${MIN_FRAMES} frames`, async () => {
    const want = { frames: MIN_FRAMES, ms: 90_000, every: 200, span: RATE_MS };
    const s = await session.evaluate(videoSample, want);
    if (!s) throw new Error("the watch saw no connection of the page's (was it made before the watch?)");
    if (s.frames < MIN_FRAMES || !s.since) throw new Error(`${s.frames} frames decoded (connection ${s.state})`);
    const first = await firstFrame;
    if (first) {
      const after = `${first.now - connectAt} ms after Connect (${first.now - allowAt} ms after Allow)`;
      console.log(`# first decoded frame: ${after}`);
    } else {
      console.log("# first decoded frame: not seen");
    }
    const secs = (s.at - s.since.at) / 1000;
    const n = s.frames - s.since.frames;
    const rate = `${(n / secs).toFixed(1)} fps (${n} frames in ${secs.toFixed(1)} s)`;
    console.log(`# frame rate: ${rate} at ${s.width}x${s.height}`);
  });

  await step("the viewer's connection reports its pair of candidates", async () => {
    const s = await session.evaluate(videoSample, { frames: 0, ms: 0, every: 0 });
    const known = (c) => ["host", "srflx", "prflx", "relay"].includes(c?.type) && ["udp", "tcp"].includes(c?.protocol);
    if (!s || !known(s.local) || !known(s.remote)) {
      throw new Error(`the statistics show ${JSON.stringify(s && { local: s.local, remote: s.remote })}`);
    }
    console.log(`# transport: local ${s.local.type}/${s.local.protocol}, remote ${s.remote.type}/${s.remote.protocol}`);
  });

  await step("pings and pongs flow both ways on the control channel", async () => {
    const enough = (p) =>
      p && Math.min(p.sent.ping, p.sent.pong, p.received.ping, p.received.pong) >= MIN_PINGS ? p : undefined;
    let p;
    try {
      p = await until("pings and pongs", async () => enough(await session.evaluate(() => window.__pings)), 60_000);
    } catch (e) {
      const seen = await session.evaluate(() => window.__pings).catch(() => "unknown");
      throw new Error(`${e.message}; counted ${JSON.stringify(seen)}`);
    }
    const sent = `sent ${p.sent.ping} pings and ${p.sent.pong} pongs`;
    console.log(`# keepalive: the viewer ${sent}, received ${p.received.ping} pings and ${p.received.pong} pongs`);
  });

  await endSession(session);
}

runScenario(main, RUN_MS);
