#!/usr/bin/env bash
# Builds the product and runs the main job on the built-in simulated rack.
# --snmp also serves the rack over SNMP (snmpd and rack-snmp on 127.0.0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec bash scripts/demo.sh build/default "$@"
