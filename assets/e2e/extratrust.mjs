// The extra-trust card of the main page's settings in the program's Chromium window:
// node extratrust.mjs <main window port>
// The confirmation's allowing button works only once its countdown has ended and the code is
// ticked; the chosen groups go to the commit as their capabilities in group order; a failed
// commit shows its text and gives the button back. The host checks the calls that arrived.
import { attach, check, focus, run, screenshot } from "./lib.mjs";

// The countdown the fake service asks for, as the dialog counts it: whole seconds.
const DELAY_S = 10;

// Records, before any page script runs, when the dialog's code appeared and when its allowing
// button was first enabled.
function watchDialog() {
  const seen = {};
  window.__trust = seen;
  new MutationObserver(() => {
    const dialog = document.querySelector("[role=dialog]");
    if (!dialog) return;
    if (seen.codeAt === undefined && dialog.querySelector(".code")) seen.codeAt = performance.now();
    const allow = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Allow");
    if (allow && !allow.disabled && seen.enabledAt === undefined) seen.enabledAt = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

async function main([port]) {
  const { page } = await attach(port, "/main.html");
  await page.addInitScript(watchDialog);
  await page.reload();
  console.log(`focus: ${await focus(page)}`);

  await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
  const card = page.locator("section.extra-trust");
  await card.getByRole("heading", { name: "Extra trust" }).waitFor();
  await card.getByRole("button", { name: "Trust the connected computer" }).click();

  const dialog = page.getByRole("dialog");
  await dialog.getByText("123456786 · Ada's laptop").waitFor();
  await dialog.locator(".code").waitFor();
  check((await dialog.locator(".code").textContent()) === "417 093", "the dialog shows the code");
  const allow = dialog.getByRole("button", { name: "Allow" });
  const matches = dialog.getByRole("checkbox", { name: "The code matches the one on the other computer" });
  await screenshot(page, "extratrust-dialog");

  // Ticked during the countdown: still not allowed until it ends. The time since the code
  // appeared is read after the button's state, so a reading within the countdown covers it: on
  // a loaded machine the tick can come after the countdown, and then there is nothing to hold
  // back (the enabling time below still shows that allowing never came early).
  await matches.check();
  const disabled = await allow.isDisabled();
  const ticked = { disabled, sinceCode: await page.evaluate(() => performance.now() - window.__trust.codeAt) };
  if (ticked.sinceCode < DELAY_S * 1000 - 300) {
    check(ticked.disabled, "the code ticked during the countdown does not allow yet", ticked);
  } else {
    console.log(`the code was ticked ${Math.round(ticked.sinceCode)} ms after it appeared: past the countdown`);
  }
  await page.waitForFunction(() => window.__trust?.enabledAt !== undefined, null, { timeout: 60_000 });
  const t = await page.evaluate(() => window.__trust);
  // The count starts when the code is drawn; a loaded machine only makes it later.
  check(t.enabledAt - t.codeAt >= DELAY_S * 1000 - 300, "allow is enabled only once the countdown ends", t);
  check(await allow.isEnabled(), "allow works after the countdown with the code ticked");
  await matches.uncheck();
  check(await allow.isDisabled(), "an unticked code takes allowing away again");
  await matches.check();

  // Screen is always on; mouse and keyboard are on by default.
  const group = (name) => dialog.getByRole("checkbox", { name, exact: true });
  check(await group("Screen").isChecked(), "screen is always chosen");
  check(await group("Screen").isDisabled(), "screen cannot be unchosen");
  await group("Mouse and keyboard").uncheck();
  await group("Sound").check();
  await group("Files").check();

  // The first commit fails: its text is shown and the button works again.
  await allow.click();
  await dialog.getByRole("alert").getByText("Confirm with your operating system account.").waitFor();
  await page.waitForFunction(() => {
    const d = document.querySelector("[role=dialog]");
    const b = d && [...d.querySelectorAll("button")].find((x) => x.textContent === "Allow");
    return b && !b.disabled;
  });
  check(true, "a failed commit shows its text and re-enables allow");
  await screenshot(page, "extratrust-failed");

  // The second goes through: the dialog closes and the card shows the trusted computer.
  await allow.click();
  await dialog.waitFor({ state: "detached" });
  await card.getByText("Ada's laptop").waitFor();
  await card.getByText("Screen, Files, Sound").waitFor();
  check(true, "the card shows the new trust with its groups");
  await screenshot(page, "extratrust-trusted");
}

run(main);
