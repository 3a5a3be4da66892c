// The viewer's session window when the partner refuses a device it has just refused before:
// node session_refused.mjs <port>. The test host answers the page's Connect with the partner's
// "rate_limited" refusal, which carries no wait of its own; the page says how long to wait all
// the same, in the program's language.
import { attach, check, run, screenshot } from "./lib.mjs";

run(async ([port]) => {
  const { page } = await attach(Number(port), "/session.html");
  const notice = page.locator("section.notice");
  await notice.waitFor();
  const shown = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    heading: document.querySelector("section.notice h2")?.textContent ?? "",
    text: document.querySelector("section.notice p")?.textContent ?? "",
  }));
  check(shown.lang === "de" && shown.heading === "Der Partner hat nicht angenommen", "the refusal is shown in the program's language", shown);
  check(/\b5 Minuten\b/.test(shown.text), "the refusal says how long to wait", shown);
  await screenshot(page, "session-refused");
});
