#!/usr/bin/env bash
# Builds what the main job runs (rack-host with the agent and the simulated bus, rackctl;
# rack-snmp with --snmp) and runs it on the built-in simulated rack.
# --snmp also serves the rack over SNMP (snmpd and rack-snmp on 127.0.0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset default >/dev/null
targets=(rack-host rackctl)
[ "${1:-}" = "--snmp" ] && targets+=(rack-snmp)
cmake --build --preset default -j "$(nproc)" --target "${targets[@]}"
exec bash scripts/demo.sh build/default "$@"
