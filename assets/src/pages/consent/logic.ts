// The consent page's rules, apart from the drawing: what a prompt must look like, which
// answers the page may send and when, and what the user is shown. Everything here is a pure
// function of its inputs (times are passed in), so the rules are tested without a browser.
import { formatSize } from "../format";
import { pickLanguage } from "../main/logic";
import type { Language } from "../main/logic";
import type { Messages } from "./messages";

/** The bound name of the consent windows' page service. */
export const SERVICE = "/internal/desktop/consentwin.Service";

/** How long the page must have been visible and focused before an allowing button works. */
export const ARM_MS = 1500;
/** The arming is counted in steps of this length. */
export const ARM_STEP_MS = 50;
/** The countdown bar's full length, and when it turns urgent. */
export const BAR_SECONDS = 60;
export const URGENT_SECONDS = 10;

export type Decision = "deny" | "deny_block" | "allow_once" | "allow_session";

export interface ScopeView {
  roots: boolean;
  path?: string;
  recursive: boolean;
  name?: string;
  size?: number;
  mtime_ms?: number;
  sha256?: string;
}

export interface PeerView {
  peer_id: string;
  peer_key?: string;
  viewer_name?: string;
  sas?: string;
  status?: string;
  known_count?: number;
  last_seen_ms?: number;
  revocation_unchecked?: boolean;
}

export interface PromptView {
  prompt_id: string;
  kind: string;
  deadline_ms: number;
  decisions: string[];
  offered?: string[];
  initial?: string[];
  wants_files?: boolean;
  cap?: string;
  scope?: ScopeView;
  reason?: string;
  file_class?: string;
  sensitive: boolean;
  secure_input?: boolean;
  peer: PeerView;
}

export const MALFORMED = "consent: malformed prompt";

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Accepts what GetPrompt returned only in the shape the page relies on. */
export function parsePrompt(v: unknown): PromptView {
  if (
    !isObject(v) ||
    typeof v.prompt_id !== "string" ||
    typeof v.kind !== "string" ||
    typeof v.deadline_ms !== "number" ||
    !Array.isArray(v.decisions) ||
    !v.decisions.every((d) => typeof d === "string") ||
    typeof v.sensitive !== "boolean" ||
    !isObject(v.peer) ||
    typeof v.peer.peer_id !== "string"
  ) {
    throw new Error(MALFORMED);
  }
  const strings = (x: unknown): string[] | undefined =>
    Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : undefined;
  return { ...(v as unknown as PromptView), offered: strings(v.offered), initial: strings(v.initial) };
}

/** The prompt ID from the page's query ("" when absent). */
export function promptIdFrom(search: string): string {
  return new URLSearchParams(search).get("prompt") ?? "";
}

/** Whole seconds left until the deadline, rounded up; null when the prompt has none. */
export function secondsLeft(deadlineMs: number, nowMs: number): number | null {
  if (deadlineMs === 0) return null;
  return Math.max(0, Math.ceil((deadlineMs - nowMs) / 1000));
}

/** The countdown bar's fill (0..1) and whether it is urgent. */
export function countdownBar(seconds: number): { fraction: number; urgent: boolean } {
  return { fraction: Math.min(1, Math.max(0, seconds / BAR_SECONDS)), urgent: seconds <= URGENT_SECONDS };
}

/**
 * How far an allowing button is armed (0..ARM_MS) when the page has been visible and focused
 * without a break since focusedSince (null: not now), counted in whole steps.
 */
export function armProgress(focusedSince: number | null, nowMs: number): number {
  if (focusedSince === null) return 0;
  const steps = Math.floor(Math.max(0, nowMs - focusedSince) / ARM_STEP_MS);
  return Math.min(ARM_MS, steps * ARM_STEP_MS);
}

/** The arming time still to run in seconds, rounded up to a tenth (1.5, 0.1). */
export function armSecondsLeft(progress: number): number {
  const left = Math.max(0, ARM_MS - progress);
  return Math.ceil(left / 100) / 10;
}

