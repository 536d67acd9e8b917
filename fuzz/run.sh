#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers), makes
# their seed corpora and dictionary with the library itself, and runs the four targets side by
# side. A finding (crash, sanitizer report, leak, timeout, memory blow-up or broken rule) fails
# the run, and its input is copied to tests/fuzz_regressions/<target>/, where kelto_tests
# replays it. An input that runs longer than the time limit (5 seconds per input) is a finding
# too: no input may keep the library busy for longer than its bytes warrant.
#
#   fuzz/run.sh [SECONDS]   each target for SECONDS (default 600)
#   fuzz/run.sh --ci        each target for 60 seconds
#
# KELTO_FUZZ_JOBS sets the worker processes per target (default 1); KELTO_FUZZ_BUILD the build
# directory (default build/fuzz); KELTO_FUZZ_TARGETS the targets to run (default all four). The
# corpora grow in <build>/fuzz/run/corpus between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=600
case "${1:-}" in
"") ;;
--ci) secs=60 ;;
*[!0-9]*)
  echo "usage: $0 [SECONDS | --ci]" >&2
  exit 2
  ;;
*) secs=$1 ;;
esac
build=${KELTO_FUZZ_BUILD:-build/fuzz}
jobs=${KELTO_FUZZ_JOBS:-1}
read -r -a targets <<<"${KELTO_FUZZ_TARGETS:-commands database journal wal}"
timeout=5

CC=clang CXX=clang++ cmake -S . -B "$build" -DKELTO_FUZZ=ON -DKELTO_BUILD_TESTS=OFF \
  -DKELTO_BUILD_BENCH=OFF -DKELTO_BUILD_SHARED=OFF -DKELTO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelto_fuzz_seeds \
  "${targets[@]/#/kelto_fuzz_}" >/dev/null

run="$build/fuzz/run"
rm -rf "$run/seeds" "$run/findings"
"$build/fuzz/kelto_fuzz_seeds" "$run/seeds"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$run/corpus/$t" "$run/findings/$t"
  args=(-dict="$run/seeds/kelto.dict" -max_total_time="$secs" -timeout="$timeout" -rss_limit_mb=2048
    -malloc_limit_mb=1024 -artifact_prefix="$run/findings/$t/" -print_final_stats=1)
  if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  dirs=("$run/corpus/$t" "$run/seeds/$t")
  [ -d "tests/fuzz_regressions/$t" ] && dirs+=("tests/fuzz_regressions/$t")
  "$build/fuzz/kelto_fuzz_$t" "${args[@]}" "${dirs[@]}" >"$run/$t.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

status=0
for t in "${targets[@]}"; do
  execs=$(grep -E '^#[0-9]+' "$run/$t.log" | tail -n 1 | sed -E 's/^#([0-9]+).*/\1/')
  found=()
  for f in "$run/findings/$t"/{crash,leak,timeout,oom}-*; do
    [ -e "$f" ] && found+=("$f")
  done
  printf 'fuzz %-8s %s s, %s executions, %d findings (log: %s)\n' "$t" "$secs" "${execs:-0}" \
    "${#found[@]}" "$run/$t.log"
  if [ -z "$execs" ]; then
    status=1
    echo "  $t did not run:" >&2
    tail -n 20 "$run/$t.log" >&2
  fi
  if [ ${#found[@]} -gt 0 ]; then
    status=1
    mkdir -p "tests/fuzz_regressions/$t"
    for f in "${found[@]}"; do
      cp "$f" "tests/fuzz_regressions/$t/"
      echo "  kept $(basename "$f") in tests/fuzz_regressions/$t/" >&2
    done
    grep -E 'ERROR|kelto fuzz|SUMMARY' "$run/$t.log" | head -n 20 >&2 || true
  fi
done
exit $status
