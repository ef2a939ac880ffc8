#!/usr/bin/env bash
# The main job (a content round trip against the built-in instrument
# simulator) arrives with content transfer. Until then this sets the machine
# up and builds the libraries, and says plainly that there is no main job yet.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
echo "No main job yet: content transfer against the simulator is not built in this release."
