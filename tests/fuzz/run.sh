#!/usr/bin/env bash
# Fuzzes every target for a while from its seed corpus, the workbook reader's included. The
# targets are built in the test flavour (scripts/build.sh test: clang, address and
# undefined-behaviour sanitizers, the fuzzer's coverage in every library), from the same
# objects as the tests. A crash, a failed check or a sanitizer report fails the script.
#   tests/fuzz/run.sh [seconds per target]      (default 20)
set -euo pipefail

seconds=${1:-20}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/test
work=$build/fuzz-run

if ! grep -q '^SDR_BUILD_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  bash "$root/scripts/build.sh" test
fi

targets=(sdr_ntp_fuzz:ntp sdr_manual_request_fuzz:manual sdr_status_block_fuzz:status-block
  sdr_settings_codec_fuzz:settings-codec sdr_socks_fuzz:socks sdr_common_list_fuzz:common-list)
if grep -q '^Qt6Core_DIR:PATH=/' "$build/CMakeCache.txt"; then
  targets+=(sdr_control_ini_fuzz:control-ini)
else
  echo "fuzz: Qt 6 Core not found, the tray program's INI reader is not fuzzed" >&2
fi
names=()
for entry in "${targets[@]}"; do names+=("${entry%%:*}"); done
cmake --build "$build" --target "${names[@]}" sdr_xls_reader_fuzz sdr_xls_biff8_fuzz \
  sdr_xls_seed_writer -j2

rm -rf "$work"
mkdir -p "$work"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=0
summary=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  seeds=$root/tests/fuzz/corpus/${entry#*:}
  mkdir -p "$work/$name/corpus"
  set +e
  "$build/tests/fuzz/$name" "$work/$name/corpus" "$seeds" -max_total_time="$seconds" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$name/" \
    -print_final_stats=1 >"$work/$name/log" 2>&1
  status=$?
  set -e
  runs=$(grep -E '^stat::number_of_executed_units' "$work/$name/log" | tail -n 1 | awk '{print $2}')
  summary+=("$name: ${runs:-?} executions in ${seconds}s, exit $status")
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name failed (exit $status); log: $work/$name/log" >&2
    tail -n 40 "$work/$name/log" >&2
    failed=1
  fi
done

# The workbook reader keeps its own script's rules (FreeXL's failures are contained in the
# reader's child process); it is run here with its seeds from our writer, LibreOffice and
# xlwt. Our BIFF8 reader is fuzzed in this process too, leaks included, from the same seeds.
xlsSeeds=$root/tests/xls/data/seeds
biff8=$work/sdr_xls_biff8_fuzz
mkdir -p "$biff8/seeds" "$biff8/corpus"
"$build/tests/xls/sdr_xls_seed_writer" "$biff8/seeds"
set +e
"$build/tests/xls/sdr_xls_biff8_fuzz" "$biff8/corpus" "$biff8/seeds" "$xlsSeeds" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$biff8/" -print_final_stats=1 >"$biff8/log" 2>&1
status=$?
set -e
runs=$(grep -E '^stat::number_of_executed_units' "$biff8/log" | tail -n 1 | awk '{print $2}')
summary+=("sdr_xls_biff8_fuzz: ${runs:-?} executions in ${seconds}s, exit $status")
if [ "$status" -ne 0 ]; then
  echo "fuzz: sdr_xls_biff8_fuzz failed (exit $status); log: $biff8/log" >&2
  tail -n 40 "$biff8/log" >&2
  failed=1
fi

xls=$work/sdr_xls_reader_fuzz
mkdir -p "$xls/seeds" "$xls/corpus"
"$build/tests/xls/sdr_xls_seed_writer" "$xls/seeds"
set +e
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 "$build/tests/xls/sdr_xls_reader_fuzz" \
  "$xls/corpus" "$xls/seeds" "$xlsSeeds" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$xls/" -print_final_stats=1 >"$xls/log" 2>&1
status=$?
set -e
runs=$(grep -E '^stat::number_of_executed_units' "$xls/log" | tail -n 1 | awk '{print $2}')
summary+=("sdr_xls_reader_fuzz: ${runs:-?} executions in ${seconds}s, exit $status")
if [ "$status" -ne 0 ]; then
  echo "fuzz: sdr_xls_reader_fuzz failed (exit $status); log: $xls/log" >&2
  failed=1
fi

printf 'fuzz: %s\n' "${summary[@]}"
exit "$failed"
