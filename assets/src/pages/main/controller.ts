// The main page's calls that carry rules of their own, apart from the drawing: start-up (face,
// language and theme), the identity that follows "app:status" and the temporary ID's expiry,
// the language switch that gives the tray its texts, and opening a session window. Each takes
// the client and the page storage as small interfaces so that tests drive them with fakes.
import type { Client, PageStorage } from "../../client";
import { FormatID } from "./id";
import {
  APP,
  HOST,
  SESSIONWIN,
  expired,
  expiryTimerDelay,
  parseIdentity,
  parseSettings,
  pickLanguage,
  pickTheme,
  trayLabels,
} from "./logic";
import type { Identity, Language, Settings, Theme } from "./logic";
import { CONNECT_PREFIX, CONTACTS_KEY, connectRequest, markConnected, readContacts } from "./records";
import type { Intent } from "./records";

export type Caller = Pick<Client, "call" | "on">;
export type Store = Pick<PageStorage, "getItem" | "setItem">;

// ---- start-up ----

export type Face = "setup" | "support" | "full";

/** How long start-up waits for the settings and the system language. */
export const START_WAIT_MS = 1000;

/** The face chosen at load: the setup window's query, else the edition ("support" or the shell). */
export function faceOf(search: string, edition: unknown): Face {
  if (new URLSearchParams(search).get("window") === "setup") return "setup";
  return edition === "support" ? "support" : "full";
}

export interface Start {
  face: Face;
  settings: Settings | null;
  systemLanguage: string;
  language: Language;
  theme: Theme;
}

function within<T>(p: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(fallback), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}

/**
 * Start-up of the main page: the face (the setup face asks only for the system language, its
 * own view reads the install service), then the settings and the system language, each
 * waited for at most a second; the language is the settings', else the system's, else English.
 */
export async function startUp(client: Caller, search: string): Promise<Start> {
  const setup = faceOf(search, undefined) === "setup";
  const edition = setup ? undefined : await client.call<unknown>(APP + ".Edition").catch(() => "full");
  const face = faceOf(search, edition);
  const [rawSettings, sys] = await Promise.all([
    setup ? Promise.resolve(null) : within(client.call<unknown>(HOST + ".GetSettings"), START_WAIT_MS, null),
    within(client.call<unknown>(HOST + ".GetSystemLanguage"), START_WAIT_MS, ""),
  ]);
  const settings = parseSettings(rawSettings);
  const systemLanguage = typeof sys === "string" ? sys : "";
  return {
    face,
    settings,
    systemLanguage,
    language: pickLanguage(settings?.general.language, systemLanguage),
    theme: pickTheme(settings?.general.theme),
  };
}

// ---- identity ----

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * The device identity as the page shows it: read at start and on every "app:status"; a
 * temporary ID is read again 250 ms after its end, and the listener hears of that moment
 * even when the answer is late, so the expired warning shows in time.
 */
export class IdentityWatch {
  private current: Identity | null = null;
  private timer: unknown;
  private readonly off: () => void;
  private closed = false;
  private reads = 0;

  constructor(
    private readonly client: Caller,
    private readonly onChange: (id: Identity | null, expiredNow: boolean) => void,
    private readonly timers: Timers = realTimers,
  ) {
    this.off = client.on("app:status", () => void this.read());
    void this.read();
  }

  get identity(): Identity | null {
    return this.current;
  }

  /** Reads the identity again (also the remedy buttons' follow-up). */
  async read(): Promise<void> {
    const n = ++this.reads;
    let id: Identity | null = null;
    try {
      id = parseIdentity(await this.client.call<unknown>(APP + ".GetIdentity"));
    } catch {
      id = null;
    }
    // An older read answering late must not undo a newer one.
    if (this.closed || n !== this.reads || !id) {
      if (!this.closed && n === this.reads && !id) this.notify();
      return;
    }
    this.current = id;
    this.arm();
    this.notify();
  }

  close(): void {
    this.closed = true;
    this.off();
    if (this.timer !== undefined) this.timers.clearTimeout(this.timer);
  }

  private arm(): void {
    if (this.timer !== undefined) this.timers.clearTimeout(this.timer);
    this.timer = undefined;
    const delay = expiryTimerDelay(this.current, this.timers.now());
    if (delay === null) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = undefined;
      this.notify();
      void this.read();
    }, delay);
  }

  private notify(): void {
    this.onChange(this.current, expired(this.current, this.timers.now()));
  }
}

// ---- language ----

/**
 * The interface language. Every change is applied at once; in the full shell it also gives the
 * tray its eight texts in the new language (failures ignored). The support view sends none, so
 * its tray keeps the shell's own texts.
 */
export class LanguageSwitch {
  private lang: Language | null = null;

  constructor(
    private readonly client: Caller,
    private readonly face: Face,
    private readonly apply: (lang: Language) => void,
    private readonly textsOf: (lang: Language) => (key: string) => string,
  ) {}

  get language(): Language | null {
    return this.lang;
  }

  set(lang: Language): void {
    if (lang === this.lang) return;
    this.lang = lang;
    this.apply(lang);
    if (this.face !== "full") return;
    this.client.call(APP + ".SetTrayLabels", trayLabels(this.textsOf(lang))).catch(() => {});
  }
}

// ---- connecting ----

/**
 * Opens a session window for partner id with an intent: asks the session-window service for a
 * window, leaves the connect request under its token and marks the contact as just connected.
 * Answers null on success, else the message key of the failure. Storage failures are ignored:
 * the window is open either way.
 */
export async function openSession(
  client: Caller,
  storage: Store,
  id: string,
  intent: Intent,
  t: (key: string, vars?: Record<string, string>) => string,
  now: () => number = Date.now,
): Promise<string | null> {
  let token: unknown;
  try {
    token = await client.call<unknown>(SESSIONWIN + ".Open", t("connect.windowTitle", { name: FormatID(id) }));
  } catch {
    return "connect.error.window";
  }
  if (typeof token !== "string" || token === "") return "connect.error.window";
  await storage.setItem(CONNECT_PREFIX + token, JSON.stringify(connectRequest(id, intent))).catch(() => {});
  const contacts = markConnected(readContacts(storage.getItem(CONTACTS_KEY)), id, now());
  await storage.setItem(CONTACTS_KEY, JSON.stringify(contacts)).catch(() => {});
  return null;
}
