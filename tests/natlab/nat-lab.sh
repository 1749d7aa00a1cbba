#!/usr/bin/env bash
# The NAT lab: the rendezvous server in an "internet" namespace, two lab clients behind address
# translators made of namespaces and nftables, and per kind of translator what really crosses:
# registration, the hole punch each way (first and second set) and a message each way.
#
# Usage (as root): [NAT_LAB_VERBOSE=1] nat-lab.sh PATH/p2p-lab-client PATH/p2p-rendezvous
# Exit: 0 when every case measures as it is asserted to, 1 otherwise, 77 when it cannot run.
#
# Addresses: 198.18.0.0/24 is the internet (server .1, router n at .1+n), 10.n.0.0/24 the inside
# of router n. Everything lives in namespaces named nl<pid>-*, removed on exit, also on failure.
set -uo pipefail

CLIENT=${1:-}
SERVER=${2:-}

skip() {
  echo "nat-lab: skipped: $*"
  exit 77
}
find_tool() { PATH="$PATH:/usr/sbin:/sbin" command -v "$1"; }

[[ $(id -u) -eq 0 ]] || skip "network namespaces and nftables need root"
IP=$(find_tool ip) || skip "ip (iproute2) is not installed"
SS=$(find_tool ss) || skip "ss (iproute2) is not installed"
NFT=$(find_tool nft) || skip "nft (nftables) is not installed"
for program in "$CLIENT" "$SERVER"; do
  [[ -n $program && -x $program ]] || { echo "nat-lab: no program at '$program'" >&2; exit 1; }
done

readonly SERVER_ADDR=198.18.0.1 UDP_PORT=22015 WAIT_MS=5000
PREFIX=nl$$
NAMESPACES=()
PIDS=()
declare -A FD PID

LAB_DIR=$(dirname "$(readlink -f "$0")")
# shellcheck source=lab-net.sh
source "$LAB_DIR/lab-net.sh"
# shellcheck source=lab-run.sh
source "$LAB_DIR/lab-run.sh"
# shellcheck source=lab-case.sh
source "$LAB_DIR/lab-case.sh"

WORK=$(mktemp -d /tmp/nat-lab.XXXXXX)
trap 'cleanup; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# A's router, B's router ("same": behind A's router), then what is asserted:
# registration, punch A>B and B>A (first set/second set), message A>B, message B>A.
# B punches first (punch_round), so on the first set B's punch meets A's router before A has
# sent anything towards B.
CASES=(
  "home home yes yes/yes no/yes yes yes"
  "symmetric home yes no/no no/no no no"
  "fullcone home yes yes/yes yes/yes yes yes"
  "bare bare yes no/no no/no no no"
  "home same yes no/no no/no no no"
  "hairpin same yes yes/yes yes/yes yes yes"
)

case_name() {
  case $2 in
    same) echo "$1 router, both behind it" ;;
    *) echo "$1 / $2" ;;
  esac
}

started=$(now_ms)
failures=0
rows=()
for case_row in "${CASES[@]}"; do
  read -r kind_a kind_b want_reg want_ab want_ba want_mab want_mba <<<"$case_row"
  name=$(case_name "$kind_a" "$kind_b")
  : >"$WORK/result"
  run_case "$kind_a" "$kind_b" >"$WORK/result" 2>"$WORK/error"
  IFS=';' read -r reg mapped ab ba mab mba <"$WORK/result"
  verdict=ok
  if [[ -s $WORK/error || "$reg $ab $ba $mab $mba" != "$want_reg $want_ab $want_ba $want_mab $want_mba" ]]; then
    verdict="UNEXPECTED (asserted: $want_reg, $want_ab, $want_ba, $want_mab, $want_mba)"
    failures=$((failures + 1))
  fi
  # NAT_LAB_VERBOSE=1 shows every case's logs and router counters, not only those of a failure.
  if [[ $verdict != ok || -n ${NAT_LAB_VERBOSE:-} ]]; then
    echo "==== $name: $verdict"
    cat "$WORK/error"
    show_diagnostics
  fi
  rows+=("| $name | ${reg:-?} (${mapped:-no set}) | ${ab:-?} | ${ba:-?} | ${mab:-?} | ${mba:-?} | $verdict |")
  stop_clients
  cleanup
  rm -f "$WORK"/*
done

echo
echo "| NAT pair (A / B) | registration (mapped endpoints) | punch A to B (1st/2nd set) | punch B to A (1st/2nd set) | message A to B | message B to A | result |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "nat-lab: ${#CASES[@]} cases in $((($(now_ms) - started) / 1000)) s, $failures unexpected"
echo "nat-lab: $((${#CASES[@]} - failures)) passed, $failures failed"
((failures == 0))
