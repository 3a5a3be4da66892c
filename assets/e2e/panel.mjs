// The host's session panel in the program's Chromium window: node panel.mjs <port>
// The state from GetState is drawn (a session of 3,661 s shows as 1:01:01 and on); the buttons' calls
// reach the service, whose new state comes back as an event and is drawn, in both layouts.
import { attach, check, checkFrameNotice, run, screenshot } from "./lib.mjs";

run(async ([port]) => {
  const { page } = await attach(Number(port), "/panel.html");
  await page.getByText("Grace Hopper").first().waitFor();
  await checkFrameNotice(page);
  const duration = await page.getByText(/^Duration: /).textContent();
  // Hours, then two-digit minutes and seconds; the state was made a little earlier.
  check(/^Duration: 1:0\d:\d\d$/.test(duration ?? ""), "the duration counts hours", duration);
  await screenshot(page, "panel");
  await page.getByRole("button", { name: "Collapse" }).click();
  await page.getByText(/Grace Hopper is connected · 1:01:\d\d/).waitFor();
  check(true, "the compact layout is drawn from the service's state");
  await screenshot(page, "panel-compact");
  await page.getByRole("button", { name: "Expand" }).click();
  await page.getByRole("button", { name: "Pause control" }).click();
  // Drawn from the state event the service sent after the call.
  await page.getByRole("button", { name: "Resume control" }).waitFor();
  check(true, "the paused state came back as an event and is drawn");
  await screenshot(page, "panel-paused");
  await page.getByRole("button", { name: "Disconnect", exact: true }).click();
  console.log("clicked disconnect");
});
