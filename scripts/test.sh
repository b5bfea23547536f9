#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer flavour and the Debian package, and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh test
# The Debian package too: its tests (tests/packaging) install and remove it.
bash scripts/package.sh
export SDR_REQUIRE_PACKAGE=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build/test --output-on-failure -j 2 --timeout 600
# libFuzzer targets, about 20 s each from the seed corpus; a crash fails the run.
bash tests/fuzz/run.sh 20
