// The browser-storage records the main page and the session windows share (one page storage
// for every window of the program): the connect request the main page leaves for a session
// window, and the contacts, history and session defaults both pages read and write. Both sides
// take the keys and limits from here so that they cannot drift apart.

export const CONNECT_PREFIX = "kestrova.connect.";
export const CONTACTS_KEY = "kestrova.contacts";
export const HISTORY_KEY = "kestrova.history";
export const DEFAULTS_KEY = "kestrova.session-defaults";

/** Entries kept in the contacts and in the history. */
export const LIST_LIMIT = 200;
/** A contact's name and a history entry's partner name. */
export const NAME_LIMIT = 80;
/** A contact's note. */
export const NOTE_LIMIT = 120;
