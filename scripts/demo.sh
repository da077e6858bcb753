#!/usr/bin/env bash
# The main job, on an already built tree (argument: the build directory).
set -euo pipefail
build=${1:-build/default}
if [ ! -x "$build/bin/rack-host" ]; then
  echo "platform self-check:"
  "$build/bin/rack-selfcheck"
  echo "The agent is not built yet: there is no host to run on the simulated rack."
  exit 0
fi
