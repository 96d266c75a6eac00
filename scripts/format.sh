#!/usr/bin/env bash
# Formats every C and C++ file of ours with clang-format and the tree's
# .clang-format, or with --check only reports the files that differ from it.
#
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  list the files that are not formatted (status 1)
#
# "Ours" is what git tracks, less anything vendored or generated and the
# fuzz corpora. CLANG_FORMAT names another binary (Debian 12's clang-format
# is version 14, which the options are written for).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format.sh: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi

files=()
while IFS= read -r -d '' f; do
  case "$f" in
    */third_party/* | third_party/* | */vendor/* | vendor/* | */generated/* | fuzz/corpus*/* | fuzz/*/corpus*/*) continue ;;
  esac
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.cxx' '*.hh' '*.hpp')

if [ ${#files[@]} -eq 0 ]; then
  echo "format.sh: no files" >&2
  exit 2
fi

if [ "$check" = 0 ]; then
  "$clang_format" -i --style=file -- "${files[@]}"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file --dry-run --Werror -- "$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "format.sh: ${#unformatted[@]} file(s) not formatted as .clang-format asks:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Fix them with: scripts/format.sh   (or: clang-format -i FILE...)" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
