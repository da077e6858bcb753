#!/usr/bin/env bash
# Checks the format, then builds and runs every test: every tracked C and C++ file must be
# as clang-format (.clang-format) leaves it; the default and the AddressSanitizer builds
# run the whole suite, the ThreadSanitizer build runs the tests labelled "concurrency",
# and the fuzz build runs each fuzz target for a bounded time from its kept corpus. Every
# step runs even when an earlier one failed; the exit status says whether all passed.
# RACKAGENT_JOBS sets the number of parallel build and test jobs (default: every core).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh || exit 1

jobs=${RACKAGENT_JOBS:-$(nproc)}
failed=()
run_preset() {
  local preset=$1 target=all
  [ "$preset" = fuzz ] && target=fuzz_all
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" --target "$target" &&
    ctest --preset "$preset" -j "$jobs"
}
echo "=== format ==="
if ! git ls-files -z -- '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror; then
  failed+=(format)
fi
for preset in default asan tsan fuzz; do
  run_preset "$preset" || failed+=("$preset")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all builds passed"
