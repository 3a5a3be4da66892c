// How every page writes the values a person reads aloud, compares with someone else's screen or
// types: sizes, times and dates in the page's language, and the same size units on the host's
// and the viewer's side, so that "200.0 MiB" on one is "200.0 MiB" on the other.

// Left-to-right isolate and its closing mark: a value that must read left to right inside a
// plain text (a window title, a notification) that may be right-to-left.
const LRI = "\u2066";
const PDI = "\u2069";

/** text wrapped in a left-to-right isolate, for plain-text places that cannot hold an element. */
export function isolateLtr(text: string): string {
  return LRI + text + PDI;
}

// Intl refuses a malformed language tag with an exception; a page then writes in the engine's
// own language rather than not at all.
function numberFormat(locale: string | undefined, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  try {
    return new Intl.NumberFormat(locale, options);
  } catch {
    return new Intl.NumberFormat(undefined, options);
  }
}

function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  try {
    return new Intl.DateTimeFormat(locale, options);
  } catch {
    return new Intl.DateTimeFormat(undefined, options);
  }
}

const SIZE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"] as const;

/**
 * A size in steps of 1024 with the binary unit names, which read the same in every language:
 * whole bytes below 1 KiB, one decimal above, the figure in the locale's digits and separators.
 */
export function formatSize(bytes: number, locale?: string): string {
  let v = Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  let i = 0;
  while (v >= 1024 && i < SIZE_UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 ? 0 : 1;
  // A value that rounds up to 1024.0 in its unit reads as the next one.
  if (i > 0 && i < SIZE_UNITS.length - 1 && Number(v.toFixed(digits)) >= 1024) {
    v /= 1024;
    i++;
  }
  const figure = numberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(
    i === 0 ? Math.floor(v) : v,
  );
  return `${figure} ${SIZE_UNITS[i]}`;
}

// A Unix-millisecond time in the locale's way with the given fields; "" for an invalid time.
function formatTime(ms: number, locale: string | undefined, options: Intl.DateTimeFormatOptions): string {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? "" : dateFormat(locale, options).format(d);
}

/** The hour and minute of a Unix-millisecond time in the locale's way; "" for an invalid time. */
export function formatClock(ms: number, locale?: string): string {
  return formatTime(ms, locale, { hour: "2-digit", minute: "2-digit" });
}

/** The day of a Unix-millisecond time in the locale's way; "" for an invalid time. */
export function formatDay(ms: number, locale?: string): string {
  return formatTime(ms, locale, { year: "numeric", month: "numeric", day: "numeric" });
}

/** The day, hour and minute of a Unix-millisecond time in the locale's way; "" for an invalid time. */
export function formatDayClock(ms: number, locale?: string): string {
  return formatTime(ms, locale, { year: "numeric", month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

/** A Unix-millisecond time as a machine-readable date for a time element; undefined when invalid. */
export function isoTime(ms: number): string | undefined {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString();
}
