#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release   -> build/release (optimised, the programs people run)
#   scripts/build.sh test      -> build/test    (address+undefined sanitizers, tests)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSDR_SANITIZE=OFF -DSDR_BUILD_TESTS=OFF) ;;
  test) args=(-DCMAKE_BUILD_TYPE=Debug -DSDR_SANITIZE=ON) ;;
  *) echo "usage: $0 release|test" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$(nproc)"
