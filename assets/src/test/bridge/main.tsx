// The page the program's own tests drive (src/platform/webview/gtk_app_test.cpp). It reports
// what it sees through the bound test service "/test.T.Report"(what, data), one report at a
// time so that the test reads them in the page's order. The query's "mode" picks the work.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";

import { CallError, connect } from "../../client";
import type { Client } from "../../client";

function Log({ lines }: { lines: string[] }) {
  return (
    <ul>
      {lines.map((line, i) => (
        <li key={i}>{line}</li>
      ))}
    </ul>
  );
}

const root = createRoot(document.getElementById("root")!);
const lines: string[] = [];
function show(line: string): void {
  lines.push(line);
  flushSync(() => root.render(<Log lines={[...lines]} />));
}

let client: Client | undefined;
let queue: Promise<unknown> = Promise.resolve();
// Reports made before the connection is up wait for it.
const early: Array<() => void> = [];

function report(what: string, data: unknown = null): Promise<unknown> {
  show(`${what}: ${JSON.stringify(data)}`);
  const send = () => {
    queue = queue.then(() => client!.call("/test.T.Report", what, data)).catch(() => {});
  };
  if (client) send();
  else early.push(send);
  return queue;
}

async function failure(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
    return "resolved";
  } catch (e) {
    return e instanceof CallError ? { message: e.message, data: e.data } : String(e);
  }
}

document.addEventListener("securitypolicyviolation", (e) => {
  void report("csp", e.violatedDirective);
});

async function calls(c: Client): Promise<void> {
  const ok = await c.call("/test.T.Echo", 1, "x");
  const err = await failure(c.call("/test.T.Fail"));
  const marshalled = await failure(c.call("/test.M.Fail"));
  const slow: Promise<unknown>[] = [];
  for (let i = 0; i < 20; i++) slow.push(c.call("/test.T.Slow"));
  const ordered: Promise<unknown>[] = [];
  for (let i = 0; i < 100; i++) ordered.push(c.call("/test.O.Put", i));
  const done = await Promise.allSettled([...slow, ...ordered]);
  const t0 = performance.now();
  for (let i = 0; i < 50; i++) await c.call("/test.T.Empty");
  const ms = (performance.now() - t0) / 50;
  const missing = await failure(c.call("/test.T.Missing"));
  await report("calls", {
    ok,
    err,
    marshalled,
    missing,
    all: done.every((r) => r.status === "fulfilled"),
    ms,
    opened: window.open("/test/bridge.html") !== null,
  });
}

async function main(): Promise<void> {
  const { client: c, storage } = await connect();
  client = c;
  for (const send of early.splice(0)) send();

  c.on("echo", (data) => void report("event", data));
  c.on("write", (data) => {
    const { key, value } = data as { key: string; value: string };
    storage.setItem(key, value).then(
      () => report("wrote", storage.getItem(key)),
      (e: unknown) => report("wrote", String(e)),
    );
  });
  storage.onChange((change) => void report("changed", change));

  const mode = new URLSearchParams(location.search).get("mode");
  if (mode === "calls") await calls(c);
  if (mode === "keys") {
    // What reaches the page of the keys typed while the window captures them.
    document.addEventListener("keydown", (e) => void report("keydown", e.code));
    document.addEventListener("keyup", (e) => void report("keyup", e.code));
    c.on("keyhook:key", (data) => void report("key", data));
    c.on("keyhook:releaseAll", () => void report("releaseAll"));
  }
  if (mode === "inline") {
    // The policy must refuse a script that is not a file of the origin.
    const s = document.createElement("script");
    s.textContent = 'document.body.dataset.inline = "ran";';
    document.head.append(s);
  }
  const snapshot = Object.fromEntries(storage.keys().map((k) => [k, storage.getItem(k)]));
  await report("ready", {
    secure: window.isSecureContext,
    origin: location.origin,
    rendered: document.querySelectorAll("#root li").length > 0,
    styled: getComputedStyle(document.body).color,
    inline: document.body.dataset.inline ?? null,
    // The browser's frame replaces the page's own (the frame notice).
    frame: document.documentElement.dataset.frame ?? null,
    snapshot,
  });
}

main().catch((e: unknown) => show(`failed: ${String(e)}`));
