#!/usr/bin/env bash
# Builds everything, then drives the plug-in through a short tour against the
# built-in controller simulator: link, firmware, position, goto, tracking, a
# meridian passage with the automatic flip, park and unpark. Needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tarvion_install_deps

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

host="$(pwd)/build/default/bin/tarvion-host"
demo="$(mktemp -d "${TMPDIR:-/tmp}/tarvion-demo.XXXXXX")"
# The host keeps its log and the plug-in's in $XDG_STATE_HOME/tarvion-host:
# keep the demo's apart.
export XDG_STATE_HOME="$demo/state"
log="$XDG_STATE_HOME/tarvion-host/TarvionLog.txt"
unset DISPLAY WAYLAND_DISPLAY

# Meridian behaviour Flip: once the mount has tracked past the meridian, the
# next position read starts one flip slew to the same coordinates.
cat >"$demo/settings.ini" <<'EOF'
[TarvionX2]
MERIDIAN=1
FLIPHOUR=0
HOURSEAST=0
HOURSWEST=0
EOF

# The simulator and the host share one sky clock, here 30 times faster than
# real time: a target 2 minutes east of the meridian crosses it in 4 seconds.
speed=30
echo
echo "== tour: tarvion-host --simulate --speed $speed (settings in $demo/settings.ini)"
echo
set +e
"$host" --simulate --speed "$speed" --settings "$demo/settings.ini" \
  firmware \
  position \
  limits \
  goto ha:-0:02 +30 \
  track sidereal \
  tracking \
  pier \
  monitor 10 \
  pier \
  park \
  position \
  unpark \
  tracking
status=$?
set -e
echo
if [ "$status" -eq 0 ]; then
  echo "== tour complete. The plug-in's diagnostic log (it notes failures only): $log"
else
  echo "== tour failed with status $status (see the line above). The plug-in's diagnostic log: $log"
fi
exit "$status"
