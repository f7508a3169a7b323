#!/usr/bin/env bash
# Static analysis of the plug-in's sources (mountplugins/Tarvion/*.cpp):
# clang-tidy with the checks of .clang-tidy, then cppcheck. Both read the
# compile database of a plug-in-only configuration in build/lint. Any
# finding fails the script; every check that is off says why, in .clang-tidy
# or beside its suppression below.
#
#   scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/lint
cmake -S . -B "$build" -G Ninja -DTARVION_TOOLS=OFF -DTARVION_TESTS=OFF -DTARVION_FUZZ=OFF >/dev/null

status=0
sources=(mountplugins/Tarvion/*.cpp)

echo "== clang-tidy (${#sources[@]} files)"
# clang-tidy counts the system headers' suppressed warnings on stderr: noise.
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1 |
  { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }
[ "${PIPESTATUS[1]}" -eq 0 ] || status=1

echo "== cppcheck"
cppcheck_suppressions=(
  # The host's standard headers are not analysed, only our own code.
  --suppress=missingIncludeSystem
  # logMessage and getNbSlewRates are operations of the controller object
  # that the driver calls as members (the first is an empty hook kept for
  # its callers); making them static changes nothing.
  "--suppress=functionStatic:*mountplugins/Tarvion/Tarvion.h"
)
# unusedFunction is not enabled: the host reaches the driver through virtual
# tables only, which cppcheck does not follow.
cppcheck --project="$build/compile_commands.json" \
  --file-filter="*mountplugins/Tarvion/*" \
  --enable=warning,style,performance,portability --inconclusive --std=c++17 \
  --error-exitcode=1 -q "${cppcheck_suppressions[@]}" \
  --template='{file}:{line}: {severity}: {message} [{id}]' || status=1

if [ "$status" -eq 0 ]; then
  echo "lint: no findings"
fi
exit "$status"
