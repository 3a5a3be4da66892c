// Input capture over the remote picture: what the viewer's user does with mouse, wheel, keyboard,
// text input, touch and shortcuts becomes the binary events of "ke.input", handed to the
// engine's sink. It also takes the system shortcuts the program's key capture delivers
// ("keyhook:key", "keyhook:releaseAll") and runs the local zoom for touch gestures.
//
// The browser comes in through small ports (the sink, animation frames, timers, focus), and
// events arrive as plain objects in the picture area's own pixels, so every rule runs and is
// tested without a browser; input_dom.ts ties it to the page.
import { KEY_DOWN, KEY_REPEAT, cutUtf8, packInput, textEvents } from "../../kep/input";
import type { InputEvent } from "../../kep/input";
import { USAGE, usageByCode } from "../../kep/keys";

export type Fit = "contain" | "actual";
export type Combo = "ctrl-alt-del" | "win" | "alt-tab";

export const TYPE_MAX_BYTES = 16384;
export const TYPE_RETRIES = 100;
export const TYPE_RETRY_MS = 20;
export const TAP_SLOP_PX = 8;
export const PINCH_SHARE = 0.08;
export const ZOOM_MAX = 4;
export const TOUCH_CONTACTS = 9;
export const CLIPBOARD_DENIED = "av.notice.clipboard.denied";

const WHEEL_MAX = 32767;
const WHEEL_MIN = -32768;
const PINCH_A = 8;
const PINCH_B = 9;
const PINCH_HALF = 6000;

export interface Size {
  w: number;
  h: number;
}
export interface Point {
  x: number;
  y: number;
}

/** Where a point of the picture area lies on the remote screen (0..65535), or null beside it. */
export function mapPoint(p: Point, element: Size, video: Size, fit: Fit): Point | null {
  if (video.w <= 0 || video.h <= 0 || element.w <= 0 || element.h <= 0) return null;
  const scale = fit === "contain" ? Math.min(element.w / video.w, element.h / video.h) : 1;
  const left = fit === "contain" ? (element.w - video.w * scale) / 2 : 0;
  const top = fit === "contain" ? (element.h - video.h * scale) / 2 : 0;
  const px = (p.x - left) / scale;
  const py = (p.y - top) / scale;
  if (px < 0 || py < 0 || px > video.w || py > video.h) return null;
  const axis = (v: number, size: number) => (size <= 1 ? 0 : Math.min(65535, Math.max(0, Math.round((v / (size - 1)) * 65535))));
  return { x: axis(px, video.w), y: axis(py, video.h) };
}

/** Wheel units of one wheel event's amount for its delta mode (0 pixels, 1 lines, 2 pages). */
export function wheelUnits(delta: number, mode: number): number {
  return mode === 1 ? (delta * 120) / 3 : mode === 2 ? delta * 120 * 3 : (delta * 120) / 100;
}

/** The local zoom of the picture: scale 1 (none) to 4 and the offset of its top-left corner. */
export interface Zoom {
  scale: number;
  ox: number;
  oy: number;
}
export const NO_ZOOM: Zoom = { scale: 1, ox: 0, oy: 0 };

/** A zoom with its scale clamped to 1..4 (none at or below 1.001) and the picture covering the element. */
export function clampZoom(z: Zoom, element: Size): Zoom {
  const scale = Math.min(ZOOM_MAX, z.scale);
  if (!(scale > 1.001)) return NO_ZOOM;
  const ox = Math.min(0, Math.max(element.w - element.w * scale, z.ox));
  const oy = Math.min(0, Math.max(element.h - element.h * scale, z.oy));
  return { scale, ox, oy };
}

/** The zoom at a new scale that keeps the point c of the element where it is. */
export function zoomAround(z: Zoom, scale: number, c: Point, element: Size): Zoom {
  const px = (c.x - z.ox) / z.scale;
  const py = (c.y - z.oy) / z.scale;
  return clampZoom({ scale, ox: c.x - px * scale, oy: c.y - py * scale }, element);
}

