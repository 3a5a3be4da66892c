// Chromium as the viewer's browser answering one offer of the host's stack, for a test host
// program (testing/pages/webrtc_chromium_test.cpp) that holds the other end.
//
//   node chromium_answer.mjs <chromium executable>
//
// The browser runs headless with the flags of the program's own viewer windows. The script
// talks one JSON object per line: the host writes {"offer": sdp}, {"candidate": {...} or null},
// {"stats": true} and {"quit": true} to its standard input; it writes {"ready": true},
// {"answer": sdp}, {"candidate": {...} or null}, {"stats": {...}} and {"error": text} to its
// standard output. The end of its input ends it too.
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { deadline } from "./lib.mjs";

const send = (msg) => process.stdout.write(`${JSON.stringify(msg)}\n`);

// Runs in the page: what the browser's own statistics and receivers say about the session.
async function pageSummary() {
  const pc = window.__pc;
  const out = { inbound: {}, transport: null, pair: null, receivers: {} };
  (await pc.getStats()).forEach((s) => {
    if (s.type === "inbound-rtp") {
      out.inbound[s.kind] = {
        packetsReceived: s.packetsReceived ?? 0,
        headerBytesReceived: s.headerBytesReceived ?? 0,
        bytesReceived: s.bytesReceived ?? 0,
        framesDecoded: s.framesDecoded ?? 0,
        nackCount: s.nackCount ?? 0,
        pliCount: s.pliCount ?? 0,
      };
    } else if (s.type === "transport") {
      out.transport = { packetsSent: s.packetsSent ?? 0, bytesSent: s.bytesSent ?? 0 };
    } else if (s.type === "candidate-pair" && s.nominated && s.state === "succeeded") {
      out.pair = { local: s.localCandidateId, remote: s.remoteCandidateId };
      for (const k of ["availableIncomingBitrate", "availableOutgoingBitrate"]) {
        if (s[k] !== undefined) out.pair[k] = s[k];
      }
    }
  });
  for (const t of pc.getTransceivers()) {
    const kind = t.receiver.track.kind;
    out.receivers[kind] = {
      mid: t.mid,
      direction: t.currentDirection,
      // The extensions the receiver reads, as negotiated: uri and id.
      headerExtensions: t.receiver.getParameters().headerExtensions.map((h) => ({ uri: h.uri, id: h.id })),
    };
  }
  return out;
}

async function main(args) {
  const [executablePath] = args;
  if (!executablePath) throw new Error("usage: chromium_answer.mjs <chromium executable>");
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    // As the program's viewer windows: host candidates carry the interfaces' addresses, not
    // multicast DNS names the other stack cannot resolve.
    args: ["--disable-features=WebRtcHideLocalIpsWithMdns"],
  });
  try {
    const page = await browser.newPage();
    await page.exposeBinding("__toHost", (_source, msg) => send(msg));
    await page.evaluate(() => {
      const pc = new RTCPeerConnection();
      window.__pc = pc;
      pc.onicecandidate = (e) =>
        window.__toHost({
          candidate: e.candidate
            ? { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex }
            : null,
        });
      // A track is played as a viewer's page plays it, so that frames are decoded.
      pc.ontrack = (e) => {
        const el = document.createElement(e.track.kind === "video" ? "video" : "audio");
        el.muted = true;
        el.autoplay = true;
        el.srcObject = new MediaStream([e.track]);
        document.body.appendChild(el);
      };
    });
    send({ ready: true });
    const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
    for await (const line of lines) {
      if (!line.trim()) continue;
      const msg = JSON.parse(line);
      try {
        if (msg.offer !== undefined) {
          const answer = await page.evaluate(async (sdp) => {
            const pc = window.__pc;
            await pc.setRemoteDescription({ type: "offer", sdp });
            await pc.setLocalDescription(await pc.createAnswer());
            return pc.localDescription.sdp;
          }, msg.offer);
          send({ answer });
        } else if (msg.candidate !== undefined) {
          await page.evaluate((c) => window.__pc.addIceCandidate(c ?? undefined), msg.candidate);
        } else if (msg.stats) {
          send({ stats: await page.evaluate(pageSummary) });
        } else if (msg.quit) {
          break;
        }
      } catch (e) {
        send({ error: e instanceof Error ? e.message : String(e) });
      }
    }
  } finally {
    await browser.close();
  }
}

deadline(240_000);
main(process.argv.slice(2)).then(
  () => process.exit(0),
  (e) => {
    send({ error: e instanceof Error ? e.message : String(e) });
    console.error(`chromium_answer: ${e instanceof Error ? e.stack : String(e)}`);
    process.exit(1);
  },
);
