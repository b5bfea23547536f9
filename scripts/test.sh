#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer flavour and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh test
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build/test --output-on-failure -j 2 --timeout 600
# libFuzzer targets, about 20 s each from the seed corpus; a crash fails the run.
bash tests/fuzz/run.sh 20
