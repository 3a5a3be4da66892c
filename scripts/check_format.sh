#!/bin/sh
# Checks that C++ sources follow the repository's .clang-format, with clang-format 16 (the
# version is pinned: another version formats some constructs differently).
#
#   scripts/check_format.sh            # files changed against main (committed or not)
#   scripts/check_format.sh <base>     # files changed against another commit
#   scripts/check_format.sh --all      # every source under src/, testing/, bench/, fuzz/
#
# Exits 1 and lists the files that differ; reformat them with
#   clang-format-16 -i --style=file:.clang-format <files>
set -eu
root=$(git rev-parse --show-toplevel)
cd "$root"
formatter=${CLANG_FORMAT:-clang-format-16}
command -v "$formatter" >/dev/null 2>&1 || {
  echo "check_format: $formatter not found (apt-get install clang-format-16)" >&2
  exit 2
}
case "$("$formatter" --version)" in
  *"version 16."*) ;;
  *) echo "check_format: $formatter is not clang-format 16" >&2; exit 2 ;;
esac

if [ "${1:-}" = "--all" ]; then
  files=$(git ls-files -- 'src/*.h' 'src/*.cpp' 'src/*.inc' 'testing/*.h' 'testing/*.cpp' \
                          'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp')
else
  base=$(git merge-base "${1:-main}" HEAD)
  files=$( (git diff --name-only --diff-filter=ACMR "$base"; git ls-files --others --exclude-standard) |
          grep -E '^(src|testing|bench|fuzz)/.*\.(h|cpp|inc)$' | sort -u || true)
fi

# One formatter process per batch of files, as many batches at a time as there are cores: a
# process per file spent most of its time starting up. The layering checker's planted tree is
# never built or formatted.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
for f in $files; do [ -f "$f" ] && echo "$f"; done | grep -v '^testing/layering_fixture/' |
  xargs -r -P "$(nproc)" -n 64 "$formatter" --style=file:"$root/.clang-format" --dry-run --Werror \
    >/dev/null 2>"$out" || rc=$?
bad=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$out" | sort -u)
if [ "$rc" -ne 0 ] && [ -z "$bad" ]; then
  # It failed for another reason (a file it cannot read or parse): show what it said.
  cat "$out" >&2
  echo "check_format: $formatter failed" >&2
  exit 2
fi
if [ -n "$bad" ]; then
  echo "check_format: not formatted:"
  for f in $bad; do echo "  $f"; done
  exit 1
fi
echo "check_format: ok"
