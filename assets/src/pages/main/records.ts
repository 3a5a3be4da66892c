// The main page's browser-storage records: the connect request it leaves for a session window,
// the local contacts, the local history, the profile and the session defaults. Reading skips
// what does not fit (a record that cannot be read counts as empty); writing returns the text to
// store. Pure functions of their inputs (times are passed in).
import { ValidID } from "./id";

import { CONNECT_PREFIX, CONTACTS_KEY, DEFAULTS_KEY, HISTORY_KEY, LIST_LIMIT, NAME_LIMIT, NOTE_LIMIT } from "../storage";

export { CONNECT_PREFIX, CONTACTS_KEY, DEFAULTS_KEY, HISTORY_KEY, LIST_LIMIT };
export const PROFILE_KEY = "kestrova.profile";
export const TEAM_BOOK_PREFIX = "kestrova.teamBookSeen.";

export const CONTACT_NAME_LIMIT = NAME_LIMIT;
export const CONTACT_NOTE_LIMIT = NOTE_LIMIT;
export const PARTNER_NAME_LIMIT = NAME_LIMIT;
export const PROFILE_NAME_LIMIT = 40;
export const QUICK_CONTACTS = 4;
export const DROPDOWN_CONTACTS = 6;
const RECENT_MS = 7 * 24 * 3600 * 1000;

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
const isStr = (v: unknown): v is string => typeof v === "string";
const isWholeMs = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

