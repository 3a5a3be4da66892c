// The control panel's texts: the tables of the namespace "host.panel" in the ten languages of
// the program's pages. A key missing from a table shows the English text, then the key itself.
import type { Language } from "../main/logic";
import { OTHER_TABLES } from "./translations";

export type Table = Record<string, string>;

const en: Table = {
  "host.panel.title": "Control panel",
  "host.panel.headTitle": "Your computer is being viewed",
  "host.panel.connected": "Connected",
  "host.panel.unverified": "(name not verified)",
  "host.panel.connecting": "connecting",
  "host.panel.duration": "Duration",
  "host.panel.noSessions": "No one is connected.",
  "host.panel.rights": "What the partner may do",
  "host.panel.right.screen.view": "See your screen",
  "host.panel.right.input.control": "Control mouse and keyboard",
  "host.panel.right.clipboard.read": "Read your clipboard",
  "host.panel.right.clipboard.write": "Write to your clipboard",
  "host.panel.right.audio.listen": "Hear this computer’s sound",
  "host.panel.right.audio.speak": "Speak through your speakers",
  "host.panel.right.session.record": "Record the session",
  "host.panel.right.fs.browse": "Browse your files",
  "host.panel.right.file.download": "Copy files from this computer",
  "host.panel.right.file.upload": "Send files to this computer",
  "host.panel.right.other": "Other permission ({cap})",
  "host.panel.mic.active": "The partner’s microphone is on",
  "host.panel.audio.active": "Your computer’s sound is being sent",
  "host.panel.transport.direct": "Direct connection",
  "host.panel.transport.relay": "Through a relay server",
  "host.panel.encoder.hardware": "Hardware encoding",
  "host.panel.encoder.software": "Software encoding",
  "host.panel.relayOnly": "Relay only: your IP address is hidden from the partner",
  "host.panel.record.allowed": "Recording is allowed for the partner",
  "host.panel.on": "On",
  "host.panel.off": "Off",
  "host.panel.screenOnly": "Viewing the screen can only be ended by disconnecting.",
  "host.panel.pause": "Pause control",
  "host.panel.resume": "Resume control",
  "host.panel.paused": "Control is paused.",
  "host.panel.suspended": "Control is paused while a request window is open.",
  "host.panel.secureApproval": "Waiting for your answer in the system’s password prompt",
  "host.panel.secureDesktop": "System password prompt or lock screen",
  "host.panel.secureAnswer.approve": "You allowed control in the system’s password prompt.",
  "host.panel.secureAnswer.deny": "You declined control in the system’s password prompt.",
  "host.panel.secureAnswer.timeout": "No answer in time: control in the system’s password prompt was not allowed.",
  "host.panel.disconnect": "Disconnect",
  "host.panel.disconnectAll": "End all sessions",
  "host.panel.collapse": "Collapse",
  "host.panel.expand": "Expand",
  "host.panel.chat": "Chat",
  "host.panel.chat.heading": "Chat",
  "host.panel.chat.empty": "No messages yet.",
  "host.panel.chat.label": "Message",
  "host.panel.chat.placeholder": "Type a message",
  "host.panel.chat.send": "Send",
  "host.panel.chat.you": "You",
  "host.panel.chat.partner": "{name} (not verified)",
  "host.panel.chat.newFrom": "New message from {name}",
  "host.panel.chat.unreadLabel": "Chat: {n} new messages",
  "host.panel.hotkey": "Emergency stop: Ctrl+Alt+Shift+F12",
  "host.panel.notice.rate": "The partner asks for access too often.",
  "host.panel.notice.rate.end": "End session",
  "host.panel.notice.rate.block": "Block requests of this type",
  "host.panel.notice.blocked": "Requests for “{cap}” are denied automatically.",
  "host.panel.notice.unblock": "Allow requests again",
  "host.panel.files.heading": "Files",
  "host.panel.files.receiving": "Receiving:",
  "host.panel.files.sending": "Sending:",
  "host.panel.files.progress": "Transfer progress",
  "host.panel.files.of": "{done} of {total}",
  "host.panel.files.stop": "Stop",
  "host.panel.files.stopNamed": "Stop the transfer of {name}",
  "host.panel.files.received": "File received: {name}",
  "host.panel.files.sent": "File sent: {name}",
  "host.panel.files.failed": "Transfer failed: {name}",
  "host.panel.files.cancelled": "Transfer stopped: {name}",
  "host.panel.files.show": "Show in folder",
  "host.panel.files.dismiss": "Close",
  "host.panel.files.warn.executable": "A program file. It can harm this computer and is never opened automatically.",
  "host.panel.files.warn.mismatch": "The content does not match the file type. Do not open it.",
  "host.panel.files.warn.archive": "An archive. It may contain programs: check it before opening.",
  "host.panel.files.warn.macro": "A document with macros. Do not enable macros unless you trust the sender.",
  "host.panel.files.warn.noMark":
    "This drive cannot mark the file as downloaded, so the system will not warn before opening it.",
  "host.panel.error": "The action failed.",
  "host.panel.peerLine": "{name} ({id}) is connected",
  "host.panel.connectedAt": "Connected at {time}",
  "host.panel.status.live": "Live",
  "host.panel.pill": "{name} is connected · {time}",
  "host.panel.annotations.label": "Show the partner’s pointer and drawing",
  "host.panel.annotations.hint":
    "Off by default. When on, the partner’s pointer and drawing are shown over your screen and disappear after 3 s. Turning them on applies from the next connection; turning them off clears them at once.",
  "host.panel.annotations.drawing": "The partner is drawing on screen",
  "host.panel.annotations.snapshot": "The partner saved a snapshot of the screen at {time}",
};

export const TABLES: Record<Language, Table> = { en, ...OTHER_TABLES };

let current: Table = en;
let currentLanguage: Language = "en";

/** Switches every later lookup to lang's table. */
export function setLanguage(lang: Language): void {
  current = TABLES[lang] ?? en;
  currentLanguage = TABLES[lang] ? lang : "en";
}

/** The language of the texts, for the dates, times and sizes written beside them. */
export function language(): Language {
  return currentLanguage;
}

/** The text of key with every {name} replaced by vars[name]; English, then the key, when unknown. */
export function t(key: string, vars: Record<string, string | number> = {}): string {
  const text = current[key] ?? en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

export const keys = Object.keys(en);
