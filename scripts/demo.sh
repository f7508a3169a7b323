#!/usr/bin/env bash
# Builds the plug-in and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tarvion_install_deps
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "Plug-in built: $(pwd)/build/default/plugin/libTarvion.so"
