// Writes "/THIRD_PARTY_NOTICES.txt" at the web build: the licences of the npm packages that the
// pages ship (the lock's packages that are not development-only) with their licence files, and
// the C++ libraries of the program (cmake/third_party_libraries.txt) with the copyright files
// their Debian packages install. The settings page shows it; the page refuses a text longer than
// 4,194,304 characters, and so does this build.
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

export const NOTICES_FILE = "THIRD_PARTY_NOTICES.txt";
export const NOTICES_LIMIT = 4_194_304;
/** A copyright file larger than this is named, not copied (Boost's runs to megabytes). */
export const COPY_LIMIT = 300 * 1024;

export interface NpmPackage {
  name: string;
  version: string;
  license: string;
  texts: string[];
}

export interface Library {
  name: string;
  license: string;
  debian: string;
}

/** The packages the pages ship: every non-development package of the lock, with its licence files. */
export function npmPackages(workspace: string): NpmPackage[] {
  const lock = JSON.parse(readFileSync(join(workspace, "package-lock.json"), "utf8")) as {
    packages?: Record<string, { version?: string; license?: string; dev?: boolean; devOptional?: boolean }>;
  };
  const out: NpmPackage[] = [];
  for (const [path, p] of Object.entries(lock.packages ?? {})) {
    if (!path.startsWith("node_modules/") || p.dev || p.devOptional) continue;
    const name = path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length);
    if (!p.license) throw new Error(`notices: ${name} names no licence`);
    const dir = join(workspace, path);
    const texts = existsSync(dir)
      ? readdirSync(dir)
          .filter((f) => /^(licen[cs]e|copying|notice)(\.|$)/i.test(f))
          .sort()
          .map((f) => readFileSync(join(dir, f), "utf8").trim())
      : [];
    out.push({ name, version: p.version ?? "", license: p.license, texts });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

/** The C++ library list: "name | licence | Debian package" lines; "#" starts a comment. */
export function parseLibraries(text: string): Library[] {
  const out: Library[] = [];
  for (const [i, raw] of text.split("\n").entries()) {
    const line = raw.replace(/#.*/, "").trim();
    if (line === "") continue;
    const parts = line.split("|").map((s) => s.trim());
    if (parts.length !== 3 || parts.some((s) => s === "")) {
      throw new Error(`notices: library list line ${i + 1}: want "name | licence | package"`);
    }
    out.push({ name: parts[0]!, license: parts[1]!, debian: parts[2]! });
  }
  return out;
}

function section(title: string): string {
  return `${title}\n${"=".repeat(title.length)}\n\n`;
}

/** The notices text; readCopyright answers a Debian package's copyright file, or null. */
export function renderNotices(npm: NpmPackage[], libs: Library[], readCopyright: (pkg: string) => string | null): string {
  let out = "Kestrova: third-party notices\n\n";
  out += section("Libraries of the pages (npm)");
  for (const p of npm) {
    out += `--- ${p.name} ${p.version} (${p.license}) ---\n\n`;
    out += p.texts.length > 0 ? p.texts.join("\n\n") + "\n\n" : `Licence: ${p.license}\n\n`;
  }
  out += section("Libraries of the program");
  for (const l of libs) {
    out += `--- ${l.name} (${l.license}) ---\n\n`;
    const text = readCopyright(l.debian);
    out +=
      text !== null && text.trim() !== ""
        ? text.trim() + "\n\n"
        : `Licence: ${l.license}. The full notice is installed with the system package ${l.debian} (/usr/share/doc/${l.debian}/copyright).\n\n`;
  }
  if (out.length > NOTICES_LIMIT) throw new Error(`notices: ${out.length} characters, more than ${NOTICES_LIMIT}`);
  return out;
}

function debianCopyright(pkg: string): string | null {
  const path = `/usr/share/doc/${pkg}/copyright`;
  try {
    if (statSync(path).size > COPY_LIMIT) return null;
    return readFileSync(path, "utf8");
  } catch {
    return null;
  }
}

/** The build step: emits the notices beside the pages. */
export function thirdPartyNotices(workspace: string, libraryList: string): Plugin {
  return {
    name: "kestrova-third-party-notices",
    apply: "build",
    generateBundle() {
      const text = renderNotices(npmPackages(workspace), parseLibraries(readFileSync(libraryList, "utf8")), debianCopyright);
      this.emitFile({ type: "asset", fileName: NOTICES_FILE, source: text });
    },
  };
}
