#!/usr/bin/env bash
# scripts/check-includes.sh discipline on small trees: each case writes its files beside
# the rules below and expects the check's status and a line of its report.
set -uo pipefail
CHECK="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

BASE_RULES='generated gen.h
a    <std> b/include
b'

put() {  # put FILE LINE...
  mkdir -p "$TREE/$(dirname "$1")"
  local file=$1
  shift
  printf '%s\n' "$@" >"$TREE/$file"
}

# Every case has b's public and private headers.
tree_of() {
  put b/include/pub.h '#include "priv.h"'
  put b/src/priv.h '#include <sys/socket.h>'
}
case_clean() {
  put a/x.cpp '#include "pub.h"' '#include "own.h"' '#include "gen.h"' '#include <vector>'
  put a/own.h '#include <cstdint>'
}
case_private() { put a/x.cpp '#include "priv.h"'; }
case_climbing() { put a/x.cpp '#include "../b/include/pub.h"'; }
case_unknown() { put a/x.cpp '#include "missing.h"'; }
case_not_standard() { put a/x.cpp '#include <sys/socket.h>'; }
case_no_rule() { put c/z.cpp '#include <vector>'; }
case_cycle() {
  RULES+=$'\nb    a/include'
  put a/include/a_pub.h '#include "pub.h"'
  put b/src/y.cpp '#include "a_pub.h"'
}
case_path_tail() { put a/x.cpp '#include "include/pub.h"'; }

# name           status  a line of the report
CASES=(
  "clean         0"
  "private       1       a/x.cpp: \"priv.h\" (b/src/priv.h) is not allowed in a"
  "climbing      1       a/x.cpp: \"../b/include/pub.h\" climbs out of its folder; include the header by name"
  "unknown       1       a/x.cpp: \"missing.h\" is no header of the tree"
  "not_standard  1       a/x.cpp: <sys/socket.h> is not a standard header"
  "no_rule       1       c/z.cpp: no line of scripts/include-rules covers its folder"
  "cycle         1       the folders include each other in a cycle"
  "path_tail     0"
)

failed=0
for row in "${CASES[@]}"; do
  read -r name status message <<<"$row"
  TREE=$WORK/$name
  RULES=$BASE_RULES
  tree_of
  "case_$name"
  put scripts/include-rules "$RULES"
  output=$(bash "$CHECK" discipline "$TREE" 2>&1)
  got=$?
  if [ "$got" != "$status" ]; then
    echo "$name: status $got, expected $status; report:"$'\n'"$output"
    failed=1
  elif [ -n "$message" ] && ! grep -qxF -- "$message" <<<"$output"; then
    echo "$name: the report lacks: $message"$'\n'"report:"$'\n'"$output"
    failed=1
  elif [ -z "$message" ] && [ -n "$output" ]; then
    echo "$name: expected no report, got:"$'\n'"$output"
    failed=1
  fi
done
exit $failed
