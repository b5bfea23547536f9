#!/usr/bin/env bash
# Installs what is missing, builds the test flavour (the tests and the fuzz targets, one
# sanitizer build) and the release flavour (the Debian packages and the benchmarks), and
# runs every test of every tier, then fuzzes each target for a while.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/setup.sh
export SDR_SETUP_DONE=1
bash scripts/build.sh test
# The Debian packages too: their tests (tests/packaging, tests/system) install and remove them.
bash scripts/package.sh
export SDR_REQUIRE_PACKAGE=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build/test --output-on-failure -j 2 --timeout 600
# libFuzzer, about 20 s a target from the seed corpus; a crash fails the run.
bash tests/fuzz/run.sh 20
echo "test: everything passed in $((SECONDS - started)) s"