function parse(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

function list(raw: string | null): unknown[] {
  const v = parse(raw);
  return Array.isArray(v) ? v : [];
}

// ---- connect request ----

export type Intent = "control" | "view" | "files";

export interface ConnectRequest {
  id: string;
  mode: "control" | "view";
  files: boolean;
}

/** The request a session window reads under its token. */
export function connectRequest(id: string, intent: Intent): ConnectRequest {
  return { id, mode: intent === "control" ? "control" : "view", files: intent === "files" };
}

// ---- contacts ----

export interface Contact {
  id: string;
  name: string;
  note: string;
  favorite: boolean;
  lastConnectedMs?: number;
  addedAtMs: number;
}

function readContact(v: unknown): Contact | null {
  if (!isObject(v) || !ValidID(v.id) || !isStr(v.name) || !isStr(v.note)) return null;
  if (typeof v.favorite !== "boolean" || !isWholeMs(v.addedAtMs)) return null;
  if (v.lastConnectedMs !== undefined && v.lastConnectedMs !== null && !isWholeMs(v.lastConnectedMs)) return null;
  const name = v.name.trim();
  const note = v.note.trim();
  if (name.length > CONTACT_NAME_LIMIT || note.length > CONTACT_NOTE_LIMIT) return null;
  const c: Contact = { id: v.id, name, note, favorite: v.favorite, addedAtMs: v.addedAtMs };
  if (isWholeMs(v.lastConnectedMs)) c.lastConnectedMs = v.lastConnectedMs;
  return c;
}

/** The stored contacts in stored order: invalid entries skipped, a repeated ID keeps the first. */
export function readContacts(raw: string | null): Contact[] {
  const seen = new Set<string>();
  const out: Contact[] = [];
  for (const v of list(raw)) {
    const c = readContact(v);
    if (!c || seen.has(c.id)) continue;
    seen.add(c.id);
    out.push(c);
    if (out.length === LIST_LIMIT) break;
  }
  return out;
}

export type ContactError = "name" | "id" | "note";

/**
 * Adds a contact from the dialog, or replaces the name and note of the one with that ID; a new
 * contact goes first. The list is cut to 200 from its end.
 */
export function addContact(
  contacts: readonly Contact[],
  input: { id: string; name: string; note: string },
  now: number,
): Contact[] | ContactError {
  const name = input.name.trim();
  const note = input.note.trim();
  if (name === "" || name.length > CONTACT_NAME_LIMIT) return "name";
  if (!ValidID(input.id)) return "id";
  if (note.length > CONTACT_NOTE_LIMIT) return "note";
  if (contacts.some((c) => c.id === input.id)) {
    return contacts.map((c) => (c.id === input.id ? { ...c, name, note } : c));
  }
  const fresh: Contact = { id: input.id, name, note, favorite: false, addedAtMs: now };
  return [fresh, ...contacts].slice(0, LIST_LIMIT);
}

/** The list after a session window opened for id: that contact first, connected now. */
export function markConnected(contacts: readonly Contact[], id: string, now: number): Contact[] {
  const old = contacts.find((c) => c.id === id);
  const entry: Contact = old
    ? { ...old, lastConnectedMs: now }
    : { id, name: "", note: "", favorite: false, lastConnectedMs: now, addedAtMs: now };
  return [entry, ...contacts.filter((c) => c.id !== id)].slice(0, LIST_LIMIT);
}

export function setFavorite(contacts: readonly Contact[], id: string, on: boolean): Contact[] {
  return contacts.map((c) => (c.id === id ? { ...c, favorite: on } : c));
}

export function removeContact(contacts: readonly Contact[], id: string): Contact[] {
  return contacts.filter((c) => c.id !== id);
}

/** The shown order: last connected newest first (never connected last), then added newest first. */
export function sortContacts(contacts: readonly Contact[]): Contact[] {
  return [...contacts].sort((a, b) => {
    const la = a.lastConnectedMs ?? -Infinity;
    const lb = b.lastConnectedMs ?? -Infinity;
    if (la !== lb) return lb > la ? 1 : -1;
    return b.addedAtMs - a.addedAtMs;
  });
}

/** Quick access on the connect page: four, favourites first, each group in the shown order. */
export function quickContacts(contacts: readonly Contact[]): Contact[] {
  const sorted = sortContacts(contacts);
  return [...sorted.filter((c) => c.favorite), ...sorted.filter((c) => !c.favorite)].slice(0, QUICK_CONTACTS);
}

export type ContactFilter = "all" | "recent" | "favorites";

/** The devices page: the filter, then the search in name and note, or in the ID by its digits. */
export function filterContacts(
  contacts: readonly Contact[],
  query: string,
  filter: ContactFilter,
  now: number,
): Contact[] {
  const q = query.trim().toLowerCase();
  const digits = q.replace(/[^0-9]/g, "");
  return sortContacts(contacts).filter((c) => {
    if (filter === "favorites" && !c.favorite) return false;
    if (filter === "recent" && (c.lastConnectedMs === undefined || now - c.lastConnectedMs > RECENT_MS)) return false;
    if (q === "") return true;
    if (c.name.toLowerCase().includes(q) || c.note.toLowerCase().includes(q)) return true;
    return digits !== "" && c.id.includes(digits);
  });
}

// ---- history ----

export type HistoryMode = "control" | "view" | "files";

export interface HistoryEntry {
  partnerId: string;
  partnerName: string;
  mode: HistoryMode;
  startedAtMs: number;
  durationSec: number;
  direction: "incoming" | "outgoing";
}

function readHistoryEntry(v: unknown): HistoryEntry | null {
  if (!isObject(v) || !ValidID(v.partnerId)) return null;
  const name = v.partnerName ?? "";
  if (!isStr(name) || name.length > PARTNER_NAME_LIMIT) return null;
  if (v.mode !== "control" && v.mode !== "view" && v.mode !== "files") return null;
  if (!isWholeMs(v.startedAtMs) || !isWholeMs(v.durationSec) || v.durationSec < 0) return null;
  const direction = v.direction ?? "outgoing";
  if (direction !== "incoming" && direction !== "outgoing") return null;
  return {
    partnerId: v.partnerId,
    partnerName: name,
    mode: v.mode,
    startedAtMs: v.startedAtMs,
    durationSec: v.durationSec,
    direction,
  };
}

/** The entries shown, newest first as stored, at most 200; invalid entries skipped. */
export function readHistory(raw: string | null): HistoryEntry[] {
  const out: HistoryEntry[] = [];
  for (const v of list(raw)) {
    const e = readHistoryEntry(v);
    if (e) out.push(e);
    if (out.length === LIST_LIMIT) break;
  }
  return out;
}

/** The intent a history entry reconnects with. */
export function reconnectIntent(e: HistoryEntry): Intent {
  return e.mode === "files" ? "files" : "control";
}

// ---- profile and session defaults ----

export function readProfileName(raw: string | null): string {
  const v = parse(raw);
  if (!isObject(v) || !isStr(v.name)) return "";
  return v.name.trim().slice(0, PROFILE_NAME_LIMIT);
}

export function profileRecord(name: string): string {
  return JSON.stringify({ name: name.trim().slice(0, PROFILE_NAME_LIMIT) });
}

export interface SessionDefaults {
  quality: "speed" | "balanced" | "quality";
  scale: "fit" | "actual";
}

export function readDefaults(raw: string | null): SessionDefaults {
  const v = parse(raw);
  const o = isObject(v) ? v : {};
  const quality = o.quality === "speed" || o.quality === "quality" ? o.quality : "balanced";
  const scale = o.scale === "actual" ? "actual" : "fit";
  return { quality, scale };
}
