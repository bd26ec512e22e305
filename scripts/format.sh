#!/usr/bin/env bash
# Formats every C and C++ source under src/, tests/ and bench/ in place by .clang-format.
# Usage: scripts/format.sh [--check]
#   --check  changes nothing: lists the files that differ from the formatter's output and
#            exits 1 if there are any (scripts/check-format.sh, which CI runs).
# CLANG_FORMAT names the formatter (default clang-format). CI uses Debian 12's, version
# 14; another version may lay some lines out differently.
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "format: $formatter not found (Debian package clang-format; scripts/install-deps.sh installs it)" >&2
  exit 2
fi
version=$("$formatter" --version)
case "$version" in
  *" version 14."*) ;;
  *) echo "format: warning: CI formats with clang-format 14, this is: $version" >&2 ;;
esac

# The sources the rule covers, in one place.
sources() {
  find src tests bench -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -z
}

# A bad .clang-format fails here once, not as a "difference" in every file.
"$formatter" --dump-config >/dev/null

if ! $check; then
  sources | xargs -0 -n 16 -P "$(nproc)" "$formatter" -i
  exit 0
fi
# One line per file that does not pass ("differs" or the formatter's own failure), so
# the parallel runs never mix their reports.
verdicts=$(sources | xargs -0 -n 16 -P "$(nproc)" sh -c '
  for f; do
    out=$("$0" --dry-run --Werror "$f" 2>&1) && continue
    case $out in
      *"code should be clang-formatted"*) echo "differs $f" ;;
      *) echo "failed $f: $(echo "$out" | head -n 1)" ;;
    esac
  done' "$formatter")
[ -z "$verdicts" ] && exit 0
if grep -q '^failed ' <<<"$verdicts"; then
  echo "format: the formatter failed on:" >&2
  sed -n 's/^failed /  /p' <<<"$verdicts" >&2
fi
if grep -q '^differs ' <<<"$verdicts"; then
  echo "format: these files differ from .clang-format (scripts/format.sh formats them):" >&2
  sed -n 's/^differs /  /p' <<<"$verdicts" | sort >&2
fi
exit 1