export interface PointerIn {
  id: number;
  /** "mouse", "pen" or "touch". */
  kind: string;
  /** The page's button number (0 left, 1 middle, 2 right, 3, 4). */
  button: number;
  /** Position in the picture area's pixels. */
  x: number;
  y: number;
}
export interface WheelIn {
  x: number;
  y: number;
  dx: number;
  dy: number;
  mode: number;
  ctrl: boolean;
}
export interface KeyIn {
  code: string;
  key: string;
  repeat: boolean;
  ctrl: boolean;
  alt: boolean;
  meta: boolean;
  composing: boolean;
  keyCode: number;
}
export interface TextInputIn {
  inputType: string;
  composing: boolean;
  value: string;
}

export interface CapturePorts {
  /** The engine's sink: false when the message was refused (and is dropped). */
  sink(msg: Uint8Array): boolean;
  /** The picture area and the shown video, in pixels. */
  element(): Size;
  video(): Size;
  monitor(): number;
  fit(): Fit;
  requestFrame(fn: () => void): void;
  sleep(ms: number): Promise<void>;
  focusTarget(): void;
  capturePointer?(id: number): void;
  readClipboard?(): Promise<string>;
  notice?(key: string): void;
  /** The program's key capture (SetEnabled); absent where the program has none. */
  systemKeys?: ((on: boolean) => void) | null;
  /** The browser's keyboard lock while in full screen, used without the program's key capture. */
  keyboardLock?(on: boolean): void;
  onZoom?(z: Zoom): void;
}

interface Contact {
  contact: number;
  last: Point;
  pending: Point | null;
}

interface Finger {
  start: Point;
  at: Point;
}

type Gesture =
  | { t: "none" }
  | { t: "one"; id: number; pressed: boolean }
  | { t: "two"; kind: "undecided" | "pinch" | "scroll"; startDist: number; startCentre: Point; lastCentre: Point; startZoom: Zoom }
  | { t: "ended" };

const BUTTONS: Record<number, number> = { 0: 0, 1: 2, 2: 1, 3: 3, 4: 4 };

function printable(key: string): boolean {
  const cps = [...key];
  if (cps.length !== 1) return false;
  const cp = key.codePointAt(0) as number;
  return cp >= 0x20 && cp !== 0x7f && !(cp >= 0x80 && cp < 0xa0);
}

const dist = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);
const clamp16 = (v: number) => Math.min(65535, Math.max(0, Math.round(v)));

export class InputCapture {
  private enabled = false;
  private textMode = false;
  private touchMode = false;
  private systemKeysWanted = false;
  private systemKeysOn = false;
  private targetFocused = false;
  private fullscreen = false;
  private detached = false;

  private readonly heldButtons = new Set<number>();
  private readonly heldKeys = new Set<number>();
  private readonly textKeys = new Set<string>();
  private pendingMove: Point | null = null;
  private lastMove: Point | null = null;
  private wheelX = 0;
  private wheelY = 0;
  private frameAsked = false;
  private readonly contacts = new Map<number, Contact>();
  private readonly fingers = new Map<number, Finger>();
  private gesture: Gesture = { t: "none" };
  private zoomState: Zoom = NO_ZOOM;

  constructor(private readonly ports: CapturePorts) {}

  get zoom(): Zoom {
    return this.zoomState;
  }
  get isEnabled(): boolean {
    return this.enabled;
  }

  // ---- switches ----

  setEnabled(on: boolean): void {
    if (this.detached || on === this.enabled) return;
    if (!on) this.releaseAll();
    this.enabled = on;
  }

  setTextMode(on: boolean): void {
    this.textMode = on;
  }

  setTouchMode(on: boolean): void {
    if (on === this.touchMode) return;
    this.releaseAll();
    this.touchMode = on;
  }

  /** The switch for system keys: the program's key capture when there is one, else the keyboard lock. */
  setCaptureSystemKeys(on: boolean): void {
    this.systemKeysWanted = on;
    this.followSystemKeys();
  }

