// The account area's calls: every resource through the account service's Request (method,
// path, JSON body as text; answered with the HTTP status and the body's text), its failures as
// short codes, and the browser-approval step-up's polling. No drawing here.
import type { Caller } from "./controller";
import { ACCOUNT, accountErrorCode, classifyAccountFailure, isObjectLike, pollInterval } from "./logic";

/** A failed account call: the answer's code, or the class of a call that did not reach the service. */
export class AccountError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "AccountError";
  }
}

/** The code of any failure of an account call. */
export function failureCode(e: unknown): string {
  if (e instanceof AccountError) return e.code;
  return classifyAccountFailure(e instanceof Error ? e.message : String(e));
}

function parseBody(text: string): unknown {
  if (text.trim() === "") return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

/** Calls one account resource; a 2xx answer's body comes back parsed, anything else throws an AccountError. */
export async function accountRequest(client: Caller, method: string, path: string, body?: unknown): Promise<unknown> {
  let answer: unknown;
  try {
    answer = await client.call<unknown>(ACCOUNT + ".Request", method, path, body === undefined ? "" : JSON.stringify(body));
  } catch (e) {
    throw new AccountError(failureCode(e));
  }
  if (!isObjectLike(answer) || typeof answer.status !== "number" || typeof answer.body !== "string") {
    throw new AccountError("internal");
  }
  if (answer.status < 200 || answer.status > 299) throw new AccountError(accountErrorCode(answer.body));
  return parseBody(answer.body);
}

/** Calls one of the service's own methods; a failure becomes its class. */
export async function accountCall(client: Caller, method: string, ...args: unknown[]): Promise<unknown> {
  try {
    return await client.call<unknown>(ACCOUNT + "." + method, ...args);
  } catch (e) {
    throw new AccountError(failureCode(e));
  }
}

/** The list a body holds: the body itself when it is an array, else its member of that name. */
export function listOf(body: unknown, member: string): Array<Record<string, unknown>> {
  const v = Array.isArray(body) ? body : isObjectLike(body) ? body[member] : undefined;
  return Array.isArray(v) ? v.filter(isObjectLike) : [];
}

export function textOf(o: unknown, ...members: string[]): string {
  if (!isObjectLike(o)) return "";
  for (const m of members) {
    const v = o[m];
    if (typeof v === "string" && v !== "") return v;
    if (typeof v === "number") return String(v);
  }
  return "";
}

export type StepUpEnd = "approved" | "denied" | "expired" | "cancelled";

export interface StepUpTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/**
 * Approval in the browser: starts the step-up for an action, tells the caller the code to
 * compare and the address to open, then polls the status at the interval the service names
 * (2 to 30 seconds, 4 when absent) until approved, denied or expired, or until cancelled.
 */
export class BrowserStepUp {
  private timer: unknown;
  private over = false;
  private interval = 4000;

  constructor(
    private readonly client: Caller,
    private readonly done: (end: StepUpEnd | { error: string }) => void,
    private readonly timers: StepUpTimers = {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
  ) {}

  async start(action: string): Promise<{ code: string; url: string } | null> {
    try {
      const r = await accountRequest(this.client, "POST", "/v1/account/stepup/start", { action });
      this.interval = pollInterval(isObjectLike(r) ? r.interval : undefined);
      const url = textOf(r, "verify_url");
      let code = textOf(r, "code", "user_code");
      if (code === "") code = new URL(url).hash.replace(/^#c=/, "");
      this.schedule();
      return { code, url };
    } catch (e) {
      this.finish({ error: failureCode(e) });
      return null;
    }
  }

  cancel(): void {
    if (this.over) return;
    void accountRequest(this.client, "POST", "/v1/account/stepup/cancel", {}).catch(() => {});
    this.finish("cancelled");
  }

  private schedule(): void {
    if (this.over) return;
    this.timer = this.timers.setTimeout(() => void this.poll(), this.interval);
  }

  private async poll(): Promise<void> {
    if (this.over) return;
    try {
      const r = await accountRequest(this.client, "POST", "/v1/account/stepup/status", {});
      const status = textOf(r, "status");
      if (status === "approved" || status === "denied" || status === "expired") return this.finish(status);
      if (isObjectLike(r) && r.interval !== undefined) this.interval = pollInterval(r.interval);
      this.schedule();
    } catch (e) {
      this.finish({ error: failureCode(e) });
    }
  }

  private finish(end: StepUpEnd | { error: string }): void {
    if (this.over) return;
    this.over = true;
    if (this.timer !== undefined) this.timers.clearTimeout(this.timer);
    this.done(end);
  }
}
