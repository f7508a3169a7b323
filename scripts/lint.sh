#!/usr/bin/env bash
# Static analysis of our own C++: the plug-in (mountplugins/Tarvion/), the
# loader (pluginloader/), the sky clock (sky/), the simulator (simulator/),
# the host services (services/), the hosting layer (hosting/), and the hosts:
# tarvion-host (cli/), the INDI driver (indi/) and the Alpaca server (alpaca/). clang-tidy with the
# checks of .clang-tidy, then cppcheck, both reading the compile database of the configuration in
# build/lint; then the style of .clang-format (scripts/format.sh --check).
# Any finding fails the script; every check that is off says why, in
# .clang-tidy or beside its suppression below. Tests, fuzz targets and the
# benchmark are not linted, but are held to the style.
#
#   scripts/lint.sh
#   TARVION_LINT_FORMAT=0 scripts/lint.sh   # without the format check
set -euo pipefail
cd "$(dirname "$0")/.."

# The format check; 0 leaves it out while a change is still being shaped.
check_format=${TARVION_LINT_FORMAT:-1}

# Folders whose sources are linted, as they appear in compiled file paths.
folders='mountplugins/Tarvion|pluginloader|sky|simulator|services|hosting|cli|indi|alpaca'

build=build/lint
# Every folder's parts must be configured: a missing library fails here, naming its package.
cmake -S . -B "$build" -G Ninja -DTARVION_TOOLS=ON -DTARVION_TESTS=OFF -DTARVION_FUZZ=OFF \
  "-DTARVION_REQUIRED_PARTS=indi-driver;alpaca-server;qt-dialog" >/dev/null
# The generated headers the sources include (the version stamp) are made by the build, not by configure.
cmake --build "$build" --target tarvion_version_stamp >/dev/null
root=$(pwd)

# Every compiled source of those folders, as the build compiles it.
mapfile -t sources < <(
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep -v "^$root/build/" | grep -E "^$root/($folders)/" | sort -u)
for f in ${folders//|/ }; do
  n=$(printf '%s\n' "${sources[@]}" | grep -c "^$root/$f/" || true)
  [ -d "$f" ] && echo "   $f: $n files"
done

status=0

echo "== clang-tidy (${#sources[@]} files)"
# clang-tidy counts the system headers' suppressed warnings on stderr: noise.
# Findings fail the script after cppcheck has run too (set -e does not stop
# an "if").
if ! printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1 |
  { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }; then
  status=1
fi

echo "== cppcheck"
cppcheck_suppressions=(
  # The host's standard headers are not analysed, only our own code.
  --suppress=missingIncludeSystem
  # logMessage and getNbSlewRates are operations of the controller object
  # that the driver calls as members (the first is an empty hook kept for
  # its callers); making them static changes nothing.
  "--suppress=functionStatic:*mountplugins/Tarvion/Tarvion.h"
  # A plain loop over a small table reads as well as an algorithm call.
  --suppress=useStlAlgorithm
  # The host's constructors name a parameter after the member it sets with
  # an "In" suffix, the declaration without it.
  "--suppress=funcArgNamesDifferent:*services/*"
  "--suppress=funcArgNamesDifferent:*hosting/*"
  "--suppress=funcArgNamesDifferent:*cli/*"
  "--suppress=funcArgNamesDifferent:*alpaca/*"
  # The step handlers are reached through the step table's member
  # pointers, which cppcheck does not follow.
  "--suppress=unusedPrivateFunction:*cli/steps.h"
  # A session copies its options once, when it starts.
  "--suppress=passedByValue:*cli/steps.cpp"
  # The simulator's command handlers share one member-pointer type in the
  # command table, so the ones that only read cannot be const.
  "--suppress=functionConst:*simulator/controller_model.h"
)
cppcheck_filters=()
for f in ${folders//|/ }; do
  cppcheck_filters+=("--file-filter=*$f/*")
done
# unusedFunction is not enabled: the host reaches the driver through virtual
# tables only, which cppcheck does not follow.
cppcheck --project="$build/compile_commands.json" "${cppcheck_filters[@]}" \
  -i "$root/$build" \
  --enable=warning,style,performance,portability --inconclusive --std=c++17 \
  --error-exitcode=1 -q "${cppcheck_suppressions[@]}" \
  --template='{file}:{line}: {severity}: {message} [{id}]' || status=1

if [ "$check_format" = 1 ]; then
  echo "== clang-format"
  scripts/format.sh --check || status=1
else
  echo "== clang-format: not checked (TARVION_LINT_FORMAT=0)"
fi

if [ "$status" -eq 0 ]; then
  echo "lint: no findings"
fi
exit "$status"