  /** The key target gained or lost the focus (losing it releases everything). */
  targetFocus(focused: boolean): void {
    this.targetFocused = focused;
    if (!focused) this.releaseAll();
    this.followSystemKeys();
  }

  /** The document was hidden or shown. */
  visibility(hidden: boolean): void {
    if (hidden) this.releaseAll();
  }

  fullscreenChanged(full: boolean): void {
    const left = this.fullscreen && !full;
    this.fullscreen = full;
    if (left) this.releaseAll();
    this.followSystemKeys();
  }

  // While the program's grab holds, every key arrives through it and none reaches the page's
  // own text fields, so the capture runs only while the picture's key target has the focus.
  private followSystemKeys(): void {
    if (this.ports.systemKeys) {
      const on = !this.detached && this.systemKeysWanted && this.targetFocused;
      if (on === this.systemKeysOn) return;
      this.systemKeysOn = on;
      try {
        this.ports.systemKeys(on);
      } catch {
        // The switch is best effort; keys then come through the page.
      }
      return;
    }
    const on = !this.detached && this.systemKeysWanted && this.fullscreen;
    if (on === this.systemKeysOn) return;
    this.systemKeysOn = on;
    try {
      this.ports.keyboardLock?.(on);
    } catch {
      // Not in full screen after all, or refused: keys then come through the page.
    }
  }

  focus(): void {
    try {
      this.ports.focusTarget();
    } catch {
      // Focus is best effort.
    }
  }

  detach(): void {
    if (this.detached) return;
    this.releaseAll();
    this.detached = true;
    this.enabled = false;
    this.systemKeysWanted = false;
    if (this.ports.systemKeys) {
      this.systemKeysOn = false;
      try {
        this.ports.systemKeys(false);
      } catch {
        // Leaving anyway.
      }
    } else {
      this.followSystemKeys();
    }
  }

  // ---- sending ----

  /** Sends the events of one user action; false when something was refused or capture is off. */
  private send(events: InputEvent[]): boolean {
    if (!this.enabled || events.length === 0) return false;
    let all = true;
    for (const m of packInput(events)) {
      let ok = false;
      try {
        ok = this.ports.sink(m);
      } catch {
        ok = false;
      }
      all &&= ok;
    }
    return all;
  }

  /** Sends ReleaseAll (after cancelling touch contacts) and forgets all held state. */
  releaseAll(): void {
    const events: InputEvent[] = [];
    for (const c of this.contacts.values()) events.push({ type: "Touch", action: 3, pointer: c.contact, x: c.last.x, y: c.last.y });
    events.push({ type: "ReleaseAll" });
    this.send(events);
    this.heldButtons.clear();
    this.heldKeys.clear();
    this.textKeys.clear();
    this.contacts.clear();
    this.fingers.clear();
    this.gesture = { t: "none" };
    this.pendingMove = null;
    this.wheelX = 0;
    this.wheelY = 0;
  }

  sendCombo(combo: Combo): boolean {
    const key = (usage: number, down: boolean): InputEvent => ({ type: "Key", usage, flags: down ? KEY_DOWN : 0 });
    const { LeftCtrl, LeftAlt, Delete, LeftGUI, Tab } = USAGE;
    switch (combo) {
      case "ctrl-alt-del":
        return this.send([key(LeftCtrl, true), key(LeftAlt, true), key(Delete, true), key(Delete, false), key(LeftAlt, false), key(LeftCtrl, false)]);
      case "win":
        return this.send([key(LeftGUI, true), key(LeftGUI, false)]);
      case "alt-tab":
        return this.send([key(LeftAlt, true), key(Tab, true), key(Tab, false), key(LeftAlt, false)]);
    }
    return false;
  }

  sendSystemAction(action: number): boolean {
    return this.send([{ type: "SystemAction", action }]);
  }

  /** A key from the program's key capture. */
  injectKey(usage: number, down: boolean): boolean {
    if (down) {
      const flags = this.heldKeys.has(usage) ? KEY_DOWN | KEY_REPEAT : KEY_DOWN;
      this.heldKeys.add(usage);
      return this.send([{ type: "Key", usage, flags }]);
    }
    this.heldKeys.delete(usage);
    return this.send([{ type: "Key", usage, flags: 0 }]);
  }

