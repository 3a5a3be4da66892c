import { describe, expect, it } from "vitest";

import { decodeInput } from "../../kep/input";
import type { InputEvent } from "../../kep/input";
import { InputCapture, clampZoom, mapPoint } from "./input";
import type { CapturePorts, Fit, KeyIn, PointerIn } from "./input";

function rig(over: Partial<CapturePorts> & { fit?: Fit; refuse?: () => boolean } = {}) {
  const messages: Uint8Array[] = [];
  const frames: Array<() => void> = [];
  const focus: number[] = [];
  const systemKeys: boolean[] = [];
  const notices: string[] = [];
  const sleeps: number[] = [];
  const ports: CapturePorts = {
    sink: (m) => {
      if (over.refuse?.()) return false;
      messages.push(m);
      return true;
    },
    element: () => ({ w: 1000, h: 500 }),
    video: () => ({ w: 2000, h: 800 }),
    monitor: () => 2,
    fit: () => over.fit ?? "contain",
    requestFrame: (fn) => frames.push(fn),
    sleep: async (ms) => {
      sleeps.push(ms);
    },
    focusTarget: () => focus.push(1),
    notice: (k) => notices.push(k),
    ...over,
  };
  const cap = new InputCapture(ports);
  cap.setEnabled(true);
  const events = (): InputEvent[][] =>
    messages.splice(0).map((m) => {
      const d = decodeInput(m);
      if (!d.ok) throw new Error(`undecodable message: ${d.refusal}`);
      return d.events;
    });
  const frame = () => frames.splice(0).forEach((f) => f());
  return { cap, messages, events, frame, focus, systemKeys, notices, sleeps, ports };
}

const mouse = (over: Partial<PointerIn> = {}): PointerIn => ({ id: 1, kind: "mouse", button: 0, x: 500, y: 250, ...over });
const key = (code: string, keyText: string, over: Partial<KeyIn> = {}): KeyIn => ({
  code,
  key: keyText,
  repeat: false,
  ctrl: false,
  alt: false,
  meta: false,
  composing: false,
  keyCode: 0,
  ...over,
});

describe("pointer mapping", () => {
  it.each([
    // element 1000×500, video 2000×800 contained: scale 0.5, bars of 50 px above and below
    ["top-left corner", { x: 0, y: 50 }, "contain", { x: 0, y: 0 }],
    ["centre", { x: 500, y: 250 }, "contain", { x: 32784, y: 32809 }],
    ["bottom-right edge", { x: 1000, y: 450 }, "contain", { x: 65535, y: 65535 }],
    ["black bar above", { x: 500, y: 49.5 }, "contain", null],
    ["black bar below", { x: 500, y: 451 }, "contain", null],
    ["actual size, beside the picture", { x: 500, y: 801 }, "actual", null],
    ["actual size, inside", { x: 1000, y: 400 }, "actual", { x: 32784, y: 32809 }],
  ] as const)("%s", (_, p, fit, want) => {
    expect(mapPoint(p, { w: 1000, h: 500 }, { w: 2000, h: 800 }, fit)).toEqual(want);
  });

  it("maps a one-pixel-wide picture to 0", () => {
    expect(mapPoint({ x: 0.5, y: 0 }, { w: 1, h: 1 }, { w: 1, h: 1 }, "actual")).toEqual({ x: 0, y: 0 });
  });
});

