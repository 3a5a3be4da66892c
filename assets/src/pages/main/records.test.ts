import { describe, expect, it } from "vitest";

import { ValidID } from "./id";
import {
  LIST_LIMIT,
  addContact,
  connectRequest,
  filterContacts,
  markConnected,
  quickContacts,
  readContacts,
  readDefaults,
  readHistory,
  readProfileName,
  reconnectIntent,
  sortContacts,
} from "./records";
import type { Contact } from "./records";

function ids(n: number, from = 100000000): string[] {
  const out: string[] = [];
  for (let v = from; out.length < n; v++) if (ValidID(String(v))) out.push(String(v));
  return out;
}

const contact = (id: string, extra: Partial<Contact> = {}): Contact => ({
  id,
  name: "n" + id,
  note: "",
  favorite: false,
  addedAtMs: 1,
  ...extra,
});

describe("connect request", () => {
  it("asks for control or view, and files only for the files intent", () => {
    expect(connectRequest("1", "control")).toEqual({ id: "1", mode: "control", files: false });
    expect(connectRequest("1", "view")).toEqual({ id: "1", mode: "view", files: false });
    expect(connectRequest("1", "files")).toEqual({ id: "1", mode: "view", files: true });
  });
});

describe("contacts", () => {
  it("drop the stored list's last entry when a 201st is added", () => {
    const all = ids(LIST_LIMIT + 1);
    let list: Contact[] = [];
    for (let i = 0; i < LIST_LIMIT; i++) {
      const r = addContact(list, { id: all[i]!, name: "c" + i, note: "" }, i);
      if (typeof r === "string") throw new Error(r);
      list = r;
    }
    // The first added, never connected since, is the stored list's last.
    expect(list.at(-1)!.id).toBe(all[0]);
    const r = addContact(list, { id: all[LIST_LIMIT]!, name: "new", note: "" }, 999);
    if (typeof r === "string") throw new Error(r);
    expect(r).toHaveLength(LIST_LIMIT);
    expect(r[0]!.id).toBe(all[LIST_LIMIT]);
    expect(r.some((c) => c.id === all[0])).toBe(false);
    // Connecting to a contact moves it to the front, so the cut spares it.
    const touched = markConnected(list, all[0]!, 1000);
    expect(touched[0]).toMatchObject({ id: all[0], lastConnectedMs: 1000, name: "c0" });
    expect(touched.at(-1)!.id).toBe(all[1]);
  });

  it("keep the first of a duplicate ID and skip invalid entries when read", () => {
    const [a, b] = ids(2);
    const raw = JSON.stringify([
      contact(a!, { name: "first" }),
      contact(a!, { name: "second" }),
      { ...contact(b!), name: "x".repeat(81) },
      { ...contact("123456780") },
      { ...contact(b!), favorite: "yes" },
      contact(b!, { name: "  spaced  ", lastConnectedMs: 5 }),
      "junk",
    ]);
    const list = readContacts(raw);
    expect(list.map((c) => c.name)).toEqual(["first", "spaced"]);
    expect(readContacts("{not json")).toEqual([]);
    expect(readContacts(null)).toEqual([]);
  });

  it("check the dialog's input and replace an existing contact's name and note", () => {
    const [a] = ids(1);
    expect(addContact([], { id: a!, name: " ", note: "" }, 1)).toBe("name");
    expect(addContact([], { id: "123456780", name: "x", note: "" }, 1)).toBe("id");
    expect(addContact([], { id: a!, name: "x", note: "n".repeat(121) }, 1)).toBe("note");
    const first = addContact([], { id: a!, name: "x", note: "" }, 1) as Contact[];
    const again = addContact(markConnected(first, a!, 7), { id: a!, name: " y ", note: "z" }, 9) as Contact[];
    expect(again).toEqual([{ id: a, name: "y", note: "z", favorite: false, addedAtMs: 1, lastConnectedMs: 7 }]);
  });

  it("sort by last connection, then by addition, favourites first in quick access", () => {
    const [a, b, c, d, e] = ids(5);
    const list = [
      contact(a!, { addedAtMs: 10 }),
      contact(b!, { addedAtMs: 20 }),
      contact(c!, { addedAtMs: 5, lastConnectedMs: 100 }),
      contact(d!, { addedAtMs: 1, lastConnectedMs: 200, favorite: false }),
      contact(e!, { addedAtMs: 30, favorite: true }),
    ];
    expect(sortContacts(list).map((x) => x.id)).toEqual([d, c, e, b, a]);
    expect(quickContacts(list).map((x) => x.id)).toEqual([e, d, c, b]);
  });

  it("filter by search in name, note or ID digits, and by recent or favourite", () => {
    const [a] = ids(1);
    const [b] = ids(1, 700000000);
    const day = 24 * 3600 * 1000;
    const list = [
      contact(a!, { name: "Alice", note: "office", lastConnectedMs: 10 * day }),
      contact(b!, { name: "Bob", favorite: true, lastConnectedMs: 1 * day }),
    ];
    const now = 10 * day + 1;
    expect(filterContacts(list, "OFF", "all", now).map((x) => x.id)).toEqual([a]);
    expect(filterContacts(list, "70-0", "all", now).map((x) => x.id)).toEqual([b]);
    expect(filterContacts(list, "", "recent", now).map((x) => x.id)).toEqual([a]);
    expect(filterContacts(list, "", "favorites", now).map((x) => x.id)).toEqual([b]);
  });
});

describe("history", () => {
  it("hides entries with a negative duration, an unknown mode or another bad field", () => {
    const [a] = ids(1);
    const good = { partnerId: a, partnerName: "P", mode: "control", startedAtMs: 5, durationSec: 0 };
    const raw = JSON.stringify([
      good,
      { ...good, durationSec: -1 },
      { ...good, mode: "audio" },
      { ...good, durationSec: 1.5 },
      { ...good, partnerId: "12" },
      { ...good, direction: "sideways" },
      { ...good, mode: "files", direction: "incoming", durationSec: 61 },
    ]);
    const list = readHistory(raw);
    expect(list).toHaveLength(2);
    expect(list[0]!.direction).toBe("outgoing");
    expect(list[1]).toMatchObject({ mode: "files", direction: "incoming", durationSec: 61 });
    expect(reconnectIntent(list[0]!)).toBe("control");
    expect(reconnectIntent(list[1]!)).toBe("files");
  });
});

describe("profile and session defaults", () => {
  it("trim the name and fall back to the defaults", () => {
    expect(readProfileName(JSON.stringify({ name: "  " + "x".repeat(50) }))).toHaveLength(40);
    expect(readProfileName("[]")).toBe("");
    expect(readDefaults(JSON.stringify({ quality: "speed", scale: "actual" }))).toEqual({ quality: "speed", scale: "actual" });
    expect(readDefaults(JSON.stringify({ quality: "ultra", scale: 2 }))).toEqual({ quality: "balanced", scale: "fit" });
    expect(readDefaults(null)).toEqual({ quality: "balanced", scale: "fit" });
  });
});