  /** A "keyhook:key" event: {usage 0..65535, down boolean}; anything else is dropped. */
  onKeyhookKey(data: unknown): void {
    if (typeof data !== "object" || data === null) return;
    const { usage, down } = data as { usage?: unknown; down?: unknown };
    if (!Number.isInteger(usage) || (usage as number) < 0 || (usage as number) > 65535 || typeof down !== "boolean") return;
    this.injectKey(usage as number, down);
  }

  onKeyhookReleaseAll(): void {
    this.releaseAll();
  }

  // ---- frames ----

  private askFrame(): void {
    if (this.frameAsked) return;
    this.frameAsked = true;
    this.ports.requestFrame(() => {
      this.frameAsked = false;
      this.send(this.flushEvents());
    });
  }

  // The pending move, touch moves and wheel, as events.
  private flushEvents(): InputEvent[] {
    const out: InputEvent[] = [];
    const m = this.pendingMove;
    this.pendingMove = null;
    if (m && (!this.lastMove || m.x !== this.lastMove.x || m.y !== this.lastMove.y)) {
      out.push({ type: "MouseMove", monitor: this.ports.monitor(), x: m.x, y: m.y });
      this.lastMove = m;
    }
    for (const c of this.contacts.values()) {
      const p = c.pending;
      c.pending = null;
      if (p && (p.x !== c.last.x || p.y !== c.last.y)) {
        out.push({ type: "Touch", action: 1, pointer: c.contact, x: p.x, y: p.y });
        c.last = p;
      }
    }
    const dx = Math.max(WHEEL_MIN, Math.min(WHEEL_MAX, Math.trunc(this.wheelX)));
    const dy = Math.max(WHEEL_MIN, Math.min(WHEEL_MAX, Math.trunc(this.wheelY)));
    if (dx !== 0 || dy !== 0) out.push({ type: "Wheel", dx, dy });
    this.wheelX -= dx;
    this.wheelY -= dy;
    if (Math.abs(this.wheelX) > WHEEL_MAX) this.wheelX = 0;
    if (Math.abs(this.wheelY) > WHEEL_MAX) this.wheelY = 0;
    return out;
  }

  /** Runs a frame at once (the page's frame callback does the same). */
  flush(): void {
    this.send(this.flushEvents());
  }

  // ---- pointer ----

  /** A point of the picture area on the remote screen, through the local zoom; null beside the picture. */
  toRemote(p: Point): Point | null {
    const z = this.zoomState;
    const local = { x: (p.x - z.ox) / z.scale, y: (p.y - z.oy) / z.scale };
    return mapPoint(local, this.ports.element(), this.ports.video(), this.ports.fit());
  }

  pointerDown(e: PointerIn): void {
    if (this.touchMode) {
      this.focus();
      this.touchDown(e);
      return;
    }
    if (e.kind === "touch") {
      if (this.textMode) this.focus();
      this.fingerDown(e);
      return;
    }
    this.focus();
    const button = BUTTONS[e.button];
    const at = this.toRemote(e);
    if (button === undefined || !at || !this.enabled) return;
    this.pendingMove = at;
    const events = this.flushEvents();
    events.push({ type: "MouseButton", button, down: true });
    this.heldButtons.add(button);
    this.send(events);
    try {
      this.ports.capturePointer?.(e.id);
    } catch {
      // Capture is a convenience.
    }
  }

  pointerMove(e: PointerIn): void {
    if (this.touchMode) {
      this.touchMove(e);
      return;
    }
    if (e.kind === "touch") {
      this.fingerMove(e);
      return;
    }
    const at = this.toRemote(e);
    if (!at || !this.enabled) return;
    this.pendingMove = at;
    this.askFrame();
  }

