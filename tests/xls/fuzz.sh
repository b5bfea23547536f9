#!/usr/bin/env bash
# Builds the workbook reader's libFuzzer target with clang and runs it for a while from a
# seed corpus of workbooks written by our writer.
#   tests/xls/fuzz.sh [seconds]      (default 60; CI runs it briefly)
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/xls-fuzz
work=$build/fuzz-run

# The shared warning list names two GCC-only options; clang is told to pass over them.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSDR_SANITIZE=ON -DSDR_BUILD_GUI=OFF -DSDR_BUILD_BENCH=OFF -DSDR_BUILD_FUZZ=ON \
  -DCMAKE_CXX_FLAGS=-Wno-unknown-warning-option >/dev/null
cmake --build "$build" --target sdr_xls_reader_fuzz sdr_xls_seed_writer -j2

# Seeds: small workbooks of our own (one sheet, several sheets, wide texts, numbers).
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
"$build/tests/xls/sdr_xls_seed_writer" "$work/seeds"

# The reading runs in a child process of the reader: the program SdrXlsRead (FreeXL in it
# for older files). When that overruns a buffer, the sanitizer stops the child and the
# reader makes a damaged-file error of it: contained. (Run as a fork of the fuzzer, as
# when SdrXlsRead is missing, libFuzzer's inherited handler also writes a crash-* file.)
# Only the fuzzer's own exit status says whether the reader itself (this process) failed.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
set +e
"$build/tests/xls/sdr_xls_reader_fuzz" "$work/corpus" "$work/seeds" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" -print_final_stats=1 >"$work/log" 2>&1
status=$?
set -e
grep -E 'DONE' "$work/log" | tail -n 1
contained=$(grep -c 'Test unit written' "$work/log" || true)
echo "fuzz: failures contained in the child process: $contained"
if [ "$status" -ne 0 ]; then
  echo "fuzz: the reader failed (exit $status); log: $work/log" >&2
  exit 1
fi
echo "fuzz: reader ran ${seconds}s without failing"
