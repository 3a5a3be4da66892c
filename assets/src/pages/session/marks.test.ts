import { describe, expect, it } from "vitest";

import { LocalMarks, MarkPacer, toMarkPoint } from "./marks";

describe("mark points", () => {
  it.each([
    ["the top left of a letterboxed picture", { x: 0, y: 230 }, { x: 0, y: 0 }],
    ["the bottom right", { x: 960, y: 770 }, { x: 65535, y: 65535 }],
    ["the middle", { x: 480, y: 500 }, { x: 32768, y: 32768 }],
    ["the black band above", { x: 10, y: 100 }, null],
  ])("maps %s", (_, p, want) => {
    expect(toMarkPoint({ w: 1920, h: 1080 }, { w: 960, h: 1000 }, "fit", p)).toEqual(want);
  });

  it("maps at the picture's own size from the top left", () => {
    expect(toMarkPoint({ w: 100, h: 100 }, { w: 50, h: 50 }, "actual", { x: 100, y: 0 })).toEqual({ x: 65535, y: 0 });
    expect(toMarkPoint({ w: 100, h: 100 }, { w: 50, h: 50 }, "actual", { x: 101, y: 0 })).toBeNull();
  });
});

describe("pacing", () => {
  function rig() {
    const sent: string[] = [];
    const frames: Array<() => void> = [];
    const pacer = new MarkPacer(
      {
        pointer: (m, x, y) => sent.push(`p ${m} ${x} ${y}`),
        stroke: (m, x, y, c, cont) => sent.push(`s ${m} ${x} ${y} ${c} ${cont}`),
      },
      (fn) => frames.push(fn),
    );
    const frame = () => frames.splice(0).forEach((f) => f());
    return { sent, pacer, frame };
  }

  it("sends the last pointer point of a frame, and one frame request at a time", () => {
    const r = rig();
    r.pacer.pointer(0, 1, 1);
    r.pacer.pointer(0, 2, 2);
    expect(r.sent).toEqual([]);
    r.frame();
    r.frame();
    expect(r.sent).toEqual(["p 0 2 2"]);
  });

  it("sends a stroke's first point at once, after a continued point still waiting", () => {
    const r = rig();
    r.pacer.strokeStart(1, 5, 5, 2);
    r.pacer.strokeMove(1, 6, 6, 2);
    r.pacer.strokeMove(1, 7, 7, 2);
    r.pacer.strokeStart(1, 50, 50, 3);
    r.frame();
    expect(r.sent).toEqual(["s 1 5 5 2 false", "s 1 7 7 2 true", "s 1 50 50 3 false"]);
  });
});

describe("local marks", () => {
  it("keeps a 16-point trail and lets ended strokes fade over 3 s", () => {
    const m = new LocalMarks();
    for (let i = 0; i < 20; i++) m.pointer({ x: i, y: i });
    expect(m.trail).toHaveLength(16);
    expect(m.trail[0]).toEqual({ x: 4, y: 4 });
    m.strokeStart({ x: 0, y: 0 }, 1);
    m.strokeMove({ x: 1, y: 1 });
    m.strokeEnd(1000);
    m.strokeStart({ x: 5, y: 5 }, 2);
    expect(LocalMarks.opacity(m.strokes[0]!, 2500)).toBe(0.5);
    m.prune(3999);
    expect(m.strokes).toHaveLength(2);
    m.prune(4000);
    expect(m.strokes.map((s) => s.color)).toEqual([2]);
  });
});
