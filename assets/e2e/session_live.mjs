// The viewer's session window in session: node session_live.mjs <port> <width> <height>
// (the size the program opens session windows at).
//
// The partner is played in the page's own browser: a peer connection with a drawn picture and
// the control channel, signalled through the test host, which passes the page's answer and
// candidates back as events and emits what the script asks for (/internal/test.Events). To hear
// those events and to call the host, the page's own bridge socket is taken: an init script notes
// every socket, and the page is loaded again (the host puts the launch request back on each
// Connect). The partner answers file requests as the program's host does: it refuses to list
// what no grant covers, and it notes each such refusal.
import { attach, check, checkFrameNotice, checkNumbersReadLeftToRight, run, screenshot, until } from "./lib.mjs";

const SID = "AAAAAAAAAAAAAAAAAAAAAA";
const HOST_NAME = "vm";

/** Smaller windows a user may make of it, besides the size the program opens. */
const SMALLER = [
  { width: 960, height: 600 },
  { width: 720, height: 480 },
];

/** Runs in the page: the partner's side of the session. */
async function playPartner({ sid, hostName }) {
  const ws = window.__sockets?.at(-1);
  if (!ws) throw new Error("no bridge socket seen");
  let nextId = 1_000_000_000;
  const call = (name, ...args) => ws.send(JSON.stringify({ id: nextId++, request: { t: "call", name: "kestrova" + name, args } }));
  const emit = (event, data) => call("/internal/test.Events.Emit", event, JSON.stringify(data));
  const partner = { received: [], refused: [], grants: [{ cap: "screen.view", mode: "session" }, { cap: "input.control", mode: "session" }, { cap: "fs.browse", mode: "session" }] };
  window.__partner = partner;
  window.__emit = emit;

  const pc = new RTCPeerConnection();
  const ctl = pc.createDataChannel("ke.control", { ordered: true });
  const canvas = document.createElement("canvas");
  canvas.width = 1280;
  canvas.height = 720;
  const g = canvas.getContext("2d");
  const paint = () => {
    g.fillStyle = "#2a7";
    g.fillRect(0, 0, 1280, 720);
    g.fillStyle = "#fff";
    g.fillRect(560, 310, 160, 100);
  };
  paint();
  window.setInterval(paint, 100);
  const stream = canvas.captureStream(10);
  for (const t of stream.getTracks()) pc.addTrack(t, stream);

  let answered = false;
  const early = [];
  const addCandidate = (c) => pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdp_mid, sdpMLineIndex: c.sdp_mline_index }).catch(() => {});
  ws.addEventListener("message", (e) => {
    let f;
    try {
      f = JSON.parse(e.data);
    } catch {
      return;
    }
    const ev = f?.event;
    if (!ev || !Array.isArray(ev.data) || ev.data[0] !== sid) return;
    if (ev.name === "test.answer") {
      void pc.setRemoteDescription({ type: "answer", sdp: ev.data[1] }).then(() => {
        answered = true;
        for (const c of early.splice(0)) void addCandidate(c);
      });
    } else if (ev.name === "test.ice" && ev.data[1]?.candidate) {
      if (answered) void addCandidate(ev.data[1]);
      else early.push(ev.data[1]);
    }
  });

  // As the host's file service resolves and checks: "~" is the home folder.
  const resolve = (path) => (path === "~" ? "/home/ann" : path.replace(/^~\//, "/home/ann/"));
  const covers = (where) =>
    partner.grants.some((gr) => {
      if (gr.cap !== "fs.browse" || !gr.scope) return false;
      if (where === null) return gr.scope.roots === true;
      if (typeof gr.scope.path !== "string") return false;
      return where === gr.scope.path || (gr.scope.recursive === true && where.startsWith(gr.scope.path + "/"));
    });
  const send = (m) => ctl.send(JSON.stringify(m));
  window.__partnerSend = send;
  const sendState = () => send({ t: "perm.state", granted: partner.grants });
  ctl.onmessage = (e) => {
    const m = JSON.parse(e.data);
    partner.received.push(m);
    switch (m.t) {
      case "hello":
        send({ t: "hello", proto: m.proto, role: "host", features: m.features, app: { platform: "linux" } });
        send({ t: "screen.info", monitors: [{ name: "Screen", x: 0, y: 0, w: 1280, h: 720 }], active: 0, video: { width: 1280, height: 720 } });
        sendState();
        return;
      case "ping":
        send({ t: "pong", ts: m.ts });
        return;
      case "perm.request": {
        if (m.cap === "fs.browse") {
          const scope = m.scope?.roots || !m.scope ? { roots: true } : { path: resolve(m.scope.path), recursive: m.scope.recursive === true };
          partner.grants.push({ cap: "fs.browse", scope, mode: "session" });
        }
        send({ t: "perm.result", rid: m.rid, cap: m.cap, decision: "allow_session" });
        sendState();
        return;
      }
      case "fs.roots":
        if (!covers(null)) {
          partner.refused.push("the roots");
          send({ t: "error", rid: m.rid, code: "permission_denied" });
          return;
        }
        send({ t: "fs.roots.result", rid: m.rid, roots: [{ path: "~", label: "", kind: "home" }] });
        return;
      case "fs.list": {
        const where = resolve(m.path);
        if (!covers(where)) {
          partner.refused.push(m.path);
          send({ t: "error", rid: m.rid, code: "permission_denied" });
          return;
        }
        send({ t: "fs.list.result", rid: m.rid, path: where, entries: [{ name: "docs", type: "dir" }, { name: "notes.txt", type: "file", size: 12, mtime: 0 }] });
        return;
      }
    }
  };

  emit("viewer.accepted", { sid, granted: ["screen.view", "input.control"], host_name: hostName, features: [], fingerprint: "ab", pin: "match" });
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") resolve();
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
  });
  emit("viewer.offer", { sid, sdp: pc.localDescription.sdp, ice_restart: false });
  emit("viewer.ice", { sid, done: true });
}