describe("mouse", () => {
  it("sends nothing for a click beside a letterboxed picture", () => {
    const r = rig();
    r.cap.pointerDown(mouse({ y: 10 }));
    r.cap.pointerUp(mouse({ y: 10 }));
    r.frame();
    expect(r.messages).toEqual([]);
    expect(r.focus.length).toBe(1);
  });

  it("sends the press with its position, coalesces moves per frame and releases only held buttons", () => {
    const r = rig();
    r.cap.pointerDown(mouse({ button: 2, x: 0, y: 50 }));
    expect(r.events()).toEqual([[{ type: "MouseMove", monitor: 2, x: 0, y: 0 }, { type: "MouseButton", button: 1, down: true }]]);
    r.cap.pointerMove(mouse({ x: 10, y: 50 }));
    r.cap.pointerMove(mouse({ x: 20, y: 50 }));
    r.frame();
    r.cap.pointerMove(mouse({ x: 20, y: 50 }));
    r.frame();
    expect(r.events()).toEqual([[{ type: "MouseMove", monitor: 2, x: 1311, y: 0 }]]);
    r.cap.pointerUp(mouse({ button: 0 }));
    r.cap.pointerUp(mouse({ button: 2 }));
    r.cap.pointerUp(mouse({ button: 2 }));
    expect(r.events()).toEqual([[{ type: "MouseButton", button: 1, down: false }]]);
  });

  it.each([
    [0, 0],
    [1, 2],
    [2, 1],
    [3, 3],
    [4, 4],
    [5, undefined],
  ])("maps the page's button %d to %s", (page, wire) => {
    const r = rig();
    r.cap.pointerDown(mouse({ button: page }));
    const got = r.events().flat().filter((e) => e.type === "MouseButton");
    expect(got).toEqual(wire === undefined ? [] : [{ type: "MouseButton", button: wire, down: true }]);
  });

  it("converts wheel amounts, keeps the remainder and sends with the next frame", () => {
    const r = rig();
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: 50, mode: 0, ctrl: false });
    expect(r.messages).toEqual([]);
    r.frame();
    expect(r.events()).toEqual([[{ type: "Wheel", dx: 0, dy: -60 }]]);
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: 0.5, mode: 0, ctrl: false });
    r.frame();
    expect(r.messages).toEqual([]);
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: 0.5, mode: 0, ctrl: false });
    r.frame();
    expect(r.events()).toEqual([[{ type: "Wheel", dx: 0, dy: -1 }]]);
    r.cap.wheel({ x: 500, y: 250, dx: 2, dy: -1, mode: 1, ctrl: false });
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: 1, mode: 2, ctrl: false });
    r.frame();
    // two lines right (+80), one line up (+40) and one page down (−360)
    expect(r.events()).toEqual([[{ type: "Wheel", dx: 80, dy: -320 }]]);
  });

  it("clamps a huge wheel amount and drops a remainder beyond the range", () => {
    const r = rig();
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: -1000, mode: 2, ctrl: false });
    r.frame();
    r.frame();
    expect(r.events()).toEqual([[{ type: "Wheel", dx: 0, dy: 32767 }]]);
  });

  it("sends nothing while disabled", () => {
    const r = rig();
    r.cap.setEnabled(false);
    r.messages.length = 0;
    r.cap.pointerDown(mouse());
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: 50, mode: 0, ctrl: false });
    r.frame();
    expect(r.cap.sendCombo("win")).toBe(false);
    expect(r.messages).toEqual([]);
  });
});

describe("keyboard", () => {
  it("repeats a held key with flags 3 and releases it with 0", () => {
    const r = rig();
    expect(r.cap.keyDown(key("KeyA", "a"))).toBe(true);
    r.cap.keyDown(key("KeyA", "a", { repeat: true }));
    r.cap.keyUp(key("KeyA", "a"));
    expect(r.events()).toEqual([[{ type: "Key", usage: 4, flags: 1 }], [{ type: "Key", usage: 4, flags: 3 }], [{ type: "Key", usage: 4, flags: 0 }]]);
  });

  it("in text mode sends Ctrl+C as keys and a plain letter as text with a silent release", () => {
    const r = rig();
    r.cap.setTextMode(true);
    r.cap.keyDown(key("ControlLeft", "Control", { ctrl: true }));
    r.cap.keyDown(key("KeyC", "c", { ctrl: true }));
    r.cap.keyUp(key("KeyC", "c", { ctrl: true }));
    r.cap.keyUp(key("ControlLeft", "Control"));
    expect(r.events().flat()).toEqual([
      { type: "Key", usage: 224, flags: 1 },
      { type: "Key", usage: 6, flags: 1 },
      { type: "Key", usage: 6, flags: 0 },
      { type: "Key", usage: 224, flags: 0 },
    ]);
    expect(r.cap.keyDown(key("KeyA", "a"))).toBe(true);
    expect(r.cap.keyUp(key("KeyA", "a"))).toBe(true);
    expect(r.events()).toEqual([[{ type: "Text", text: "a" }]]);
  });

  it("leaves composition to the text area and sends its result as text", () => {
    const r = rig();
    expect(r.cap.keyDown(key("KeyA", "Process", { keyCode: 229 }))).toBe(false);
    expect(r.cap.keyDown(key("KeyA", "a", { composing: true }))).toBe(false);
    r.cap.textInput({ inputType: "insertCompositionText", composing: true, value: "に" });
    r.cap.compositionEnd("日本");
    expect(r.events()).toEqual([[{ type: "Text", text: "日本" }]]);
  });

  it("sends a key without a code as text, other unknown keys not at all", () => {
    const r = rig();
    expect(r.cap.keyDown(key("", "é"))).toBe(true);
    expect(r.cap.keyDown(key("Fn", "Fn"))).toBe(false);
    expect(r.events()).toEqual([[{ type: "Text", text: "é" }]]);
  });

  it("sends plain text input as text and a deletion as Backspace", () => {
    const r = rig();
    r.cap.textInput({ inputType: "insertText", composing: false, value: "xy" });
    r.cap.textInput({ inputType: "deleteContentBackward", composing: false, value: "" });
    expect(r.events()).toEqual([
      [{ type: "Text", text: "xy" }],
      [
        { type: "Key", usage: 42, flags: 1 },
        { type: "Key", usage: 42, flags: 0 },
      ],
    ]);
  });
});