export function armed(focusedSince: number | null, nowMs: number): boolean {
  return armProgress(focusedSince, nowMs) >= ARM_MS;
}

/** How an armed allowing button was activated. */
export interface Activation {
  /** Enter or Space rather than a pointer click. */
  keyboard: boolean;
  /** The pointer press began on this button. */
  pressBeganHere: boolean;
  /** The keyboard focus reached this button through the Tab key. */
  focusedByTab: boolean;
}

/**
 * Whether an allowing button acts: only when armed, and then on a click whose press began on
 * it, or on a key when the focus came to it through Tab. Anything else (Enter on a button the
 * mouse focused, a click synthesised elsewhere) does nothing.
 */
export function allowActs(isArmed: boolean, a: Activation): boolean {
  if (!isArmed) return false;
  return a.keyboard ? a.focusedByTab : a.pressBeganHere;
}

/** What a key press on the page does. focus tells what has the keyboard focus. */
export function keyAction(
  key: string,
  focus: "deny-button" | "other-button" | "other",
): "deny" | "self" | "none" {
  if (key === "Escape") return "deny";
  if (key === "Enter") return focus === "other-button" ? "self" : "deny";
  return "none";
}

/** Sends at most one answer; later ones are dropped. */
export class OneAnswer {
  private sent = false;
  constructor(private readonly send: (decision: Decision, scope: unknown) => void) {}
  get answered(): boolean {
    return this.sent;
  }
  answer(decision: Decision, scope: unknown = null): boolean {
    if (this.sent) return false;
    this.sent = true;
    this.send(decision, scope);
    return true;
  }
}

/** What the page does at once for a prompt: a kind it does not know is denied. */
export function immediateDecision(p: PromptView): Decision | null {
  return p.kind === "session" || p.kind === "permission" ? null : "deny";
}

export const SCREEN_VIEW = "screen.view";
export const INPUT_CONTROL = "input.control";

/** The capabilities a session prompt lists: the offered ones, screen.view first when missing. */
export function capabilityList(p: PromptView): string[] {
  const offered = p.offered ?? [];
  return offered.includes(SCREEN_VIEW) ? [...offered] : [SCREEN_VIEW, ...offered];
}

export function initialSelection(p: PromptView): Set<string> {
  const offered = p.offered ?? [];
  const sel = new Set<string>([SCREEN_VIEW]);
  for (const c of p.initial ?? []) if (offered.includes(c)) sel.add(c);
  return sel;
}

export type Preset = "view" | "help" | "allExceptFiles";
const PRESETS: Record<Preset, string[]> = {
  view: [SCREEN_VIEW],
  help: [SCREEN_VIEW, INPUT_CONTROL],
  allExceptFiles: [SCREEN_VIEW, INPUT_CONTROL, "clipboard.read", "clipboard.write", "audio.listen", "audio.speak"],
};

/** The presets the prompt offers: "view", and with input.control "help" and "allExceptFiles". */
export function presets(p: PromptView): Preset[] {
  return (p.offered ?? []).includes(INPUT_CONTROL) ? ["view", "help", "allExceptFiles"] : ["view"];
}

/** A preset's selection, restricted to what is offered (screen.view always kept). */
export function presetSelection(name: Preset, p: PromptView): Set<string> {
  const offered = p.offered ?? [];
  return new Set(PRESETS[name].filter((c) => c === SCREEN_VIEW || offered.includes(c)));
}

/** The preset a selection matches, or "custom". */
export function presetOf(sel: Set<string>, p: PromptView): Preset | "custom" {
  for (const name of presets(p)) {
    const want = presetSelection(name, p);
    if (want.size === sel.size && [...want].every((c) => sel.has(c))) return name;
  }
  return "custom";
}

/** Toggles one capability; screen.view cannot be unchecked. */
export function toggle(sel: Set<string>, cap: string): Set<string> {
  const next = new Set(sel);
  if (cap === SCREEN_VIEW) return next;
  if (next.has(cap)) next.delete(cap);
  else next.add(cap);
  return next;
}

