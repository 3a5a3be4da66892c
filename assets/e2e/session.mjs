// The viewer's session page in the program's Chromium window: node session.mjs <port>
// The page reads its launch request from the page storage, asks the viewer bridge to connect
// and binds the session to its window (the host checks both calls); WebRTC, which the
// program's other engine lacks, is there to use.
import { attach, check, checkFrameNotice, run, screenshot } from "./lib.mjs";

run(async ([port]) => {
  const { page } = await attach(Number(port), "/session.html");
  await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
  await checkFrameNotice(page);
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.createDataChannel("probe");
    const o = await pc.createOffer();
    pc.close();
    return o.sdp ?? "";
  });
  check(offer.includes("m=application"), "the window's engine makes WebRTC offers");
  await screenshot(page, "session");
});