describe("text", () => {
  const sizes = (events: InputEvent[][]) => events.map((m) => m.map((e) => (e.type === "Text" ? new TextEncoder().encode(e.text).length : -1)));

  it("cuts 600 characters into 512 and 88 bytes in one 606-byte message", async () => {
    const r = rig();
    await r.cap.typeText("a".repeat(600));
    expect(r.messages.map((m) => m.length)).toEqual([606]);
    expect(sizes(r.events())).toEqual([[512, 88]]);
  });

  it("cuts 1100 characters into 512, 512 and 76 bytes in two messages", async () => {
    const r = rig();
    await r.cap.typeText("a".repeat(1100));
    expect(r.messages.length).toBe(2);
    expect(sizes(r.events())).toEqual([[512], [512, 76]]);
  });

  it("cuts at character boundaries, replaces unpaired surrogates and keeps at most 16384 bytes", async () => {
    const r = rig();
    await r.cap.typeText("a" + "😀".repeat(128) + "\uD800");
    const texts = r.events().flat() as Array<{ text: string }>;
    expect(texts.map((t) => t.text)).toEqual(["a" + "😀".repeat(127), "😀\uFFFD"]);
    await r.cap.typeText("b".repeat(20000));
    expect(sizes(r.events()).flat().reduce((a, b) => a + b, 0)).toBe(16384);
  });

  it("retries a refused message every 20 ms, at most 100 times", async () => {
    let refusals = 3;
    const r = rig({ refuse: () => refusals-- > 0 });
    expect(await r.cap.typeText("hi")).toBe(true);
    expect(r.sleeps).toEqual([20, 20, 20]);
    const never = rig({ refuse: () => true });
    expect(await never.cap.typeText("hi")).toBe(false);
    expect(never.sleeps.length).toBe(99);
  });

  it("types the clipboard and says when it cannot be read", async () => {
    const r = rig({ readClipboard: async () => "clip" });
    await r.cap.typeText();
    expect(r.events()).toEqual([[{ type: "Text", text: "clip" }]]);
    const denied = rig({
      readClipboard: async () => {
        throw new Error("NotAllowedError");
      },
    });
    expect(await denied.cap.typeText()).toBe(false);
    expect(denied.notices).toEqual(["av.notice.clipboard.denied"]);
  });
});

