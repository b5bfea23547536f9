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

# Runs one target for $seconds from its seed folders, notes how often it ran, and fails the
# run on a crash, a failed check or a sanitizer report (with the end of its log).
#   fuzz_target NAME BINARY MAX_LEN SEED_FOLDER...
fuzz_target() {
  local name=$1 binary=$2 maxLen=$3
  shift 3
  local dir=$work/$name
  mkdir -p "$dir/corpus"
  set +e
  "$binary" "$dir/corpus" "$@" -max_total_time="$seconds" -max_len="$maxLen" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$dir/" -print_final_stats=1 >"$dir/log" 2>&1
  local status=$?
  set -e
  local runs
  runs=$(grep -E '^stat::number_of_executed_units' "$dir/log" | tail -n 1 | awk '{print $2}')
  summary+=("$name: ${runs:-?} executions in ${seconds}s, exit $status")
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name failed (exit $status); log: $dir/log" >&2
    tail -n 40 "$dir/log" >&2
    failed=1
  fi
}

for entry in "${targets[@]}"; do
  name=${entry%%:*}
  fuzz_target "$name" "$build/tests/fuzz/$name" 4096 "$root/tests/fuzz/corpus/${entry#*:}"
done

# The workbook reader keeps its own script's rules (FreeXL's failures are contained in the
# reader's child process, so its leaks are not counted); it is run here with its seeds from
# our writer, LibreOffice and xlwt. Our BIFF8 reader is fuzzed in this process too, leaks
# included, from the same seeds.
xlsSeeds=$root/tests/xls/data/seeds
for name in sdr_xls_biff8_fuzz sdr_xls_reader_fuzz; do
  mkdir -p "$work/$name/seeds"
  "$build/tests/xls/sdr_xls_seed_writer" "$work/$name/seeds"
done
fuzz_target sdr_xls_biff8_fuzz "$build/tests/xls/sdr_xls_biff8_fuzz" 65536 \
  "$work/sdr_xls_biff8_fuzz/seeds" "$xlsSeeds"
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  fuzz_target sdr_xls_reader_fuzz "$build/tests/xls/sdr_xls_reader_fuzz" 65536 \
  "$work/sdr_xls_reader_fuzz/seeds" "$xlsSeeds"

printf 'fuzz: %s\n' "${summary[@]}"
exit "$failed"
