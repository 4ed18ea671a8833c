#!/usr/bin/env bash
# The multi-device sync simulation (tests/tools/sync_sim.cpp).
#   scripts/sync-sim.sh [RUNS]             RUNS random seeds (default 20), then every scenario
#   scripts/sync-sim.sh --short [SYNC_SIM] the short seeded run CI takes (ctest sync_sim_short)
# SYNC_SIM defaults to build/tests/tools/sync_sim. A failing run prints its seed and event log;
# `sync_sim --seed N` replays it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cloud_scenarios=(rolled-back-copy upload-404 second-vault-file revoked-grant conflict-storm disconnect-connect)

if [[ "${1:-}" == "--short" ]]; then
  sim="${2:-$here/build/tests/tools/sync_sim}"
  "$sim" --seed 1 --devices 3 --events 40
  "$sim" --seed 2 --devices 2 --events 30 --fault-rate 0.3
  "$sim" --scenario change-during-download --seed 3
  "$sim" --scenario ignore-if-match --seed 4
  # The misbehaving cloud: each scenario once, then a run with more of its faults.
  for scenario in "${cloud_scenarios[@]}"; do
    "$sim" --scenario "$scenario" --seed 5
  done
  "$sim" --seed 6 --devices 3 --events 60 --fault-rate 0.25 --cloud-share 0.5
  exit 0
fi

runs="${1:-20}"
sim="${SYNC_SIM:-$here/build/tests/tools/sync_sim}"
events=0
failed=0
for ((i = 0; i < runs; i++)); do
  seed=$(( (RANDOM << 15 | RANDOM) ))
  devices=$(( 2 + RANDOM % 3 ))
  n=$(( 100 + RANDOM % 200 ))
  if out="$("$sim" --seed "$seed" --devices "$devices" --events "$n" --cloud-share 0.4 2>&1)"; then
    echo "$out"
    events=$(( events + $(sed -n 's/.*, \([0-9]*\) events.*/\1/p' <<<"$out") ))
  else
    echo "$out"
    failed=$(( failed + 1 ))
  fi
done
"$sim" --scenario change-during-download --seed "$RANDOM" || failed=$(( failed + 1 ))
"$sim" --scenario ignore-if-match --seed "$RANDOM" || failed=$(( failed + 1 ))
for scenario in "${cloud_scenarios[@]}"; do
  "$sim" --scenario "$scenario" --seed "$RANDOM" || failed=$(( failed + 1 ))
done
echo "sync-sim: $runs seeds, $events device events, $failed failed"
[[ $failed -eq 0 ]]
