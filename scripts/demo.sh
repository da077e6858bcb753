#!/usr/bin/env bash
# The main job on an already built tree (argument: the build directory): rack-host on the
# built-in simulated rack, in a fresh instance root, with the clock sped up so that the
# first poll (at a random 0 to 60 s) comes within seconds and the 60 s interval takes 3 s.
# Prints the rack after the first poll, then the overall condition once per interval,
# until Ctrl-C.
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
scale=${RACKAGENT_DEMO_TIME_SCALE:-0.05}

root=$(mktemp -d "${TMPDIR:-/tmp}/rackagent-demo.XXXXXX")
export RACKAGENT_ROOT="$root"
unset RACKAGENT_RACK RACKAGENT_LIBRARY_PATH RACKAGENT_FAILPOINTS
log="$root/rack-host.log"
rackctl() { "$build/bin/rackctl" --root "$root" "$@"; }

"$build/bin/rack-host" --root "$root" --foreground --time-scale "$scale" >"$log" 2>&1 &
host=$!

stop() {
  trap - INT TERM EXIT
  if kill -0 "$host" 2>/dev/null; then
    echo
    echo "stopping rack-host..."
    kill -TERM "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
  fi
  sed 's/^/  /' "$log"
  rm -rf "$root"
}
trap stop EXIT
trap 'stop; exit 0' INT TERM

echo "rack-host (pid $host) on the built-in simulated rack, instance root $root"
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
echo "polling every $(awk "BEGIN{print 60*$scale}") s; Ctrl-C stops."
while kill -0 "$host" 2>/dev/null; do
  sleep "$(awk "BEGIN{print 60*$scale}")"
  shown=$(rackctl show 2>&1) || true
  echo "$(date +%T)  $(grep -m1 '^Overall condition' <<<"$shown" || echo "$shown" | head -1)"
done
echo "rack-host ended"
exit 1
