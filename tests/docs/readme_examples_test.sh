#!/usr/bin/env bash
# The README's and the manual pages' examples, as written, wherever they need no hardware:
#   readme_examples_test.sh SOURCE_DIR BIN_DIR
# - the build-dependency lines are scripts/deps.sh's lists;
# - no goto example names a fixed RA (one that is below the horizon half of each day);
# - every "tarvion-host --simulate ..." example runs and succeeds;
# - the INDI recipe, against tarvion-sim behind indiserver: its goto gets there, and with
#   a target below the horizon the recipe ends at once and says the goto failed.
set -uo pipefail
src=${1:?usage: $0 SOURCE_DIR BIN_DIR}
bin=${2:?usage: $0 SOURCE_DIR BIN_DIR}
readme="$src/README.md"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvion-readme.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"

# The example lines: README code lines (four spaces in), the man pages' .nf blocks with
# their "\-" as "-"; comments after " # " dropped.
readme_code() { sed -n 's/^    \(.*\)$/\1/p' "$readme" | sed 's/  *# .*$//'; }
man_code() {
  local page
  for page in "$src"/packaging/man/*.1; do
    sed -n '/^\.nf/,/^\.fi/p' "$page" | grep -v '^\.' | sed 's/\\-/-/g; s/^ *//'
  done
}

# --- build dependencies
. "$src/scripts/deps.sh"
mapfile -t dep_lines < <(sed -n '/^## Build dependencies/,/^## /p' "$readme" |
  sed -n 's/^    sudo apt-get install \(.*\)$/\1/p' | sed 's/  *#.*$//; s/  */ /g')
want=("${TARVION_DEPS_PLUGIN[*]}" "${TARVION_DEPS_INDI[*]}" "${TARVION_DEPS_PACKAGE[*]}" "${TARVION_DEPS_ALPACA[*]}")
if [ "${#dep_lines[@]}" -ne "${#want[@]}" ]; then
  fail "README's Build dependencies has ${#dep_lines[@]} apt-get lines, not ${#want[@]}"
else
  for i in "${!want[@]}"; do
    [ "${dep_lines[$i]}" = "${want[$i]}" ] ||
      fail "README's dependency line $((i + 1)) \"${dep_lines[$i]}\" is not scripts/deps.sh's \"${want[$i]}\""
  done
fi

# --- no fixed RA in a goto
while read -r line; do
  fail "a goto example with a fixed RA, refused below the horizon half of each day: $line"
done < <({ readme_code; man_code; } | grep -E 'tarvion-host .*goto ' | grep -vE 'goto ha:')
while read -r line; do
  fail "an INDI goto example with a fixed RA: $line"
done < <(readme_code | grep -E 'EQUATORIAL_EOD_COORD\.RA;DEC=[0-9.+-]')

# --- the host's simulated examples
mapfile -t host_examples < <({ readme_code; man_code; } | grep -E '^tarvion-host --simulate( |$)' | sort -u)
[ "${#host_examples[@]}" -gt 0 ] || fail "no tarvion-host --simulate example found"
for example in "${host_examples[@]}"; do
  read -ra words <<<"$example"
  echo "== $example"
  if ! timeout 300 "$bin/tarvion-host" "${words[@]:1}" >"$work/out" 2>&1; then
    fail "\"$example\" failed: $(cat "$work/out")"
  fi
done

# --- the INDI recipe
for tool in indiserver indi_setprop indi_getprop indi_eval; do
  if ! command -v "$tool" >/dev/null; then
    echo "no $tool (indi-bin): the INDI recipe is not run"
    exit $((failures > 0))
  fi
done
if [ ! -x "$bin/indi_tarvion_telescope" ]; then
  echo "no INDI driver built: the INDI recipe is not run"
  exit $((failures > 0))
fi
# The code block after "Connecting from the command line:".
recipe=$(awk '/^Connecting from the command line:/ { on = 1; next }
  on && /^    / { print substr($0, 5); seen = 1; next }
  on && seen { exit }' "$readme")
[ -n "$recipe" ] || fail "no INDI recipe after \"Connecting from the command line:\""
echo "$recipe" | grep -q '/dev/ttyUSB0' || fail "the INDI recipe names no /dev/ttyUSB0 to replace"

# Waits up to $2 seconds for the command $1 to succeed.
wait_until() {
  local limit=$(($(date +%s) + $2))
  until eval "$1"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

"$bin/tarvion-sim" --slew 30 >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
wait_until '[ -s "$work/sim.out" ]' 30 || fail "tarvion-sim printed no port"
port_path=$(head -n 1 "$work/sim.out")
# A port no socket of this machine has as its own (any state: one in TIME_WAIT blocks a
# bind too), below the range the kernel hands out to other tests' servers and clients.
port_in_use() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v h="$hex" 'FNR > 1 && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
server_port=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((10000 + RANDOM % 20000))
  port_in_use "$candidate" && continue
  # A local socket of its own too: indiserver's default one is shared by the machine.
  indiserver -r 0 -p "$candidate" -u "$work/indiserver.sock" "$bin/indi_tarvion_telescope" >"$work/server.log" 2>&1 &
  server=$!
  if wait_until "indi_getprop -p $candidate -t 1 Tarvion.CONNECTION.CONNECT >/dev/null 2>&1 || ! kill -0 $server 2>/dev/null" 30 &&
    kill -0 "$server" 2>/dev/null; then
    pids+=("$server")
    server_port=$candidate
    break
  fi
  wait "$server" 2>/dev/null
done
if [ -z "$server_port" ]; then
  fail "indiserver did not start: $(tail -n 5 "$work/server.log")"
  exit 1
fi

# The recipe as written, the sim's port for the real one and the server's port given to
# INDI's clients. $1: the change of the recipe's hour angle, for the refused case.
run_recipe() {
  local text=${recipe//\/dev\/ttyUSB0/$port_path}
  [ -z "$1" ] || text=${text//"$1"/"$2"}
  local started=$SECONDS
  timeout 300 bash -c "
    indi_setprop() { command indi_setprop -p $server_port \"\$@\"; }
    indi_eval() { command indi_eval -p $server_port \"\$@\"; }
    indi_getprop() { command indi_getprop -p $server_port \"\$@\"; }
    $text" >"$work/recipe.out" 2>&1
  recipe_rc=$?
  recipe_seconds=$((SECONDS - started))
}

echo "== the INDI recipe, port $port_path"
run_recipe "" ""
cat "$work/recipe.out"
[ "$recipe_rc" -eq 0 ] || fail "the INDI recipe ended with $recipe_rc"
grep -q "goto failed" "$work/recipe.out" && fail "the INDI recipe's goto failed"
indi_eval -p "$server_port" '"Tarvion.EQUATORIAL_EOD_COORD._STATE"==1' ||
  fail "the coordinates are not Ok after the recipe"

echo "== the INDI recipe with its target twelve hours away, below the horizon"
echo "$recipe" | grep -q ' + 1) % 24' || fail "the recipe's RA is not the sidereal time + 1 h"
run_recipe ' + 1) % 24' ' + 12) % 24'
cat "$work/recipe.out"
echo "(the recipe ended ${recipe_seconds}s after it started)"
grep -q "goto failed" "$work/recipe.out" || fail "the recipe did not say that the refused goto failed"
[ "$recipe_seconds" -lt 60 ] || fail "the recipe took ${recipe_seconds}s to end after a refused goto"

exit $((failures > 0))
