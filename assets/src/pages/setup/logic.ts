// The rules of the setup window's views and of the main page's install card: what the install
// service's answers may look like, which view and which notice follow from them, and when the
// card is offered. Nothing here touches the page; Setup.tsx renders what these functions decide.

/** The install service's name below the module path. */
export const SERVICE = "/internal/desktop/install.Service";

/** The page-storage key that remembers the version whose install offer the user put off. */
export const DISMISSED_KEY = "kestrova.install.dismissed";

export type Mode = "app" | "install" | "uninstall";
export type RunningFrom = "machine" | "user" | "portable";

/** GetState's answer, once it passed the checks. */
export interface SetupState {
  mode: Mode;
  running_from: RunningFrom;
  installed_machine: boolean;
  installed_user: boolean;
  offer: boolean;
  version: string;
}

export type Scope = "machine" | "user";

/** The argument of Install. */
export interface InstallRequest {
  scope: Scope;
  desktop_shortcut: boolean;
  autostart: boolean;
}

export const CODES = ["ok", "cancelled", "busy", "failed", "not_installed", "refused"] as const;
export type Code = (typeof CODES)[number];

const MODES: readonly string[] = ["app", "install", "uninstall"];
const RUNNING: readonly string[] = ["machine", "user", "portable"];

/** The state when every member has its type and a known value; anything else is unknown (null). */
export function parseState(v: unknown): SetupState | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const s = v as Record<string, unknown>;
  if (typeof s.mode !== "string" || !MODES.includes(s.mode)) return null;
  if (typeof s.running_from !== "string" || !RUNNING.includes(s.running_from)) return null;
  for (const flag of ["installed_machine", "installed_user", "offer"]) {
    if (typeof s[flag] !== "boolean") return null;
  }
  if (typeof s.version !== "string") return null;
  return {
    mode: s.mode as Mode,
    running_from: s.running_from as RunningFrom,
    installed_machine: s.installed_machine as boolean,
    installed_user: s.installed_user as boolean,
    offer: s.offer as boolean,
    version: s.version,
  };
}

/** The code of an Install or Uninstall answer; an answer without a known code counts as failed. */
export function parseCode(v: unknown): Code {
  if (typeof v !== "object" || v === null) return "failed";
  const code = (v as { code?: unknown }).code;
  return typeof code === "string" && (CODES as readonly string[]).includes(code) ? (code as Code) : "failed";
}

/** GetSystemLanguage's answer; anything but text counts as none. */
export function parseLanguage(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** What the views need of the page's client. */
export interface Caller {
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>;
}

/** The install service's five methods with their answers checked; none of them rejects except close. */
export interface SetupAPI {
  getState(): Promise<SetupState | null>;
  getSystemLanguage(): Promise<string>;
  install(req: InstallRequest): Promise<Code>;
  uninstall(keepData: boolean): Promise<Code>;
  close(): Promise<void>;
}

export function setupAPI(client: Caller): SetupAPI {
  const call = (method: string, ...args: unknown[]) => client.call<unknown>(SERVICE + "." + method, ...args);
  return {
    getState: () => call("GetState").then(parseState, () => null),
    getSystemLanguage: () => call("GetSystemLanguage").then(parseLanguage, () => ""),
    install: (req) => call("Install", req).then(parseCode, () => "failed" as const),
    uninstall: (keepData) => call("Uninstall", keepData).then(parseCode, () => "failed" as const),
    close: async () => {
      await call("Close");
    },
  };
}

export type SetupView = "install" | "uninstall";

/** The setup window's view: uninstall only when the service says so, else (also unknown) install. */
export function viewFor(state: SetupState | null): SetupView {
  return state?.mode === "uninstall" ? "uninstall" : "install";
}

/** What the setup window learns before it shows anything. */
export interface SetupStart {
  state: SetupState | null;
  language: string;
  view: SetupView;
}

/** Asks for the state and the language together; a failure of either counts as unknown or none. */
export async function startSetup(api: SetupAPI): Promise<SetupStart> {
  const [state, language] = await Promise.all([api.getState(), api.getSystemLanguage()]);
  return { state, language, view: viewFor(state) };
}

/** The two switches of the install view, with their first positions. */
export interface InstallChoices {
  desktopShortcut: boolean;
  autostart: boolean;
}
export const INITIAL_CHOICES: InstallChoices = { desktopShortcut: true, autostart: false };

export function installRequest(scope: Scope, c: InstallChoices): InstallRequest {
  return { scope, desktop_shortcut: c.desktopShortcut, autostart: c.autostart };
}

/**
 * Where the install view stands: "idle" before the first try, "working" while a call runs,
 * "done" after success, "error" with the notice to show. offerUserOnly stays set once the
 * administrator prompt was refused, so the user-only way remains after a later failure too.
 */
export interface InstallPhase {
  kind: "idle" | "working" | "done" | "error";
  message: string | null;
  offerUserOnly: boolean;
}
export const INSTALL_IDLE: InstallPhase = { kind: "idle", message: null, offerUserOnly: false };

export function installWorking(p: InstallPhase): InstallPhase {
  return { kind: "working", message: "desktop.install.working", offerUserOnly: p.offerUserOnly };
}

/** The view after an Install answer. */
export function installAnswered(p: InstallPhase, code: Code): InstallPhase {
  switch (code) {
    case "ok":
      return { kind: "done", message: "desktop.install.done", offerUserOnly: false };
    case "cancelled":
      return { kind: "error", message: "desktop.install.cancelled", offerUserOnly: true };
    case "busy":
      return { kind: "error", message: "desktop.install.busy", offerUserOnly: p.offerUserOnly };
    default:
      return { kind: "error", message: "desktop.install.failed", offerUserOnly: p.offerUserOnly };
  }
}

/** Buttons and switches take input only when no call runs and nothing is done. */
export function installControlsEnabled(p: InstallPhase): boolean {
  return p.kind === "idle" || p.kind === "error";
}

/** Where the uninstall view stands, as for the install view. */
export interface UninstallPhase {
  kind: "idle" | "working" | "done" | "error";
  message: string | null;
}
export const UNINSTALL_IDLE: UninstallPhase = { kind: "idle", message: null };
export const UNINSTALL_WORKING: UninstallPhase = { kind: "working", message: "desktop.uninstall.working" };

export function uninstallAnswered(code: Code): UninstallPhase {
  switch (code) {
    case "ok":
      return { kind: "done", message: "desktop.uninstall.done" };
    case "cancelled":
      return { kind: "error", message: "desktop.uninstall.cancelled" };
    case "not_installed":
      return { kind: "error", message: "desktop.uninstall.notInstalled" };
    default:
      return { kind: "error", message: "desktop.uninstall.failed" };
  }
}

export function uninstallControlsEnabled(p: UninstallPhase): boolean {
  return p.kind === "idle" || p.kind === "error";
}

/** The part of the page storage the card uses (PageStorage fits). */
export interface DismissStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): Promise<void> | void;
}

/** The card is offered when the service offers and the user did not put off this version. */
export function cardVisible(state: SetupState | null, store: Pick<DismissStore, "getItem">): boolean {
  if (!state || !state.offer) return false;
  return store.getItem(DISMISSED_KEY) !== state.version;
}

/** "Not now": remembers the version, so the offer comes back with the next one. */
export async function dismissCard(state: SetupState, store: DismissStore): Promise<void> {
  await store.setItem(DISMISSED_KEY, state.version);
}
