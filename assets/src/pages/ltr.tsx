// Values a person compares or types (a device ID, a security code, a size, a time) must show
// their digits in the same order in every language. In a right-to-left page the spaces between
// a code's digit groups take the page's direction, so "608 570 954" shows as "954 570 608";
// and a figure beside its unit ("3 fps") swaps with it. Each such value is drawn as an isolated
// left-to-right run. An element does it in both page engines; the isolate characters of plain
// text are left to the places that hold no element.
import { Fragment } from "react";
import type { ReactNode } from "react";

/** children as one left-to-right run, isolated from the text around it. */
export function Ltr({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <bdi dir="ltr" className={className}>
      {children}
    </bdi>
  );
}

// Private-use characters around a value's index: they stand in for the value in the composed
// text and appear in no translation.
const OPEN = "\uE000";
const CLOSE = "\uE001";
const SLOT = new RegExp(`${OPEN}(\\d+)${CLOSE}`);

/**
 * A translated text with its values drawn as left-to-right runs: compose writes the text,
 * passing each value through ltr where the translation places it.
 */
export function withLtr(compose: (ltr: (value: string | number) => string) => string): ReactNode {
  const values: string[] = [];
  const text = compose((value) => {
    values.push(String(value));
    return OPEN + String(values.length - 1) + CLOSE;
  });
  const parts = text.split(SLOT);
  if (parts.length === 1) return text;
  // split puts each captured index between the texts around it.
  return parts.map((part, i) =>
    i % 2 === 0 ? (
      part !== "" && <Fragment key={i}>{part}</Fragment>
    ) : (
      <Ltr key={i}>{values[Number(part)] ?? ""}</Ltr>
    ),
  );
}
