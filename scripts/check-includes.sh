#!/usr/bin/env bash
# Checks the include structure of the agent and the utility library.
#
#   scripts/check-includes.sh discipline   agent/ and suite/ include only the standard
#                                          library, rack_platform.h, ovsrvutl.h and their
#                                          own headers
#   scripts/check-includes.sh layers       the agent's folders include one way: frame,
#                                          alerts, publish, model, poll, healthdriver,
#                                          buslink, core (each only those after it), and
#                                          the folder graph has no cycle
#
# Prints every offending include and exits non-zero when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."

LAYERS=(frame alerts publish model poll healthdriver buslink core)

# The C++20 standard library and the C library headers it includes.
STANDARD="algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat
charconv chrono cinttypes climits clocale cmath codecvt compare complex concepts
condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring
ctime cuchar cwchar cwctype deque exception execution filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator
latch limits list locale map memory memory_resource mutex new numbers numeric optional
ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
source_location span sstream stack stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map
unordered_set utility valarray variant vector version
assert.h ctype.h errno.h fenv.h float.h inttypes.h limits.h locale.h math.h setjmp.h
signal.h stdarg.h stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h
wctype.h"

sources() { find "$@" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) | sort; }

check_discipline() {
  local bad=0 file line name
  for file in $(sources agent suite); do
    local root=${file%%/*}
    while IFS= read -r line; do
      if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
        name=${BASH_REMATCH[1]}
        if ! grep -qw -- "$name" <<<"$STANDARD" || [[ $name == */* ]]; then
          echo "$file: <$name> is not a standard header"
          bad=1
        fi
      elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        name=${BASH_REMATCH[1]}
        case $name in
          rack_platform.h | ovsrvutl.h) continue ;;
        esac
        # Its own headers: below agent/ (or agent/include/), or below suite/include/.
        if [[ $name == *..* ]] ||
           ! { [ -f "$root/$name" ] || [ -f "$root/include/$name" ]; }; then
          echo "$file: \"$name\" is not one of $root/'s own headers"
          bad=1
        fi
      elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include ]]; then
        echo "$file: unreadable include: $line"
        bad=1
      fi
    done <"$file"
  done
  return $bad
}

layer_rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    [ "${LAYERS[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

check_layers() {
  local bad=0 file from to edges=""
  for file in $(sources agent); do
    from=${file#agent/}
    [[ $from == */* ]] || continue  # agent/exports.cpp sits above every folder
    from=${from%%/*}
    [ "$from" = include ] && continue
    while IFS= read -r to; do
      [ "$to" = "$from" ] && continue
      edges+="$from $to"$'\n'
      local rf rt
      rf=$(layer_rank "$from")
      rt=$(layer_rank "$to")
      if [ "$rf" -lt 0 ] || [ "$rt" -lt 0 ]; then
        echo "$file: folder $from or $to is not one of: ${LAYERS[*]}"
        bad=1
      elif [ "$rt" -le "$rf" ]; then
        echo "$file: $from includes $to, which comes before it (${LAYERS[*]})"
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/[^"]*".*/\1/p' "$file")
  done
  # The folder graph itself: tsort fails on a cycle and names it.
  if ! printf '%s' "$edges" | sort -u | tsort >/dev/null; then
    echo "the agent's folders include each other in a cycle"
    bad=1
  fi
  return $bad
}

case ${1:-} in
  discipline) check_discipline ;;
  layers) check_layers ;;
  *)
    echo "usage: $0 discipline|layers" >&2
    exit 2
    ;;
esac
