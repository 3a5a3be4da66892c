// The consent page in the program's Chromium window: node consent.mjs <session port> <permission port>
// The session prompt is drawn from GetPrompt, its allowing button stays disarmed for the
// arming delay after the page gains the focus, and the armed button's click sends the
// answer; the permission prompt's refusal is sent at once. The host checks what arrived.
import { attach, check, checkFrameNotice, focus, run, screenshot } from "./lib.mjs";

const ARM_MS = 1500;

// Records, before any page script runs, the allowing button as first drawn and when it armed.
function watchAllowButton() {
  const seen = { violations: [] };
  window.__allow = seen;
  document.addEventListener("securitypolicyviolation", (e) => seen.violations.push(e.violatedDirective));
  new MutationObserver(() => {
    const b = document.querySelector("button.allow");
    if (!b) return;
    if (!seen.first) {
      seen.first = { at: performance.now(), disabled: b.disabled, label: b.textContent };
    }
    if (!b.disabled && !seen.armedAt) seen.armedAt = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

async function sessionPrompt(port) {
  const { page } = await attach(port, "/consent.html");
  await page.addInitScript(watchAllowButton);
  const how = await focus(page);
  console.log(`focus: ${how}`);
  // Drawn afresh with the observer in place; the arming starts over with the new document.
  await page.reload();
  await page.getByRole("heading", { name: "Someone wants to connect to this computer" }).waitFor();
  await screenshot(page, "consent-session");
  check(await page.getByText("Ada Lovelace").isVisible(), "the viewer's name is shown");
  await checkFrameNotice(page);
  await page.waitForFunction(() => window.__allow?.armedAt !== undefined);
  const allow = await page.evaluate(() => window.__allow);
  check(allow.first.disabled === true, "the allowing button is drawn disarmed", allow.first);
  check(
    /Needs this window in focus|Ready in/.test(allow.first.label),
    "the disarmed button says what it waits for",
    allow.first,
  );
  // The first sighting follows the button's drawing closely; a loaded machine only adds time.
  check(allow.armedAt - allow.first.at >= ARM_MS - 500, "it arms only after the delay", allow);
  await screenshot(page, "consent-session-armed");
  await page.locator("button.allow").click();
  console.log("clicked allow");
  // One answer only: Escape, which denies an open prompt, sends nothing more.
  await page.keyboard.press("Escape");
  const violations = await page.evaluate(() => window.__allow.violations);
  check(violations.length === 0, "the page raises no policy violation under its header", violations);
}

async function permissionPrompt(port) {
  const { page } = await attach(port, "/consent.html");
  await page.getByRole("heading", { name: /The viewer asks/ }).waitFor();
  check(await page.getByText("report.pdf").isVisible(), "the file's name is shown");
  await checkFrameNotice(page);
  await screenshot(page, "consent-permission");
  await page.getByRole("button", { name: "Refuse", exact: true }).click();
  console.log("clicked refuse");
}

run(async ([sessionPort, permissionPort]) => {
  await sessionPrompt(Number(sessionPort));
  await permissionPrompt(Number(permissionPort));
});
