#!/usr/bin/env bash
# Builds and runs every test: the default and the AddressSanitizer builds run the whole
# suite, the ThreadSanitizer build runs the tests labelled "concurrency", and the fuzz
# build runs each fuzz target for a bounded time from its kept corpus. Every build runs
# even when an earlier one failed; the exit status says whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh || exit 1

jobs=$(nproc)
failed=()
run_preset() {
  local preset=$1 target=all
  [ "$preset" = fuzz ] && target=fuzz_all
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" --target "$target" &&
    ctest --preset "$preset" -j "$jobs"
}
for preset in default asan tsan fuzz; do
  run_preset "$preset" || failed+=("$preset")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all builds passed"