  pointerUp(e: PointerIn, cancelled = false): void {
    if (this.touchMode) {
      this.touchUp(e, cancelled);
      return;
    }
    if (e.kind === "touch") {
      this.fingerUp(e, cancelled);
      return;
    }
    const button = BUTTONS[e.button];
    if (button === undefined || !this.heldButtons.has(button)) return;
    this.heldButtons.delete(button);
    const events = this.flushEvents();
    events.push({ type: "MouseButton", button, down: false });
    this.send(events);
  }

  wheel(e: WheelIn): void {
    if (!this.enabled) return;
    const at = this.toRemote(e);
    if (!at) return;
    if (this.touchMode) {
      if (e.ctrl) this.emulatePinch(at, e);
      else this.emulateSwipe(at, e);
      return;
    }
    this.wheelX += wheelUnits(e.dx, e.mode);
    this.wheelY -= wheelUnits(e.dy, e.mode);
    this.askFrame();
  }

  // ---- remote touch ----

  private touchDown(e: PointerIn): void {
    const at = this.toRemote(e);
    if (!at || !this.enabled) return;
    const used = new Set([...this.contacts.values()].map((c) => c.contact));
    let contact = -1;
    for (let i = 0; i < TOUCH_CONTACTS; i++) {
      if (!used.has(i)) {
        contact = i;
        break;
      }
    }
    if (contact < 0) return;
    this.contacts.set(e.id, { contact, last: at, pending: null });
    this.send([{ type: "Touch", action: 0, pointer: contact, x: at.x, y: at.y }]);
  }

  private touchMove(e: PointerIn): void {
    const c = this.contacts.get(e.id);
    const at = this.toRemote(e);
    if (!c || !at) return;
    c.pending = at;
    this.askFrame();
  }

  private touchUp(e: PointerIn, cancelled: boolean): void {
    const c = this.contacts.get(e.id);
    if (!c) return;
    const at = this.toRemote(e);
    const events: InputEvent[] = [];
    if (c.pending && (c.pending.x !== c.last.x || c.pending.y !== c.last.y)) {
      events.push({ type: "Touch", action: 1, pointer: c.contact, x: c.pending.x, y: c.pending.y });
      c.last = c.pending;
    }
    c.pending = null;
    this.contacts.delete(e.id);
    events.push({ type: "Touch", action: cancelled || !at ? 3 : 2, pointer: c.contact, x: c.last.x, y: c.last.y });
    this.send(events);
  }

  private contactInUse(n: number): boolean {
    return [...this.contacts.values()].some((c) => c.contact === n);
  }

  private emulatePinch(at: Point, e: WheelIn): void {
    if (this.contactInUse(PINCH_A) || this.contactInUse(PINCH_B)) return;
    const k = e.mode === 1 ? 40 : e.mode === 2 ? 400 : 1;
    const factor = Math.min(4, Math.max(0.25, Math.exp((-e.dy * k) / 250)));
    let d0 = Math.min(PINCH_HALF, at.x, 65535 - at.x);
    if (d0 === 0) d0 = 1;
    const d1 = Math.max(1, Math.round(d0 * factor));
    const touch = (action: number, pointer: number, x: number): InputEvent => ({ type: "Touch", action, pointer, x: clamp16(x), y: at.y });
    const events: InputEvent[] = [touch(0, PINCH_A, at.x - d0), touch(0, PINCH_B, at.x + d0)];
    for (const f of [1 / 3, 2 / 3, 1]) {
      const d = d0 + (d1 - d0) * f;
      events.push(touch(1, PINCH_A, at.x - d), touch(1, PINCH_B, at.x + d));
    }
    events.push(touch(2, PINCH_A, at.x - d1), touch(2, PINCH_B, at.x + d1));
    this.send(events);
  }

  private emulateSwipe(at: Point, e: WheelIn): void {
    if (this.contactInUse(PINCH_B)) return;
    const el = this.ports.element();
    const k = e.mode === 1 ? 40 : e.mode === 2 ? el.h : 1;
    const to = {
      x: clamp16(at.x + (-e.dx * k * 65535) / Math.max(1, el.w)),
      y: clamp16(at.y + (-e.dy * k * 65535) / Math.max(1, el.h)),
    };
    this.send([
      { type: "Touch", action: 0, pointer: PINCH_B, x: at.x, y: at.y },
      { type: "Touch", action: 1, pointer: PINCH_B, x: to.x, y: to.y },
      { type: "Touch", action: 2, pointer: PINCH_B, x: to.x, y: to.y },
    ]);
  }