run(async ([port, width, height]) => {
  const first = await attach(Number(port), "/session.html");
  let page = first.page;
  await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
  await page.addInitScript(() => {
    const Orig = window.WebSocket;
    window.__sockets = [];
    window.WebSocket = class extends Orig {
      constructor(...args) {
        super(...args);
        window.__sockets.push(this);
      }
    };
  });
  await page.reload();
  await page.waitForFunction(() => (window.__sockets?.length ?? 0) > 0 && document.querySelector("main.stage") !== null);
  await checkFrameNotice(page);
  await page.evaluate(playPartner, { sid: SID, hostName: HOST_NAME });

  const toolbar = page.locator(".toolbar");
  await toolbar.waitFor();
  await page.waitForFunction(() => document.querySelector("video.remote")?.videoWidth > 0 && document.querySelector(".toolbar")?.textContent.includes("fps"));
  check(true, "the session is up with the partner's picture");

  // The toolbar at the program's own window size, then at smaller ones.
  const opened = { width: Number(width), height: Number(height) };
  for (const size of [opened, ...SMALLER]) {
    await page.setViewportSize(size);
    const m = await page.evaluate(() => {
      const vw = document.documentElement.clientWidth;
      const vh = document.documentElement.clientHeight;
      const bar = document.querySelector(".toolbar");
      const parts = [...bar.children].filter((el) => el.getBoundingClientRect().width > 0);
      const line = parseFloat(getComputedStyle(bar).lineHeight) || 20;
      const named = (name) => {
        const el = parts.find((p) => p.tagName === "BUTTON" && p.textContent.trim() === name);
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, inside: r.left >= 0 && r.top >= 0 && r.right <= vw && r.bottom <= vh };
      };
      const middles = parts.map((p) => {
        const r = p.getBoundingClientRect();
        return r.top + r.height / 2;
      });
      const wrapped = parts.filter((p) => p.getBoundingClientRect().height > 2 * line).map((p) => p.textContent.trim());
      const picture = document.querySelector(".picture").getBoundingClientRect();
      const video = document.querySelector("video.remote");
      const v = video.getBoundingClientRect();
      return {
        vw,
        vh,
        texts: parts.map((p) => p.textContent.trim()),
        rows: Math.max(...middles) - Math.min(...middles) <= 3 ? 1 : middles.length,
        wrapped,
        overflow: bar.scrollWidth > bar.clientWidth + 1,
        end: named("End session"),
        files: named("Files"),
        chat: named("Chat"),
        offCentre: Math.max(Math.abs(picture.left + picture.width / 2 - (v.left + v.width / 2)), Math.abs(picture.top + picture.height / 2 - (v.top + v.height / 2))),
        objectPosition: getComputedStyle(video).objectPosition,
      };
    });
    const at = `${m.vw}x${m.vh}`;
    for (const [name, b] of [["End session", m.end], ["Files", m.files], ["Chat", m.chat]]) check(b?.inside === true, `${name} is shown inside the window at ${at}`, m);
    check(m.rows === 1 && !m.overflow && m.wrapped.length === 0, `the toolbar keeps to one line at ${at}`, m);
    check(!m.texts.includes(HOST_NAME), `no bare partner name sits in the toolbar at ${at}`, m.texts);
    check(m.offCentre <= 1 && m.objectPosition === "50% 50%", `the picture is centred at ${at}`, m);
    if (size === opened) await screenshot(page, "session-toolbar");
  }
  await page.setViewportSize(SMALLER[0]);

  // The More menu names each list and slider in visible text.
  await page.locator("details.more > summary").click();
  const menu = await page.evaluate(() =>
    [...document.querySelectorAll(".more .menu select, .more .menu input[type=range]")].map((c) => {
      const label = c.closest("label");
      const name = label ? [...label.childNodes].filter((n) => n !== c).map((n) => n.textContent).join("").trim() : "";
      const r = label?.getBoundingClientRect();
      return { control: c.tagName.toLowerCase(), name, shown: (r?.width ?? 0) > c.getBoundingClientRect().width };
    }),
  );
  check(menu.length >= 1 && menu.every((c) => c.name !== "" && c.shown), "the More menu's lists and sliders carry visible names", menu);
  await screenshot(page, "session-more");
  await page.locator("details.more > summary").click();

  // Chat: both sides' messages with their sender, time and text, in one item each.
  await page.getByRole("button", { name: "Chat", exact: true }).click();
  await page.evaluate(() => window.__partnerSend({ t: "chat.msg", id: "h1", text: "Hello from the partner", ts: Date.now() }));
  const input = page.locator("aside.chat input");
  await input.fill("Hello back");
  await input.press("Enter");
  await until("the partner to get the user's message", () => page.evaluate(() => window.__partner.received.some((m) => m.t === "chat.msg" && m.text === "Hello back")));
  const chat = await page.evaluate(() => {
    const list = document.querySelector("aside.chat ol");
    return {
      listStyle: getComputedStyle(list).listStyleType,
      items: [...list.querySelectorAll("li")].map((li) => {
        const r = li.getBoundingClientRect();
        const t = li.querySelector(".text").getBoundingClientRect();
        return {
          from: li.className,
          sender: li.querySelector(".sender")?.textContent ?? "",
          time: li.querySelector("time")?.textContent ?? "",
          text: li.querySelector(".text")?.textContent ?? "",
          textInside: t.left >= r.left && t.right <= r.right && t.top >= r.top && t.bottom <= r.bottom,
        };
      }),
    };
  });
  const mine = chat.items.find((i) => i.from.split(" ").includes("me"));
  const theirs = chat.items.find((i) => i.from.split(" ").includes("host"));
  check(
    chat.listStyle === "none" &&
      mine?.sender === "You" &&
      /\d{1,2}:\d{2}/.test(mine.time) &&
      mine.text === "Hello back" &&
      mine.textInside &&
      theirs?.sender === HOST_NAME &&
      /\d{1,2}:\d{2}/.test(theirs.time) &&
      theirs.text === "Hello from the partner" &&
      theirs.textInside,
    "the partner's messages and the user's own show sender, time and text",
    chat,
  );
  await screenshot(page, "session-chat");
  // The toolbar's figures and the chat's times read left to right (one side panel shows at a
  // time: the files' sizes are read once their panel is open).
  const FIGURES = /^\d+ fps$/;
  const CHAT_TIMES = [FIGURES, /^\d{1,2}:\d{2}$/];
  const FILE_SIZES = [FIGURES, /^[\d.,]+ (?:B|KiB|MiB)$/];
  await checkNumbersReadLeftToRight(page, CHAT_TIMES, "the session window with its chat in English");

  // Files: nothing is refused before it is asked, the granted home folder opens, and the panel
  // shows no wire codes.
  await page.getByRole("button", { name: "Files", exact: true }).click();
  const panel = page.locator("section.files-panel");
  await panel.getByRole("button", { name: "~", exact: true }).waitFor();
  await panel.getByRole("button", { name: "~", exact: true }).click();
  await panel.getByText("notes.txt").waitFor();
  const files = await page.evaluate(() => ({
    refused: window.__partner.refused,
    asked: window.__partner.received.filter((m) => m.t === "perm.request").map((m) => m.scope),
    text: document.querySelector("section.files-panel").innerText,
  }));
  check(
    files.refused.length === 0 && files.asked.length === 2 && !/did not allow|permission_denied|os_error/.test(files.text),
    "the file panel asks before it browses and opens the granted home folder",
    files,
  );
  // Opening the files with the chat open closes the chat: the picture keeps its room.
  const sides = await page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const folder = [...document.querySelectorAll("section.files-panel button.entry-name")].find((b) => b.textContent.trim() === "docs");
    const icon = folder?.querySelector("svg")?.getBoundingClientRect();
    return {
      vw,
      chat: document.querySelectorAll("aside.chat").length,
      picture: document.querySelector(".picture").getBoundingClientRect().width,
      folderIcon: icon ? { width: icon.width, height: icon.height } : null,
      folderText: folder?.textContent ?? null,
    };
  });
  check(sides.chat === 0 && sides.picture >= sides.vw / 2, "one side panel at a time leaves the picture at least half the window", sides);
  check(sides.folderIcon?.width > 0 && sides.folderIcon?.height > 0 && !/\p{Extended_Pictographic}/u.test(sides.folderText), "a folder shows a drawn mark, not an emoji", sides);
  await screenshot(page, "session-files");
  await checkNumbersReadLeftToRight(page, FILE_SIZES, "the session window with its files in English");

  // The page follows the program's language and says which one it shows.
  for (const [lang, dir, end, filesLabel] of [
    ["de", "ltr", "Sitzung beenden", "Dateien"],
    ["he", "rtl", null, null],
  ]) {
    await page.evaluate((l) => window.__emit("host:settings", { general: { language: l, theme: "light" } }), lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    const shown = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      dir: document.documentElement.dir || "ltr",
      end: document.querySelector(".toolbar .end")?.textContent,
      files: [...document.querySelectorAll(".toolbar button.main-action")].map((b) => b.textContent),
    }));
    check(
      shown.dir === dir && (end === null ? shown.end !== "End session" : shown.end === end && shown.files.includes(filesLabel)),
      `the page shows ${lang} and is labelled so`,
      shown,
    );
    if (lang === "de") await screenshot(page, "session-de");
    if (lang === "he") {
      await checkNumbersReadLeftToRight(page, FILE_SIZES, "the session window with its files in Hebrew");
      // The second of the toolbar's two side panels is the chat.
      await page.locator(".toolbar button.main-action").nth(1).click();
      await page.locator("aside.chat").waitFor();
      await checkNumbersReadLeftToRight(page, CHAT_TIMES, "the session window with its chat in Hebrew");
      await screenshot(page, "session-he");
    }
  }
});