describe("combos, system actions and release all", () => {
  it("sends ctrl-alt-del as one 24-byte message, win and alt-tab likewise", () => {
    const r = rig();
    r.cap.sendCombo("ctrl-alt-del");
    expect(r.messages.map((m) => m.length)).toEqual([24]);
    expect(r.events()[0]!.map((e) => (e.type === "Key" ? [e.usage, e.flags] : null))).toEqual([
      [224, 1],
      [226, 1],
      [76, 1],
      [76, 0],
      [226, 0],
      [224, 0],
    ]);
    r.cap.sendCombo("win");
    r.cap.sendCombo("alt-tab");
    expect(r.events().map((m) => m.map((e) => (e.type === "Key" ? [e.usage, e.flags] : null)))).toEqual([
      [
        [227, 1],
        [227, 0],
      ],
      [
        [226, 1],
        [43, 1],
        [43, 0],
        [226, 0],
      ],
    ]);
    r.cap.sendSystemAction(7);
    expect(r.events()).toEqual([[{ type: "SystemAction", action: 7 }]]);
  });

  it.each([
    ["the document is hidden", (c: InputCapture) => c.visibility(true)],
    ["the key target loses the focus", (c: InputCapture) => c.targetFocus(false)],
    ["full screen is left", (c: InputCapture) => (c.fullscreenChanged(true), c.fullscreenChanged(false))],
    ["touch mode is switched", (c: InputCapture) => c.setTouchMode(true)],
    ["capture is disabled", (c: InputCapture) => c.setEnabled(false)],
    ["the capture is detached", (c: InputCapture) => c.detach()],
    ["the key capture says so", (c: InputCapture) => c.onKeyhookReleaseAll()],
  ])("releases all when %s and forgets held state", (_, act) => {
    const r = rig();
    r.cap.pointerDown(mouse());
    r.cap.keyDown(key("KeyA", "a"));
    r.events();
    act(r.cap);
    expect(r.events()).toEqual([[{ type: "ReleaseAll" }]]);
    r.cap.setEnabled(true);
    r.cap.setTouchMode(false);
    r.events();
    r.cap.pointerUp(mouse());
    expect(r.events()).toEqual([]);
  });
});

describe("system keys", () => {
  it("feeds valid keyhook keys and drops the rest", () => {
    const r = rig();
    for (const d of [{ usage: 70000, down: true }, { usage: -1, down: true }, { usage: 1.5, down: true }, { usage: 227, down: "yes" }, null, "227"]) r.cap.onKeyhookKey(d);
    expect(r.messages).toEqual([]);
    r.cap.onKeyhookKey({ usage: 227, down: true });
    r.cap.onKeyhookKey({ usage: 227, down: true });
    r.cap.onKeyhookKey({ usage: 227, down: false });
    expect(r.events().flat()).toEqual([
      { type: "Key", usage: 227, flags: 1 },
      { type: "Key", usage: 227, flags: 3 },
      { type: "Key", usage: 227, flags: 0 },
    ]);
  });

  it("runs the program's key capture only while the key target has the focus, off when detached", () => {
    const calls: boolean[] = [];
    const locks: boolean[] = [];
    const r = rig({ systemKeys: (on) => calls.push(on), keyboardLock: (on) => locks.push(on) });
    r.cap.targetFocus(true);
    r.cap.setCaptureSystemKeys(true);
    r.cap.targetFocus(false); // the chat field took the focus
    r.cap.targetFocus(true);
    r.cap.fullscreenChanged(true);
    r.cap.detach();
    expect(calls).toEqual([true, false, true, false]);
    expect(locks).toEqual([]);
  });

  it("locks the keyboard in full screen without the program's key capture", () => {
    const locks: boolean[] = [];
    const r = rig({ keyboardLock: (on) => locks.push(on) });
    r.cap.setCaptureSystemKeys(true);
    r.cap.fullscreenChanged(true);
    r.cap.fullscreenChanged(false);
    expect(locks).toEqual([true, false]);
  });
});

