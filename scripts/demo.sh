#!/usr/bin/env bash
# The main job on an already built tree (argument: the build directory): rack-host on the
# built-in simulated rack, in a fresh instance root, with the clock sped up so that the
# first poll (at a random 0 to 60 s) comes within seconds and the 60 s interval takes 3 s.
# Prints the rack after the first poll and the rackctl lines to try on this instance,
# then only what changes (the check line, and the lines of the tables that differ),
# until Ctrl-C. With --snmp (second argument), snmpd and rack-snmp serve the rack on
# 127.0.0.1 (port RACKAGENT_DEMO_SNMP_PORT, default 1161) beside it.
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
with_snmp=0
[ "${2:-}" = "--snmp" ] && with_snmp=1
snmp_port=${RACKAGENT_DEMO_SNMP_PORT:-1161}
scale=${RACKAGENT_DEMO_TIME_SCALE:-0.05}

root=$(mktemp -d "${TMPDIR:-/tmp}/rackagent-demo.XXXXXX")
export RACKAGENT_ROOT="$root"
unset RACKAGENT_RACK RACKAGENT_LIBRARY_PATH RACKAGENT_FAILPOINTS
log="$root/rack-host.log"
health_log="$root/rack-healthd.log"
rackctl() { "$build/bin/rackctl" --root "$root" "$@"; }
host=
healthd=
snmp_pids=()

# Every process the demo started ends, and the root goes with it, whichever way the demo
# ends: Ctrl-C or SIGTERM (exit status 0), rack-host ending or an error (status 1).
stop() {
  trap - INT TERM EXIT
  set +e
  for pid in "${snmp_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "$host" ] && kill -0 "$host" 2>/dev/null; then
    echo
    echo "stopping rack-host..."
    kill -TERM "$host" 2>/dev/null
    wait "$host" 2>/dev/null
  fi
  if [ -n "$healthd" ]; then
    kill -TERM "$healthd" 2>/dev/null
    wait "$healthd" 2>/dev/null
  fi
  [ -f "$log" ] && sed 's/^/  /' "$log"
  if [ -s "$health_log" ]; then
    echo "rack-healthd received (last lines of $health_log):"
    tail -n 6 "$health_log" | sed 's/^/  /'
  fi
  rm -rf "$root"
}
trap stop EXIT
trap 'stop; exit 0' INT TERM

# The health driver's device, which the agent reads and writes back after alerts; every
# block it receives goes to its log.
"$build/bin/rack-healthd" --root "$root" --log "$health_log" 2>"$root/rack-healthd.err" &
healthd=$!
"$build/bin/rack-host" --root "$root" --foreground --time-scale "$scale" >"$log" 2>&1 &
host=$!

echo "rack-host (pid $host) on the built-in simulated rack, instance root $root"
echo "rack-healthd (pid $healthd) serves the health driver's device; its log: $health_log"
echo "clock scale $scale: the first poll comes at a random point within $(awk "BEGIN{print 60*$scale}") s"

# A published MibStats carries the overall condition; the enclosure tables follow the
# first poll. Wait for both (at most the whole first-poll window plus a margin).
published() { local out; out=$(rackctl show --json 2>/dev/null) && [[ $out == *'"CommonEnclosure000"'* ]]; }
deadline=$((SECONDS + 30))
until published; do
  if ! kill -0 "$host" 2>/dev/null; then
    echo "rack-host ended before the first poll:"
    exit 1
  fi
  if [ $SECONDS -ge $deadline ]; then
    echo "no poll was published within 30 s"
    exit 1
  fi
  sleep 0.2
done

rackctl show
echo

# The on/off set through the agent's own entry, from this shell's process, and the
# health exchange that follows an alert burst.
switch_of() { rackctl show --json | grep -m1 '"switchState"' | tr -dc '0-9'; }
echo "rackctl set 1 off, then on again (switch state 4 is off, 3 on):"
rackctl set 1 off && rackctl poll >/dev/null && echo "  switch state now $(switch_of)"
rackctl set 1 on && rackctl poll >/dev/null && echo "  switch state now $(switch_of)"
echo "an alert (a fuse blows and is replaced); the agent then reads the health driver and"
echo "writes the block back (see $health_log)"
rackctl alert fuse-blown 0x20 3 >/dev/null && rackctl alert fuse-replaced 0x20 3 >/dev/null || true
echo

