#!/usr/bin/env bash
# The long run behind the reliability figures: every fault sweep at full size (every allocation
# and OS call of the larger workloads refused in turn, every disk image a power cut can leave
# checked), then each fuzz target for SECONDS (default 600). Prints one line per sweep mode and
# per fuzz target; fails on the first failing point or finding.
#
#   tests/faults/full_run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-600}
cmake --preset default >/dev/null
cmake --build build/default -j"$(nproc)" --target kelto_tests >/dev/null
KELTO_SWEEP_FULL=1 KELTO_SWEEP_KEEP_GOING=1 build/default/tests/kelto_tests \
  --gtest_filter='*Sweep*:*PowerLoss*' --gtest_brief=1 |
  grep -E '^\[ (sweep|power loss) |FAILED|K='
fuzz/run.sh "$secs"