  // ---- the viewer's touch screen as a mouse ----

  private setZoom(z: Zoom): void {
    this.zoomState = clampZoom(z, this.ports.element());
    try {
      this.ports.onZoom?.(this.zoomState);
    } catch {
      // Drawing is the page's.
    }
  }

  private fingerDown(e: PointerIn): void {
    const p = { x: e.x, y: e.y };
    this.fingers.set(e.id, { start: p, at: p });
    const g = this.gesture;
    if (g.t === "ended") return;
    if (this.fingers.size === 1 && g.t === "none") {
      this.gesture = { t: "one", id: e.id, pressed: false };
      return;
    }
    if (this.fingers.size === 2 && g.t === "one") {
      if (g.pressed) this.mouseButton(0, false);
      const [a, b] = [...this.fingers.values()] as [Finger, Finger];
      for (const f of this.fingers.values()) f.start = f.at;
      const centre = { x: (a.at.x + b.at.x) / 2, y: (a.at.y + b.at.y) / 2 };
      this.gesture = { t: "two", kind: "undecided", startDist: Math.max(1, dist(a.at, b.at)), startCentre: centre, lastCentre: centre, startZoom: this.zoomState };
      return;
    }
    // A third finger ends the gesture until every finger is lifted.
    if (g.t === "one" && g.pressed) this.mouseButton(0, false);
    this.gesture = { t: "ended" };
  }

  private mouseButton(button: number, down: boolean, at?: Point): void {
    const events: InputEvent[] = [];
    if (at) {
      this.pendingMove = at;
      events.push(...this.flushEvents());
    }
    if (down) this.heldButtons.add(button);
    else if (!this.heldButtons.delete(button)) return;
    events.push({ type: "MouseButton", button, down });
    this.send(events);
  }

  private fingerMove(e: PointerIn): void {
    const f = this.fingers.get(e.id);
    if (!f) return;
    f.at = { x: e.x, y: e.y };
    const g = this.gesture;
    if (g.t === "one" && g.id === e.id) {
      if (!g.pressed && dist(f.at, f.start) >= TAP_SLOP_PX) {
        const start = this.toRemote(f.start);
        if (!start || !this.enabled) return;
        g.pressed = true;
        this.mouseButton(0, true, start);
      }
      if (g.pressed) {
        const at = this.toRemote(f.at);
        if (at) {
          this.pendingMove = at;
          this.askFrame();
        }
      }
      return;
    }
    if (g.t !== "two" || this.fingers.size !== 2) return;
    const [a, b] = [...this.fingers.values()] as [Finger, Finger];
    const centre = { x: (a.at.x + b.at.x) / 2, y: (a.at.y + b.at.y) / 2 };
    if (g.kind === "undecided") {
      if (dist(a.at, a.start) <= TAP_SLOP_PX && dist(b.at, b.start) <= TAP_SLOP_PX) return;
      const change = Math.abs(dist(a.at, b.at) - g.startDist);
      const moved = dist(centre, g.startCentre);
      g.kind = change > PINCH_SHARE * g.startDist && change > moved ? "pinch" : "scroll";
      if (g.kind === "scroll" && this.zoomState.scale === 1) {
        const at = this.toRemote(g.startCentre);
        if (at) this.pendingMove = at;
      }
    }
    if (g.kind === "pinch") {
      const scale = (g.startZoom.scale * dist(a.at, b.at)) / g.startDist;
      const z = zoomAround(g.startZoom, scale, g.startCentre, this.ports.element());
      // Panning with the fingers' centre while zoomed.
      this.setZoom({ scale: z.scale, ox: z.ox + centre.x - g.startCentre.x, oy: z.oy + centre.y - g.startCentre.y });
    } else {
      const dx = centre.x - g.lastCentre.x;
      const dy = centre.y - g.lastCentre.y;
      if (this.zoomState.scale > 1) {
        this.setZoom({ ...this.zoomState, ox: this.zoomState.ox + dx, oy: this.zoomState.oy + dy });
      } else if (this.enabled) {
        this.wheelX += wheelUnits(-dx, 0);
        this.wheelY -= wheelUnits(-dy, 0);
        this.askFrame();
      }
    }
    g.lastCentre = centre;
  }

