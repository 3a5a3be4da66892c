import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

import { NOTICES_LIMIT, npmPackages, parseLibraries, renderNotices } from "./notices";

const workspace = new URL("../../", import.meta.url).pathname;

describe("third-party notices", () => {
  it("list the shipped npm packages with their licence texts, and no development tools", () => {
    const pkgs = npmPackages(workspace);
    const names = pkgs.map((p) => p.name);
    expect(names).toContain("react");
    expect(names).toContain("react-dom");
    expect(names).not.toContain("vite");
    expect(names).not.toContain("vitest");
    expect(pkgs.find((p) => p.name === "react")!.texts.join()).toMatch(/Permission is hereby granted/);
  });

  it("read the program's library list and refuse a malformed line", () => {
    const list = parseLibraries(readFileSync(new URL("../../../cmake/third_party_libraries.txt", import.meta.url), "utf8"));
    expect(list.find((l) => l.name === "OpenSSL")).toEqual({ name: "OpenSSL", license: "Apache-2.0", debian: "libssl3" });
    expect(() => parseLibraries("a | b\n")).toThrow(/line 1/);
    expect(parseLibraries("# only a comment\n\n")).toEqual([]);
  });

  it("copy a package's copyright file when there is one, name it otherwise, and stay within the page's limit", () => {
    const text = renderNotices(
      [{ name: "x", version: "1", license: "MIT", texts: [] }],
      [
        { name: "A", license: "ISC", debian: "liba" },
        { name: "B", license: "MIT", debian: "libb" },
      ],
      (pkg) => (pkg === "liba" ? "Copyright A\n" : null),
    );
    expect(text).toContain("--- x 1 (MIT) ---\n\nLicence: MIT");
    expect(text).toContain("--- A (ISC) ---\n\nCopyright A\n");
    expect(text).toContain("/usr/share/doc/libb/copyright");
    const huge = { name: "y", version: "1", license: "MIT", texts: ["z".repeat(NOTICES_LIMIT)] };
    expect(() => renderNotices([huge], [], () => null)).toThrow(/more than/);
  });
});
