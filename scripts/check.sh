#!/usr/bin/env bash
# The developer's loop: an incremental build of the test flavour, then the fast tiers (unit
# tests of every library, and every fuzz target's seed corpus replayed once). The windows,
# the real peers, the whole programs, the packages and the booted system are left to
# scripts/test.sh, which runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh test
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir build/test -L '^(unit|fuzz)$' -j "$(nproc)" --output-on-failure \
  --timeout 300 || status=$?
cat <<'USAGE'

check: one test, a label, or everything:
  ctest --test-dir build/test -R 'SyncTest.RunWithChronyd' --output-on-failure
  ctest --test-dir build/test -L gui      # labels: unit gui peer e2e package system fuzz
  ctest --test-dir build/test -N -L peer  # list the tests of a label
  bash scripts/test.sh                    # all of it, as CI runs it
USAGE
exit "$status"
