// The pages' build. Every page is one HTML file in this folder (its code in src/pages/<name>/)
// and becomes one entry; the pages share src/client/. The program embeds the output and serves
// it under a Content-Security-Policy that allows files of its own origin only, so the build
// emits files and nothing inline: no inline scripts or styles, no data: URLs, and a check
// below refuses any HTML that would need them. Test pages (test/*.html) are built with the
// others and kept out of the program by the embedding step.
import { createHash } from "node:crypto";
import { readdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

import { thirdPartyNotices } from "./src/build/notices.js";

const here = import.meta.dirname;

// The HTML files of dir, keyed by their output name without ".html".
function pages(dir: string, prefix: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of readdirSync(resolve(here, dir))) {
    if (f.endsWith(".html")) out[prefix + f.slice(0, -5)] = resolve(here, dir, f);
  }
  return out;
}

// Fails the build when an emitted page carries an inline script, style or event handler.
function filesOnly(): Plugin {
  return {
    name: "kestrova-files-only",
    enforce: "post",
    generateBundle(_, bundle) {
      for (const [name, out] of Object.entries(bundle)) {
        if (out.type !== "asset" || !name.endsWith(".html")) continue;
        const html = String(out.source);
        const inline =
          /<script(?![^>]*\bsrc=)[^>]*>/i.exec(html) ??
          /<style[\s>]/i.exec(html) ??
          /\sstyle=/i.exec(html) ??
          /\son[a-z]+=/i.exec(html);
        if (inline) this.error(`${name}: inline content is refused by the pages' policy: ${inline[0]}`);
      }
    },
  };
}

// Gives every script and module preload of an emitted page a sha384 integrity attribute over
// the emitted file, so that the engine refuses a script that is not the one built with it.
// Fails the build for a script it cannot find among the emitted files.
function integrity(): Plugin {
  return {
    name: "kestrova-integrity",
    enforce: "post",
    generateBundle(_, bundle) {
      const digest = (file: string): string | undefined => {
        const out = bundle[file];
        if (!out) return undefined;
        const bytes = out.type === "chunk" ? out.code : out.source;
        return "sha384-" + createHash("sha384").update(bytes).digest("base64");
      };
      for (const [name, out] of Object.entries(bundle)) {
        if (out.type !== "asset" || !name.endsWith(".html")) continue;
        const tag = /<(script|link)\b([^>]*)>/gi;
        out.source = String(out.source).replace(tag, (whole, kind: string, attrs: string) => {
          const isScript = kind.toLowerCase() === "script";
          if (!isScript && !/\brel=["']?modulepreload\b/i.test(attrs)) return whole;
          const ref = /\b(?:src|href)=["']([^"']+)["']/i.exec(attrs)?.[1];
          if (!ref || /\bintegrity=/i.test(attrs)) return whole;
          const hash = digest(ref.replace(/^\//, ""));
          if (!hash) this.error(`${name}: ${ref} is not an emitted file`);
          return `<${kind}${attrs} integrity="${hash}">`;
        });
      }
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [integrity(), filesOnly(), thirdPartyNotices(here, resolve(here, "../cmake/third_party_libraries.txt"))],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Everything as files: the policy refuses data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: { ...pages(".", ""), ...pages("test", "test/") },
      output: {
        // Stable names: the program serves without caching, and unchanged pages then embed
        // unchanged.
        // A test page's code stays beside it under test/, out of the program with it.
        entryFileNames: (c) => (c.name.startsWith("test/") ? "[name].js" : "js/[name].js"),
        chunkFileNames: "js/[name].js",
        assetFileNames: (a) =>
          a.originalFileNames.some((f) => /^(src\/)?test\//.test(f))
            ? "test/[name][extname]"
            : "static/[name][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
