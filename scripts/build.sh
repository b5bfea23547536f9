#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release   -> build/release (optimised: the programs people run, benchmarks)
#   scripts/build.sh test      -> build/test    (clang, address+undefined sanitizers: the tests
#                                                and the fuzz targets, from the same objects)
#   scripts/build.sh <flavour> <target>...       -> only those targets
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSDR_SANITIZE=OFF -DSDR_BUILD_TESTS=OFF
    -DSDR_BUILD_BENCH=ON) ;;
  test)
    export CC=clang CXX=clang++
    args=(-DCMAKE_BUILD_TYPE=Debug -DSDR_SANITIZE=ON -DSDR_BUILD_FUZZ=ON -DSDR_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|test" >&2; exit 2 ;;
esac
. scripts/ccache.sh
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
# Further arguments name the targets to build (default: all).
shift || true
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "build/$flavour" -j "$(nproc)" "${targets[@]}"
