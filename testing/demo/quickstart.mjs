// The quick start as a newcomer meets it (testing/demo/quickstart_test.sh): the first instance's
// Connect page shows its ID, the second instance connects to that ID, the first's user allows,
// and the session becomes active and shows the first's screen before the second ends it. Driven through the windows'
// debugging ports (the development switch).
//
//   node quickstart.mjs <first instance's data> <second instance's data>
//
// Prints "ok <what>" for each step and "# first: <ID>"; the first failure prints "not ok" and
// ends the script with status 1.
import { Windows, endSession, focus, runScenario, screenshot, step, until } from "../../assets/e2e/lib.mjs";

/** How long the whole run may take on a loaded machine. */
const RUN_MS = 240_000;

async function main([firstData, secondData]) {
  const first = new Windows(firstData);
  const second = new Windows(secondData);

  const firstMain = await step("the first instance's main window opens", () => first.page("/main.html", 90_000));
  const id = await step("the first instance's Connect page shows its ID", async () => {
    const shown = firstMain.locator(".id-card .own-id .id");
    try {
      await shown.waitFor({ timeout: 90_000 });
    } catch (e) {
      await screenshot(firstMain, "quickstart-first-no-id").catch(() => {});
      const card = await firstMain.locator(".id-card").innerText().catch(() => "nothing");
      throw new Error(`${e.message.split("\n")[0]}; the card says ${JSON.stringify(card)}`);
    }
    const digits = (await shown.innerText()).replace(/\D/g, "");
    if (digits.length !== 9) throw new Error(`the ID reads ${JSON.stringify(await shown.innerText())}`);
    await screenshot(firstMain, "quickstart-first-id");
    return digits;
  });
  console.log(`# first: ${id}`);

  const secondMain = await step("the second instance's main window opens", () => second.page("/main.html", 90_000));
  await step("the second instance asks to connect to the first's ID", async () => {
    const form = secondMain.locator("form", { has: secondMain.locator("input.id-input") }).first();
    await form.locator("input.id-input").fill(id);
    await form.locator("button[type=submit]").click();
  });
  const session = await step("the second instance's session window opens", async () => {
    try {
      return await second.page("/session.html", 60_000);
    } catch (e) {
      const alert = await secondMain.getByRole("alert").allTextContents();
      throw new Error(`${e.message}; the main window says ${JSON.stringify(alert)}`);
    }
  });
  const consent = await step("the first instance shows its prompt", () => first.page("/consent.html", 60_000));
  await step("the first instance's user allows", async () => {
    await focus(consent);
    const allow = consent.locator("button.allow");
    await until("the allowing button to arm", () => allow.isEnabled());
    await allow.click();
  });
  await step('the session is "active"', async () => {
    await session.locator(".toolbar .note", { hasText: "fps" }).waitFor({ timeout: 60_000 });
  });
  await step("the second instance shows a picture of the first's screen", async () => {
    await session.waitForFunction(() => (document.querySelector("video.remote")?.videoWidth ?? 0) > 0, null, {
      timeout: 60_000,
      polling: 250,
    });
    await screenshot(session, "quickstart-second-session");
  });
  await endSession(session);
}

runScenario(main, RUN_MS);