if [ "$with_snmp" = 1 ]; then
  # snmpd as AgentX master on 127.0.0.1 only (no SMUX port), its state in the root.
  # Its persistent state apart from its configuration, which it would overwrite.
  # Reads with the community public; sets only as the SNMPv3 user rackset, whose pass
  # phrase is made for this run (in the root, which is this user's alone).
  mkdir -m 0700 "$root/snmpd" "$root/snmpd/state"
  phrase=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  printf '%s\n' "[snmp] persistentDir $root/snmpd/state" "master agentx" \
    "agentXSocket unix:$root/snmpd/agentx.sock" "agentXPerms 0600 0700" "agentXTimeout 10" \
    "agentXRetries 0" "rocommunity public 127.0.0.1" "rwuser -s usm rackset priv" \
    "createUser rackset SHA-256 \"$phrase\" AES \"$phrase\"" >"$root/snmpd/snmpd.conf"
  MIBS= SNMP_PERSISTENT_DIR="$root/snmpd/state" /usr/sbin/snmpd -f -C -c "$root/snmpd/snmpd.conf" \
    -p "$root/snmpd/snmpd.pid" -Lf "$root/snmpd/snmpd.log" -I -smux "udp:127.0.0.1:$snmp_port" &
  snmp_pids+=($!)
  "$build/bin/rack-snmp" --root "$root" --agentx-socket "unix:$root/snmpd/agentx.sock" \
    >"$root/rack-snmp.log" 2>&1 &
  snmp_pids+=($!)
  mibs=$(cd "$(dirname "$0")/.." && pwd)/snmp/mib
  echo "SNMP: snmpd on 127.0.0.1:$snmp_port with rack-snmp; read the rack with"
  echo "  SNMP_PERSISTENT_DIR=$root/snmpd/state MIBDIRS=$mibs:$mibs/base MIBS=SNMPv2-MIB:RACK-AGENT-MIB \\"
  echo "    snmpwalk -v2c -c public 127.0.0.1:$snmp_port rackAgentMIB"
  echo "and switch enclosure 2 off with"
  echo "    snmpset -v3 -l authPriv -u rackset -a SHA-256 -A $phrase -x AES -X $phrase -t 5 \\"
  echo "      127.0.0.1:$snmp_port RACK-AGENT-MIB::rackEnclosureSwitchState.1.2 i 4"
  echo
fi
# The tables without their first line (the publication's age changes every time), taken
# before the lines below invite changes. A failing read (the store busy, the host gone)
# shows as what rackctl said.
tables() { rackctl show 2>&1 | sed -e '/^Published .* ago by rack-host/d' || true; }
checked() { rackctl check 2>&1 | sed -e 's/, published .* ago//' || true; }
last_check=$(checked)
last_tables=$(tables)
me="$build/bin/rackctl --root $root"
cat <<EOT
Try, in another terminal, on this instance:
  alias rackctl='$me'
  rackctl status                           the host's view: last poll, bus link, next poll
  rackctl check                            one line and a monitoring plugin's exit status
  rackctl alert supply-failed PWR-ENC-A 1  a power supply fails ("rackctl alert list": all)
  rackctl alert fail-read                  every bus read fails ("alert clear-faults" ends it)
  rackctl poll                             poll now
  rackctl show                             the records
  rackctl alert supply-ok PWR-ENC-A 1      and it is healthy again
Polling every $(awk "BEGIN{print 60*$scale}") s; from now on only what changes is shown. Ctrl-C stops.
EOT

while kill -0 "$host" 2>/dev/null; do
  sleep 1
  check=$(checked)
  now=$(tables)
  if [ "$check" != "$last_check" ]; then
    echo "$(date +%T)  $check"
    last_check=$check
  fi
  if [ "$now" != "$last_tables" ]; then
    # diff exits 1 when the tables differ, which is the point here.
    { diff <(echo "$last_tables") <(echo "$now") || true; } |
      sed -n -e 's/^< /  was: /p' -e 's/^> /  now: /p' | sed "s/^/$(date +%T)/"
    last_tables=$now
  fi
done
echo "rack-host ended"
exit 1
