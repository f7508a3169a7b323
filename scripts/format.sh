#!/usr/bin/env bash
# The tree's one C++ style (.clang-format) over every tracked C++ file but
# licensedinterfaces/, which is the host's contract, kept exactly as given.
#   scripts/format.sh           rewrite the files in the style
#   scripts/format.sh --check   change nothing; fail on any file out of style
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed" >&2
  exit 1
fi
case "${1:-}" in
  "") args=(-i) ;;
  --check) args=(--dry-run -Werror) ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
git ls-files -z '*.cpp' '*.h' ':!:licensedinterfaces/*' | xargs -0 clang-format "${args[@]}"
