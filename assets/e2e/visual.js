// The order in which a page shows the characters of its numbers, read from where the engine drew
// each character, not from the text: a page test loads this file into the page (WebKit's and
// Chromium's alike) and calls kestrovaVisualOrder(), or with a pattern's source. For every
// match of the pattern in the page's visible text it answers the match's characters (white space left out) in
// the text's order ("logical") and from left to right on the screen ("shown"); a value drawn in
// the wrong order shows as the two differing.

// What counts as one value: digits, in groups joined by a space, a hyphen or a separator, with
// the unit that follows them.
globalThis.kestrovaNumbers = String.raw`\d+(?:[ .,:/-]\d+)*(?: ?(?:B|KiB|MiB|GiB|TiB|PiB|fps|ms))?`;

globalThis.kestrovaVisualOrder = (source = globalThis.kestrovaNumbers) => {
  const pattern = new RegExp(source, "gu");
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const at = [];
  let text = "";
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    for (let i = 0; i < n.nodeValue.length; i++) at.push([n, i]);
    text += n.nodeValue;
  }
  const range = document.createRange();
  const out = [];
  for (const m of text.matchAll(pattern)) {
    const cells = [];
    for (let i = m.index; i < m.index + m[0].length; i++) {
      if (/\s/u.test(text[i])) continue;
      const [node, offset] = at[i];
      range.setStart(node, offset);
      range.setEnd(node, offset + 1);
      const r = range.getClientRects()[0];
      if (!r || r.width === 0) continue;
      cells.push({ c: text[i], x: r.left + r.width / 2, y: r.top + r.height / 2, h: r.height });
    }
    // Not drawn (a closed menu, a hidden layout): nothing to read.
    if (cells.length === 0) continue;
    const oneLine = cells.every((c) => Math.abs(c.y - cells[0].y) < cells[0].h / 2);
    const shown = [...cells].sort((a, b) => a.x - b.x).map((c) => c.c).join("");
    out.push({ text: m[0], logical: cells.map((c) => c.c).join(""), shown: oneLine ? shown : `(on two lines) ${shown}` });
  }
  return out;
};
