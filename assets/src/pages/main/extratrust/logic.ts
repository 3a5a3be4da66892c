// The rules of the extra-trust card, the confirmation dialog and the notice card, apart from the
// drawing: how rights map to groups, when the allow button works, how a failure becomes a text
// key and how a notice is summarised. Pure functions of their inputs (times are passed in).

/** The bound name of the host's page service. */
export const SERVICE = "/internal/desktop/host.Service";
/** The event after which the card reloads. */
export const EVENT = "host:extratrust";

export interface BindingView {
  peer_id: string;
  name: string;
  enabled: boolean;
  expires_ms: number;
  rights: string[];
}

export interface Candidate {
  sid: string;
  peer_id: string;
  name: string;
}

export interface Notice {
  sid: string;
  peer_id: string;
  name: string;
  start_ms: number;
  end_ms: number;
  rights: string[];
  files: number;
}

export interface TrustView {
  binding?: BindingView;
  connected: boolean;
  candidates: Candidate[];
  pending: Notice[];
  pending_dropped: number;
  unreadable: boolean;
}

export interface BeginResult {
  token: string;
  sid: string;
  peer_id: string;
  name: string;
  delay_ms: number;
  sas: string;
}

export type Group = "screen" | "input" | "files" | "clipboard" | "audio";

/** The groups in the order the dialog shows them, with the capabilities each stands for. */
export const GROUPS: ReadonlyArray<{ group: Group; caps: readonly string[] }> = [
  { group: "screen", caps: ["screen.view"] },
  { group: "input", caps: ["input.control"] },
  { group: "files", caps: ["fs.browse", "file.download", "file.upload"] },
  { group: "clipboard", caps: ["clipboard.read", "clipboard.write"] },
  { group: "audio", caps: ["audio.listen"] },
];

/** What the dialog starts with: screen and input. */
export function initialGroups(): Set<Group> {
  return new Set<Group>(["screen", "input"]);
}

/** Switches a group; screen always stays on. */
export function toggleGroup(chosen: ReadonlySet<Group>, g: Group): Set<Group> {
  const out = new Set(chosen);
  if (g === "screen") return out;
  if (out.has(g)) out.delete(g);
  else out.add(g);
  out.add("screen");
  return out;
}

/** The capabilities of the chosen groups, in group order. */
export function capsOf(chosen: ReadonlySet<Group>): string[] {
  const out: string[] = [];
  for (const { group, caps } of GROUPS) {
    if (group === "screen" || chosen.has(group)) out.push(...caps);
  }
  return out;
}

/** The groups a list of rights touches, in group order. */
export function groupsOf(rights: readonly string[]): Group[] {
  return GROUPS.filter(({ caps }) => caps.some((c) => rights.includes(c))).map(({ group }) => group);
}

/** The countdown's first value: the whole seconds of the delay, rounded up. */
export function countdownStart(delayMs: number): number {
  return Math.max(0, Math.ceil(delayMs / 1000));
}

/** Whether the allow button works. */
export function canAllow(secondsLeft: number, codeConfirmed: boolean, committing: boolean): boolean {
  return secondsLeft <= 0 && codeConfirmed && !committing;
}

const CODES = [
  "not_ready",
  "input_active",
  "no_session",
  "delay",
  "auth",
  "token",
  "rights",
  "no_binding",
  "session",
  "sas",
  "caller",
];

/** The text key for a failed call: a known code's own key, "failed" for everything else. */
export function errorKey(err: unknown): string {
  const text = err instanceof Error ? err.message : typeof err === "string" ? err : "";
  const prefix = "extra_trust.";
  if (text.startsWith(prefix)) {
    const last = text.slice(prefix.length);
    if (CODES.includes(last)) return "settings.extra.error." + last;
  }
  return "settings.extra.error.failed";
}

export type BindingState = "none" | "expired" | "disabled" | "active";

/** How the card shows the binding at time now. */
export function bindingState(b: BindingView | undefined, now: number): BindingState {
  if (!b) return "none";
  if (now >= b.expires_ms) return "expired";
  return b.enabled ? "active" : "disabled";
}

/** The candidate the dialog opens for when the switch is turned on: the bound peer's, else the first. */
export function switchOnCandidate(v: TrustView): Candidate | undefined {
  const peer = v.binding?.peer_id;
  return v.candidates.find((c) => c.peer_id === peer) ?? v.candidates[0];
}

export type Day = { kind: "today" } | { kind: "yesterday" } | { kind: "date"; date: Date };

/** The day a notice's session started, as the user reads it relative to now (local time). */
export function dayOf(startMs: number, now: number): Day {
  const start = new Date(startMs);
  const today = new Date(now);
  const same = (a: Date, b: Date) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (same(start, today)) return { kind: "today" };
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (same(start, yesterday)) return { kind: "yesterday" };
  return { kind: "date", date: start };
}

/** The length of a session in whole minutes, rounded, at least 1. */
export function minutesOf(n: Notice): number {
  return Math.max(1, Math.round((n.end_ms - n.start_ms) / 60000));
}

/** The kinds of "host:extratrust" that also show a short notice. */
export function showsNotice(kind: unknown): boolean {
  return kind === "revoked" || kind === "refused_key_changed" || kind === "refused_expired";
}
