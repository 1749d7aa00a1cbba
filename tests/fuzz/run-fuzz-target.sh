#!/usr/bin/env bash
# Runs one fuzz target: its seeds, then mutation for a set time. New inputs go to a work corpus
# in the build tree (the seeds in the repository are never written); crashing inputs go there too.
# Usage: run-fuzz-target.sh BINARY SECONDS SEED_DIR WORK_DIR [libFuzzer flags...]
# P2P_FUZZ_SECONDS, when set, replaces SECONDS (`make fuzz`).
set -euo pipefail
binary=$1 seconds=${P2P_FUZZ_SECONDS:-$2} seeds=$3 work=$4
shift 4
mkdir -p "$work/corpus" "$work/crashes"
exec "$binary" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$@" "$work/corpus" "$seeds"
