// Device IDs on the wire: nine digits, the first not 0, the last a Damm check digit, and their
// grouped display form. A copy of the program's check; the main page's id.test.ts holds it to the
// program's own answers (id_vectors.json beside this file).

const DAMM = [
  [0, 3, 1, 7, 5, 9, 8, 6, 4, 2],
  [7, 0, 9, 2, 1, 5, 4, 8, 6, 3],
  [4, 2, 0, 6, 8, 7, 1, 3, 5, 9],
  [1, 7, 5, 0, 9, 8, 3, 4, 2, 6],
  [6, 1, 2, 3, 0, 4, 5, 9, 7, 8],
  [3, 6, 7, 4, 2, 0, 9, 5, 8, 1],
  [5, 8, 6, 9, 7, 2, 0, 1, 3, 4],
  [8, 9, 4, 5, 3, 6, 2, 0, 1, 7],
  [9, 4, 3, 8, 6, 1, 7, 2, 0, 5],
  [2, 5, 8, 1, 4, 3, 6, 7, 9, 0],
];

/** Exactly nine ASCII digits, the first not 0, the last a valid check digit. */
export function ValidID(id: unknown): id is string {
  if (typeof id !== "string" || !/^[1-9][0-9]{8}$/.test(id)) return false;
  let interim = 0;
  for (const c of id) interim = DAMM[interim]![c.charCodeAt(0) - 48]!;
  return interim === 0;
}

/** Nine ASCII digits as three groups joined by "-"; any other text unchanged. */
export function FormatID(id: string): string {
  return /^[0-9]{9}$/.test(id) ? `${id.slice(0, 3)}-${id.slice(3, 6)}-${id.slice(6)}` : id;
}