  private fingerUp(e: PointerIn, cancelled: boolean): void {
    const f = this.fingers.get(e.id);
    if (!f) return;
    this.fingers.delete(e.id);
    const g = this.gesture;
    if (g.t === "one" && g.id === e.id) {
      if (g.pressed) {
        const events = this.flushEvents();
        this.heldButtons.delete(0);
        events.push({ type: "MouseButton", button: 0, down: false });
        this.send(events);
      } else if (!cancelled) {
        const at = this.toRemote(f.start);
        if (at && this.enabled) {
          this.pendingMove = at;
          const events = this.flushEvents();
          events.push({ type: "MouseButton", button: 0, down: true }, { type: "MouseButton", button: 0, down: false });
          this.send(events);
        }
      }
    }
    if (this.fingers.size === 0) this.gesture = { t: "none" };
    else if (g.t === "two") this.gesture = { t: "ended" };
  }

  // ---- keyboard ----

  /** A key pressed in the key target; true when its default action is to be prevented. */
  keyDown(e: KeyIn): boolean {
    if (e.composing || e.keyCode === 229) return false;
    const usage = usageByCode(e.code);
    if (usage === undefined) {
      if (e.code === "" && printable(e.key)) {
        this.send(textEvents(e.key));
        return true;
      }
      return false;
    }
    if ((this.textMode || this.touchMode) && printable(e.key) && !e.ctrl && !e.alt && !e.meta) {
      this.textKeys.add(e.code);
      this.send(textEvents(e.key));
      return true;
    }
    this.heldKeys.add(usage);
    this.send([{ type: "Key", usage, flags: KEY_DOWN | (e.repeat ? KEY_REPEAT : 0) }]);
    return true;
  }

  keyUp(e: KeyIn): boolean {
    const usage = usageByCode(e.code);
    if (usage === undefined) return false;
    if (this.textKeys.delete(e.code)) return true;
    this.heldKeys.delete(usage);
    this.send([{ type: "Key", usage, flags: 0 }]);
    return true;
  }

  compositionEnd(text: string): void {
    if (text !== "") this.send(textEvents(text));
  }

  /** An input event of the hidden text area; the caller empties the area afterwards. */
  textInput(e: TextInputIn): void {
    if (e.composing) return;
    if (e.inputType.startsWith("delete")) {
      this.send([
        { type: "Key", usage: USAGE.Backspace, flags: KEY_DOWN },
        { type: "Key", usage: USAGE.Backspace, flags: 0 },
      ]);
      return;
    }
    if (e.value !== "") this.send(textEvents(e.value));
  }

  /**
   * Types text (or the system clipboard's) as Text events: at most 16384 UTF-8 bytes, each
   * message retried up to 100 times 20 ms apart while the sink refuses it.
   */
  async typeText(given?: string): Promise<boolean> {
    let text = given;
    if (text === undefined) {
      try {
        text = await this.ports.readClipboard?.();
      } catch {
        text = undefined;
      }
      if (text === undefined) {
        this.ports.notice?.(CLIPBOARD_DENIED);
        return false;
      }
    }
    const messages = packInput(textEvents(cutUtf8(text, TYPE_MAX_BYTES)));
    for (const m of messages) {
      let sent = false;
      for (let i = 0; i < TYPE_RETRIES && !sent; i++) {
        if (!this.enabled) return false;
        try {
          sent = this.ports.sink(m);
        } catch {
          sent = false;
        }
        if (!sent && i + 1 < TYPE_RETRIES) await this.ports.sleep(TYPE_RETRY_MS);
      }
      if (!sent) return false;
    }
    return true;
  }
}
