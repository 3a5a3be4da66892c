// The user's own annotation marks: where a point of the shown picture lies in the host's
// coordinates, how often points go to the host, and what the page draws locally.

export const MARK_MAX = 65535;
export const TRAIL_POINTS = 16;
export const STROKE_FADE_MS = 3000;
export const MARK_COLORS = ["#e5484d", "#f5d90a", "#30a46c", "#0091ff"] as const;

/**
 * A point of the box (relative to its top left) as 0..65535 over the shown picture, or null
 * outside the picture.
 */
export function toMarkPoint(
  picture: { w: number; h: number },
  box: { w: number; h: number },
  scale: "fit" | "actual",
  p: { x: number; y: number },
): { x: number; y: number } | null {
  if (picture.w <= 0 || picture.h <= 0) return null;
  const k = scale === "fit" ? Math.min(box.w / picture.w, box.h / picture.h) : 1;
  const offX = scale === "fit" ? (box.w - picture.w * k) / 2 : 0;
  const offY = scale === "fit" ? (box.h - picture.h * k) / 2 : 0;
  const fx = (p.x - offX) / (picture.w * k);
  const fy = (p.y - offY) / (picture.h * k);
  if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return null;
  return { x: Math.round(fx * MARK_MAX), y: Math.round(fy * MARK_MAX) };
}

export interface MarkSink {
  pointer(monitor: number, x: number, y: number): void;
  stroke(monitor: number, x: number, y: number, color: number, cont: boolean): void;
}

/**
 * Sends pointer and continued-stroke points at most once per animation frame (the last one
 * wins); the first point of a stroke goes at once.
 */
export class MarkPacer {
  private pending: (() => void) | null = null;
  private scheduled = false;

  constructor(
    private readonly sink: MarkSink,
    private readonly nextFrame: (fn: () => void) => void,
  ) {}

  pointer(monitor: number, x: number, y: number): void {
    this.later(() => this.sink.pointer(monitor, x, y));
  }

  strokeStart(monitor: number, x: number, y: number, color: number): void {
    // A continued point still waiting belongs to the stroke before: it goes first.
    this.flush();
    this.sink.stroke(monitor, x, y, color, false);
  }

  strokeMove(monitor: number, x: number, y: number, color: number): void {
    this.later(() => this.sink.stroke(monitor, x, y, color, true));
  }

  flush(): void {
    const p = this.pending;
    this.pending = null;
    p?.();
  }

  private later(send: () => void): void {
    this.pending = send;
    if (this.scheduled) return;
    this.scheduled = true;
    this.nextFrame(() => {
      this.scheduled = false;
      this.flush();
    });
  }
}

export interface LocalStroke {
  color: number;
  points: Array<{ x: number; y: number }>;
  endedAt: number | null;
}

/** What the page draws of the user's own marks: a short pointer trail and fading strokes. */
export class LocalMarks {
  trail: Array<{ x: number; y: number }> = [];
  strokes: LocalStroke[] = [];

  pointer(p: { x: number; y: number }): void {
    this.trail = [...this.trail, p].slice(-TRAIL_POINTS);
  }

  strokeStart(p: { x: number; y: number }, color: number): void {
    this.strokes.push({ color, points: [p], endedAt: null });
  }

  strokeMove(p: { x: number; y: number }): void {
    this.strokes.at(-1)?.points.push(p);
  }

  strokeEnd(now: number): void {
    const s = this.strokes.at(-1);
    if (s && s.endedAt === null) s.endedAt = now;
  }

  /** Drops the strokes that have faded; the opacity of a stroke at now is 1 → 0 over 3 s. */
  prune(now: number): void {
    this.strokes = this.strokes.filter((s) => s.endedAt === null || now - s.endedAt < STROKE_FADE_MS);
  }

  static opacity(s: LocalStroke, now: number): number {
    return s.endedAt === null ? 1 : Math.max(0, 1 - (now - s.endedAt) / STROKE_FADE_MS);
  }

  clear(): void {
    this.trail = [];
    this.strokes = [];
  }
}
