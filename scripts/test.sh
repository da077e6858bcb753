#!/usr/bin/env bash
# Checks the format, then builds and runs every test: every tracked C and C++ file must be
# as clang-format (.clang-format) leaves it; the default and the AddressSanitizer builds
# run the whole suite, the ThreadSanitizer build runs the tests labelled "concurrency",
# and the fuzz build runs each fuzz target for a bounded time from its kept corpus. The
# wine step installs mingw-w64 and Wine, builds the Windows modules (win32, and win64 where
# the kernel runs no 32-bit programs) and runs the tests labelled "wine" against them; a
# machine that cannot install or run Wine fails it. Every step runs even when an earlier
# one failed; the exit status says whether all passed.
# RACKAGENT_JOBS sets the number of parallel build and test jobs (default: every core).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh || exit 1

jobs=${RACKAGENT_JOBS:-$(nproc)}
failed=()
times=()
# Runs one step and notes how long it took and how it ended.
step() {
  local name=$1 start=$SECONDS outcome=passed
  shift
  echo "=== $name ==="
  "$@" || outcome=failed
  local took=$((SECONDS - start))
  times+=("$(printf '%-8s %3d min %02d s  %s' "$name" $((took / 60)) $((took % 60)) "$outcome")")
  echo "=== $name: $outcome in $((took / 60)) min $((took % 60)) s ==="
  [ $outcome = passed ] || failed+=("$name")
}
format() {
  git ls-files -z -- '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror
}
run_preset() {
  local preset=$1 target=all
  [ "$preset" = fuzz ] && target=fuzz_all
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" --target "$target" &&
    { ctest --preset "$preset" -j "$jobs" || rerun_failed "$preset"; }
}
# Tests that run real processes against the agent's own waits (a start's or a command's
# acknowledgement: 500 ms at the sanitizers' fast scale) can overrun them when every core
# is busy under a sanitizer. A test that fails is run once more on its own, and the step
# fails only when it fails again.
rerun_failed() {
  echo "rerunning the failed tests of $1 one at a time"
  ctest --preset "$1" --rerun-failed -j 1
}
wine_step() {
  bash scripts/setup-deps.sh --wine || return 1
  local arch presets=(win32)
  arch=$(bash scripts/wine-arch.sh) || return 1
  export RACKAGENT_WINE_ARCH=$arch
  if [ "$arch" = win64 ]; then
    echo "this kernel runs no 32-bit programs: the win64 build runs under Wine;" \
      "the win32 build is built and inspected"
    presets+=(win64)
  fi
  for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs" || return 1
  done
  cmake --preset default >/dev/null && cmake --build --preset default -j "$jobs" &&
    { ctest --preset wine -j "$jobs" || rerun_failed wine; }
}

step format format
for preset in default asan tsan fuzz; do
  step "$preset" run_preset "$preset"
done
step wine wine_step

echo "steps:"
printf '  %s\n' "${times[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all builds passed"