describe("touch", () => {
  it("turns presses into the lowest free contacts with per-frame moves in touch mode", () => {
    const r = rig();
    r.cap.setTouchMode(true);
    r.events();
    r.cap.pointerDown(mouse({ id: 1, x: 0, y: 50 }));
    r.cap.pointerDown(mouse({ id: 2, kind: "touch", x: 1000, y: 50 }));
    r.cap.pointerMove(mouse({ id: 1, x: 10, y: 50 }));
    r.frame();
    r.cap.pointerUp(mouse({ id: 1, x: 10, y: 50 }));
    r.cap.pointerDown(mouse({ id: 3, x: 0, y: 50 }));
    r.cap.pointerUp(mouse({ id: 2, x: 1000, y: 10 }));
    expect(r.events()).toEqual([
      [{ type: "Touch", action: 0, pointer: 0, x: 0, y: 0 }],
      [{ type: "Touch", action: 0, pointer: 1, x: 65535, y: 0 }],
      [{ type: "Touch", action: 1, pointer: 0, x: 656, y: 0 }],
      [{ type: "Touch", action: 2, pointer: 0, x: 656, y: 0 }],
      [{ type: "Touch", action: 0, pointer: 0, x: 0, y: 0 }],
      // released beside the picture: cancelled
      [{ type: "Touch", action: 3, pointer: 1, x: 65535, y: 0 }],
    ]);
  });

  it("emulates a pinch on contacts 8 and 9 with Ctrl+wheel and a swipe on 9 with the wheel", () => {
    const r = rig();
    r.cap.setTouchMode(true);
    r.events();
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: -250 * Math.log(2), mode: 0, ctrl: true });
    const pinch = r.events();
    expect(pinch.length).toBe(1);
    const xs = pinch[0]!.map((e) => (e.type === "Touch" ? [e.action, e.pointer, e.x] : null));
    expect(xs).toEqual([
      [0, 8, 26784],
      [0, 9, 38784],
      [1, 8, 24784],
      [1, 9, 40784],
      [1, 8, 22784],
      [1, 9, 42784],
      [1, 8, 20784],
      [1, 9, 44784],
      [2, 8, 20784],
      [2, 9, 44784],
    ]);
    r.cap.wheel({ x: 500, y: 250, dx: 0, dy: 50, mode: 0, ctrl: false });
    expect(r.events()).toEqual([
      [
        { type: "Touch", action: 0, pointer: 9, x: 32784, y: 32809 },
        { type: "Touch", action: 1, pointer: 9, x: 32784, y: 26256 },
        { type: "Touch", action: 2, pointer: 9, x: 32784, y: 26256 },
      ],
    ]);
  });

  it("turns a one-finger tap into a click and a drag into press, moves and release", () => {
    const r = rig();
    const finger = (x: number, y = 250): PointerIn => ({ id: 7, kind: "touch", button: 0, x, y });
    r.cap.pointerDown(finger(500));
    r.cap.pointerMove(finger(505));
    r.cap.pointerUp(finger(505));
    expect(r.events()).toEqual([
      [
        { type: "MouseMove", monitor: 2, x: 32784, y: 32809 },
        { type: "MouseButton", button: 0, down: true },
        { type: "MouseButton", button: 0, down: false },
      ],
    ]);
    r.cap.pointerDown(finger(100));
    r.cap.pointerMove(finger(120));
    r.frame();
    r.cap.pointerUp(finger(120));
    expect(r.events().flat()).toEqual([
      { type: "MouseMove", monitor: 2, x: 6557, y: 32809 },
      { type: "MouseButton", button: 0, down: true },
      { type: "MouseMove", monitor: 2, x: 7868, y: 32809 },
      { type: "MouseButton", button: 0, down: false },
    ]);
  });

  it("zooms locally with a two-finger pinch and scrolls with two fingers", () => {
    const zooms: number[] = [];
    const r = rig({ onZoom: (z) => zooms.push(z.scale) });
    const f = (id: number, x: number, y = 250): PointerIn => ({ id, kind: "touch", button: 0, x, y });
    r.cap.pointerDown(f(1, 400));
    r.cap.pointerDown(f(2, 600));
    r.cap.pointerMove(f(1, 300));
    r.cap.pointerMove(f(2, 700));
    expect(r.cap.zoom.scale).toBe(2);
    r.cap.pointerUp(f(1, 300));
    r.cap.pointerUp(f(2, 700));
    expect(r.messages).toEqual([]);
    // A scroll while zoomed pans; at scale 1 it becomes wheel pixels.
    const s = rig();
    s.cap.pointerDown(f(1, 400));
    s.cap.pointerDown(f(2, 600));
    s.cap.pointerMove(f(1, 400, 200));
    s.cap.pointerMove(f(2, 600, 200));
    s.frame();
    expect(s.events().flat()).toEqual([
      { type: "MouseMove", monitor: 2, x: 32784, y: 32809 },
      { type: "Wheel", dx: 0, dy: -60 },
    ]);
    // A third finger ends the gesture.
    s.cap.pointerDown(f(3, 100));
    s.cap.pointerMove(f(1, 400, 100));
    s.frame();
    expect(s.messages).toEqual([]);
  });

  it("keeps the zoom between 1 and 4 with the picture covering the element", () => {
    expect(clampZoom({ scale: 1.0005, ox: -5, oy: 0 }, { w: 100, h: 50 })).toEqual({ scale: 1, ox: 0, oy: 0 });
    expect(clampZoom({ scale: 9, ox: 20, oy: -1000 }, { w: 100, h: 50 })).toEqual({ scale: 4, ox: 0, oy: -150 });
  });
});
