// A viewer program killed outright mid-session (scripts/demo.sh --auto --scenario viewerkill),
// driven through the windows' debugging ports.
//
//   node viewerkill.mjs <viewer data> <host data> <host ID> <test window output> <RRGGBB>
//
// The viewer connects with control and the host's user allows. Then the viewer program gets
// SIGKILL, which leaves it no chance to close anything itself: every process of its windows'
// browsers must end soon after it, and the host must see the session end (its audit log records
// the end and its panel no longer says anyone is connected). The times both take are printed. Each
// check prints "ok <what>"; the first failure prints "not ok <what>: <why>" and ends the script
// with status 1.
import { Windows, runScenario, step, until } from "./lib.mjs";
import { allEnd, allowedSession, browsersOf, panelLetGo, programOn, sessionEnds } from "./viewerloss.mjs";

/** How long the whole run may take on a loaded machine. */
const RUN_MS = 240_000;
/** How long the browsers' processes may take to end once their program is gone. */
const BROWSER_GONE_MS = 30_000;
/** How long the host may take to see the session end. The session page, losing its bridge, ends
 * the session within the browser's grace (5 s), which the host sees at once (viewercut.mjs holds
 * that path to a tight bound); should the page miss the grace, the browser is killed and the
 * host's keepalive gives up after 20 s without an answer (checked every 5 s). The rest is room
 * for a loaded machine. */
const HOST_END_MS = 90_000;

async function main([viewerData, hostData, hostId]) {
  const viewer = new Windows(viewerData);
  const host = new Windows(hostData);
  const { panel } = await allowedSession(viewer, host, hostId);

  const program = programOn(viewerData);
  const browsers = browsersOf(viewerData);
  const endsBefore = sessionEnds(hostData);
  await step("the viewer's windows run as browser processes of the viewer's", async () => {
    if (browsers.length === 0) throw new Error("no browser process found");
    console.log(`# the viewer's browsers: ${browsers.length} processes`);
  });

  process.kill(program.pid, "SIGKILL");
  const killedAt = Date.now();

  await step("every process of the killed viewer's browsers ends", async () => {
    await allEnd(browsers, "the browsers' processes to end", BROWSER_GONE_MS);
    console.log(`# the browsers' processes ended ${Date.now() - killedAt} ms after the kill`);
  });
  await step("the host's audit log records the session's end", async () => {
    await until("a session.end record", () => sessionEnds(hostData) > endsBefore, HOST_END_MS);
    console.log(`# the host recorded the end ${Date.now() - killedAt} ms after the kill`);
  });
  await step("the host's panel no longer says anyone is connected", async () => {
    await until("the panel to let go of the session", () => panelLetGo(panel), HOST_END_MS);
    console.log(`# the host's panel let go of the session ${Date.now() - killedAt} ms after the kill`);
  });
}

runScenario(main, RUN_MS);
