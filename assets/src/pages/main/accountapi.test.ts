import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Client } from "../../client";
import { FakeTransport } from "../../client/fake";
import type { Request } from "../../client/protocol";
import { AccountError, BrowserStepUp, accountRequest, listOf } from "./accountapi";

function fake(handler: (name: string, args: unknown[]) => unknown) {
  const transport = new FakeTransport((r: Request) => {
    if (r.t !== "call") return { ok: true, result: null };
    try {
      return { ok: true, result: handler(r.name.replace(/^kestrova/, ""), r.args) };
    } catch (e) {
      return { ok: false, error: (e as Error).message };
    }
  });
  return { transport, client: new Client(transport) };
}

describe("account requests", () => {
  it("send the body as text and turn answers and failures into codes", async () => {
    const { client, transport } = fake((_, args) => {
      const [method, path] = args as [string, string];
      if (path === "/v1/account") return { status: 200, body: '{"name":"Ann"}' };
      if (method === "DELETE") return { status: 403, body: '{"code":"step_up_required"}' };
      if (path === "/v1/account/logout") return { status: 502, body: "bad gateway" };
      if (path === "/v1/account/devices") throw new Error("desktop account: refused during a remote session: x");
      return { status: "200" };
    });
    expect(await accountRequest(client, "GET", "/v1/account")).toEqual({ name: "Ann" });
    const code = (p: Promise<unknown>) => p.then(() => "ok", (e: AccountError) => e.code);
    expect(await code(accountRequest(client, "DELETE", "/v1/account/sessions/1"))).toBe("step_up_required");
    expect(await code(accountRequest(client, "POST", "/v1/account/logout", {}))).toBe("internal");
    expect(await code(accountRequest(client, "GET", "/v1/account/devices"))).toBe("remote_control");
    expect(await code(accountRequest(client, "GET", "/v1/teams"))).toBe("internal");
    const sent = transport.sent.filter((r) => r.t === "call");
    expect(sent[0]).toMatchObject({ name: "kestrova/internal/desktop/account.Service.Request", args: ["GET", "/v1/account", ""] });
    expect(sent[2]).toMatchObject({ args: ["POST", "/v1/account/logout", "{}"] });
  });

  it("find lists in bare arrays or named members", () => {
    expect(listOf([{ a: 1 }, 2], "x")).toEqual([{ a: 1 }]);
    expect(listOf({ devices: [{ id: "d" }] }, "devices")).toEqual([{ id: "d" }]);
    expect(listOf({ devices: "no" }, "devices")).toEqual([]);
  });
});

describe("browser step-up", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("polls at the named interval, kept within 2 to 30 seconds, until approved", async () => {
    let polls = 0;
    const { client } = fake((_, args) => {
      const path = (args as string[])[1];
      if (path === "/v1/account/stepup/start")
        return { status: 200, body: JSON.stringify({ verify_url: "https://web.test/stepup#c=ABCD-EFGH", interval: 1 }) };
      polls++;
      return { status: 200, body: JSON.stringify({ status: polls < 3 ? "pending" : "approved" }) };
    });
    const ends: unknown[] = [];
    const s = new BrowserStepUp(client, (e) => ends.push(e));
    expect(await s.start("account_sensitive")).toEqual({ code: "ABCD-EFGH", url: "https://web.test/stepup#c=ABCD-EFGH" });
    await vi.advanceTimersByTimeAsync(1999);
    expect(polls).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls).toBe(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(ends).toEqual(["approved"]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(polls).toBe(3);
  });

  it("stops polling when cancelled", async () => {
    const paths: string[] = [];
    const { client } = fake((_, args) => {
      paths.push((args as string[])[1]!);
      return { status: 200, body: JSON.stringify({ verify_url: "https://web.test/stepup#c=X", status: "pending" }) };
    });
    const ends: unknown[] = [];
    const s = new BrowserStepUp(client, (e) => ends.push(e));
    await s.start("account_sensitive");
    s.cancel();
    await vi.advanceTimersByTimeAsync(60000);
    expect(ends).toEqual(["cancelled"]);
    expect(paths).toEqual(["/v1/account/stepup/start", "/v1/account/stepup/cancel"]);
  });
});
