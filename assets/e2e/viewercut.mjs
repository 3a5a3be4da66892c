// A viewer program that goes away mid-session while its browsers live on (scripts/demo.sh
// --auto --scenario viewercut), driven through the windows' debugging ports.
//
//   node viewercut.mjs <viewer data> <host data> <host ID> <test window output> <RRGGBB>
//
// The viewer connects with control and the host's user allows. Then the viewer program is
// stopped (SIGSTOP: it can neither close its windows nor tell the service anything) and the
// connections of its page server are cut on its side, as they are when a program dies: each
// page, left without its bridge, must close its window, which ends the session's peer
// connection, so the host sees the session end at once, well before its keepalive (20 s) would
// give up; and the browsers must end on their own. The program is killed at the end. Each check
// prints "ok <what>"; the first failure prints "not ok <what>: <why>" and ends the script with
// status 1.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { Windows, runScenario, step, until } from "./lib.mjs";
import { allEnd, allowedSession, browsersOf, panelLetGo, programOn, sessionEnds } from "./viewerloss.mjs";

const run = promisify(execFile);

/** How long the whole run may take on a loaded machine. */
const RUN_MS = 240_000;
/** How long the pages and their browsers may take to close once their bridge is cut. */
const BROWSER_GONE_MS = 30_000;
/** How long the host may take to see the end of a peer connection closed by its page: less than
 * its keepalive's 20 s, so that only the page's closing can have ended it. */
const HOST_END_MS = 15_000;

async function main([viewerData, hostData, hostId]) {
  const viewer = new Windows(viewerData);
  const host = new Windows(hostData);
  const { session, panel } = await allowedSession(viewer, host, hostId);

  const program = programOn(viewerData);
  const browsers = browsersOf(viewerData);
  const endsBefore = sessionEnds(hostData);
  const port = new URL(session.url()).port;
  await step("the viewer's windows run as browser processes of the viewer's", async () => {
    if (browsers.length === 0) throw new Error("no browser process found");
    if (!port) throw new Error(`the session page has no port: ${session.url()}`);
  });

  process.kill(program.pid, "SIGSTOP");
  try {
    await step("the page server's connections are cut on the stopped viewer's side", async () => {
      // The kernel resets the program's end of each connection, as it closes a dead program's.
      await run("ss", ["-K", "-t", "state", "established", `( sport = :${port} )`]);
    });
    const cutAt = Date.now();
    await step("the session window closes itself once its bridge is gone", async () => {
      await until("the session page to close", () => session.isClosed(), BROWSER_GONE_MS);
      console.log(`# the session window closed ${Date.now() - cutAt} ms after the cut`);
    });
    await step("the host's audit log records the session's end before its keepalive could", async () => {
      await until("a session.end record", () => sessionEnds(hostData) > endsBefore, HOST_END_MS);
      console.log(`# the host recorded the end ${Date.now() - cutAt} ms after the cut`);
    });
    await step("the host's panel no longer says anyone is connected", async () => {
      await until("the panel to let go of the session", () => panelLetGo(panel), HOST_END_MS);
      console.log(`# the host's panel let go of the session ${Date.now() - cutAt} ms after the cut`);
    });
    await step("every process of the viewer's browsers ends on its own", async () => {
      // The browsers' own processes; their watchdogs, forks of the stopped program, are the
      // program's to end while it lives.
      const own = browsers.filter((p) => !p.cmd.includes("-data-dir"));
      await allEnd(own, "the browsers' processes to end", BROWSER_GONE_MS);
      console.log(`# the browsers' processes ended ${Date.now() - cutAt} ms after the cut`);
    });
  } finally {
    process.kill(program.pid, "SIGKILL");
  }
  await step("nothing of the viewer's browsers is left once the viewer is killed", async () => {
    await allEnd(browsers, "the browsers' watchdogs to end", BROWSER_GONE_MS);
  });
}

runScenario(main, RUN_MS);