/** The accepting answer of a session prompt, or null when the prompt allows none. */
export function acceptDecision(p: PromptView): Decision | null {
  if (p.decisions.includes("allow_session")) return "allow_session";
  if (p.decisions.includes("allow_once")) return "allow_once";
  return null;
}

/** The scope choice of an accept: the checked offered capabilities in offered order. */
export function sessionScope(p: PromptView, sel: Set<string>): { caps: string[] } {
  return { caps: (p.offered ?? []).filter((c) => sel.has(c)) };
}

/** The buttons of a permission prompt, in order, as far as the decisions hold them. */
export function permissionDecisions(p: PromptView): Decision[] {
  const out: Decision[] = ["deny"];
  for (const d of ["allow_once", "allow_session"] as const) if (p.decisions.includes(d)) out.push(d);
  return out;
}

export function isAllowing(d: Decision): boolean {
  return d === "allow_once" || d === "allow_session";
}

// Sizes read the same as on the viewer's side, in the prompt's language.
export { formatSize };

/** The texts of a browse prompt it takes from the message tables. */
export type BrowseMessages = Pick<
  Messages,
  | "allowOnce"
  | "allowSession"
  | "browseDrives"
  | "browseBelow"
  | "browseOnly"
  | "browseOnce"
  | "browseSessionDrives"
  | "browseSessionBelow"
  | "browseSessionOnly"
>;

export interface BrowseText {
  /** What the viewer would open, in words. */
  what: string;
  /** The folder, shown as the host spells it; absent for the list of drives. */
  path?: string;
  /** What each allowing answer the prompt offers would cover, in the buttons' order. */
  answers: Array<{ decision: Decision; label: string; covers: string }>;
}

/**
 * What a browse prompt says it would open and what each allowing answer covers, so that the
 * person knows where they are letting the viewer in; null for other prompts. A scope without a
 * folder is the list of drives (as the protocol reads it).
 */
export function browseText(p: PromptView, m: BrowseMessages): BrowseText | null {
  if (p.cap !== "fs.browse") return null;
  const path = p.scope && !p.scope.roots && p.scope.path ? p.scope.path : undefined;
  const below = path !== undefined && p.scope?.recursive === true;
  const what = path === undefined ? m.browseDrives : below ? m.browseBelow : m.browseOnly;
  const session = path === undefined ? m.browseSessionDrives : below ? m.browseSessionBelow : m.browseSessionOnly;
  const answers = permissionDecisions(p)
    .filter(isAllowing)
    .map((decision) =>
      decision === "allow_once"
        ? { decision, label: m.allowOnce, covers: m.browseOnce }
        : { decision, label: m.allowSession, covers: session },
    );
  return path === undefined ? { what, answers } : { what, path, answers };
}

/** The peer ID in groups of three characters. */
export function groupPeerId(id: string): string {
  const digits = id.replace(/\s+/g, "");
  return digits.replace(/(.{3})(?=.)/g, "$1 ");
}

/** The first 16 hexadecimal digits of a SHA-256. */
export function shortHash(sha: string | undefined): string {
  return (sha ?? "").slice(0, 16);
}

/** Whether a file class gets the dangerous-file warning. */
export function riskyFileClass(c: string | undefined): boolean {
  return c === "executable" || c === "macro" || c === "archive";
}

/** The folder part of a path (POSIX or Windows separators). */
export function folderOf(path: string | undefined): string {
  if (!path) return "";
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i <= 0 ? path.slice(0, i + 1) : path.slice(0, i);
}

/**
 * The prompt's language: the one the host's settings name (GetSettings' general.language),
 * else the system's (GetSystemLanguage), else English. Anything malformed counts as none.
 */
export function promptLanguage(settings: unknown, systemLanguage: unknown): Language {
  const general = isObject(settings) && isObject(settings.general) ? settings.general : {};
  return pickLanguage(general.language, systemLanguage);
}

/** p's value, or fallback when p fails or has not settled within ms. */
export function within<T>(p: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise<T>((resolve) => {
    const t = setTimeout(() => resolve(fallback), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      () => {
        clearTimeout(t);
        resolve(fallback);
      },
    );
  });
}
