#!/usr/bin/env bash
# Checks the include structure of the tree.
#
#   scripts/check-includes.sh discipline [ROOT]
#       every folder includes only its own files and what its line of
#       scripts/include-rules allows; no include climbs with "..", and the folders do not
#       include each other in a cycle. A folder marked <std> includes only the standard
#       library between angle brackets.
#   scripts/check-includes.sh layers [ROOT]
#       the agent's folders include one way: frame, alerts, publish, model, poll,
#       healthdriver, buslink, core (each only those after it), and the folder graph has
#       no cycle
#
# ROOT is the tree to check (default: this script's tree). Prints every offending
# include and exits non-zero when there is one.
set -uo pipefail
ROOT=${2:-"$(dirname "$0")/.."}
cd "$ROOT" || exit 2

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

declare -A IS_STANDARD
for name in $STANDARD; do IS_STANDARD[$name]=1; done

# The sources of the tree: tracked and new files in a work tree, else every file.
sources() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cpp'
  else
    find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) |
      sed 's|^\./||'
  fi | grep -v '^build/' | sort -u
}

# Rules: RULE_ALLOW[folder] is what it may include, RULE_STD[folder] is set for <std>.
declare -A RULE_ALLOW RULE_STD GENERATED
RULE_FOLDERS=()
read_rules() {
  local folder rest word line
  if [ ! -f scripts/include-rules ]; then
    echo "scripts/include-rules: missing"
    return 1
  fi
  while IFS= read -r line; do
    line=${line%%#*}
    read -r folder rest <<<"$line" || true
    [ -n "${folder:-}" ] || continue
    if [ "$folder" = generated ]; then
      for word in $rest; do GENERATED[$word]=1; done
      continue
    fi
    RULE_FOLDERS+=("$folder")
    RULE_ALLOW[$folder]=""
    for word in $rest; do
      if [ "$word" = "<std>" ]; then RULE_STD[$folder]=1; else RULE_ALLOW[$folder]+=" $word"; fi
    done
  done <scripts/include-rules
}

# The folder of the rules that a path belongs to, the longest that holds it, in OF.
folder_of() {
  local path=$1 folder
  OF=""
  for folder in "${RULE_FOLDERS[@]}"; do
    if [[ $path == "$folder"/* && ${#folder} -gt ${#OF} ]]; then OF=$folder; fi
  done
}

# Whether `target` (a file of the tree) is one that folder `from` may include.
allowed() {
  local from=$1 target=$2 entry
  [[ $target == "$from"/* ]] && return 0
  for entry in ${RULE_ALLOW[$from]}; do
    [[ $target == "$entry" || $target == "$entry"/* ]] && return 0
  done
  return 1
}

check_discipline() {
  read_rules || return 1
  local bad=0 file name line from to edges="" target candidate found
  declare -A HEADERS FOLDER
  local -a files
  mapfile -t files < <(sources)
  # Every header under every tail of its path, as a quoted include may name it.
  for file in "${files[@]}"; do
    folder_of "$file"
    FOLDER[$file]=$OF
    [[ $file == *.h || $file == *.hpp ]] || continue
    local tail=$file
    while :; do
      HEADERS[$tail]+=" $file"
      [[ $tail == */* ]] || break
      tail=${tail#*/}
    done
  done
  for file in "${files[@]}"; do
    if [ -z "${FOLDER[$file]}" ]; then
      echo "$file: no line of scripts/include-rules covers its folder"
      bad=1
    fi
  done
  # One pass over every include line of the tree: "FILE:LINE".
  while IFS= read -r line; do
    file=${line%%:*}
    line=${line#*:}
    from=${FOLDER[$file]}
    [ -n "$from" ] || continue
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
      name=${BASH_REMATCH[1]}
      if [ -n "${RULE_STD[$from]:-}" ] && [ -z "${IS_STANDARD[$name]:-}" ]; then
        echo "$file: <$name> is not a standard header"
        bad=1
      fi
      continue
    fi
    if [[ ! $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      echo "$file: unreadable include: $line"
      bad=1
      continue
    fi
    name=${BASH_REMATCH[1]}
    if [[ $name == *..* ]]; then
      echo "$file: \"$name\" climbs out of its folder; include the header by name"
      bad=1
      continue
    fi
    [ -n "${GENERATED[$name]:-}" ] && continue
    # Beside the file first, as the compiler looks; else any header of that name.
    target=""
    if [[ $file == */* && -f ${file%/*}/$name ]]; then
      target=${file%/*}/$name
    elif [[ $file != */* && -f $name ]]; then
      target=$name
    else
      found=0
      for candidate in ${HEADERS[$name]:-}; do
        found=1
        if allowed "$from" "$candidate"; then target=$candidate; break; fi
      done
      if [ -z "$target" ]; then
        if [ $found = 1 ]; then
          echo "$file: \"$name\" (${HEADERS[$name]# }) is not allowed in $from"
        else
          echo "$file: \"$name\" is no header of the tree"
        fi
        bad=1
        continue
      fi
    fi
    if ! allowed "$from" "$target"; then
      echo "$file: \"$name\" ($target) is not allowed in $from"
      bad=1
      continue
    fi
    to=${FOLDER[$target]:-}
    [ -n "$to" ] && [ "$to" != "$from" ] && edges+="$from $to"$'\n'
  done < <(printf '%s\0' "${files[@]}" | xargs -0 grep -HE '^[[:space:]]*#[[:space:]]*include')
  # tsort fails on a cycle and names it.
  if ! printf '%s' "$edges" | sort -u | tsort >/dev/null; then
    echo "the folders include each other in a cycle"
    bad=1
  fi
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
  for file in $(sources | grep '^agent/'); do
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
    echo "usage: $0 discipline|layers [ROOT]" >&2
    exit 2
    ;;
esac
