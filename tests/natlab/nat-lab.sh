#!/usr/bin/env bash
# The NAT lab: the rendezvous server in an "internet" namespace, two lab clients behind address
# translators made of namespaces and nftables, and per kind of translator what really crosses:
# registration, the hole punch each way (first and second set) and a message each way, with the
# server peer to peer and with its relay. With --slow, instead: what a silence longer than the
# routers' UDP timeout does, with and without keepalives, and a router that rebinds the client.
#
# Usage (as root): [NAT_LAB_VERBOSE=1] nat-lab.sh [--slow] PATH/p2p-lab-client PATH/p2p-rendezvous
# Exit: 0 when every case measures as it is asserted to, 1 otherwise, 77 when it cannot run.
#
# Addresses: 198.18.0.0/24 is the internet (server .1, router n at .1+n), 10.n.0.0/24 the inside
# of router n. Everything lives in namespaces named nl<pid>-*, removed on exit, also on failure.
set -uo pipefail

SLOW=
[[ ${1:-} == --slow ]] && SLOW=1 && shift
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
CONNTRACK=
if [[ -n $SLOW ]]; then
  CONNTRACK=$(find_tool conntrack) || skip "conntrack (conntrack) is not installed"
fi
for program in "$CLIENT" "$SERVER"; do
  [[ -n $program && -x $program ]] || { echo "nat-lab: no program at '$program'" >&2; exit 1; }
done

readonly SERVER_ADDR=198.18.0.1 UDP_PORT=22015 WAIT_MS=5000
# The server's default relay ports.
readonly RELAY_PORTS=40000-40999
# Slow cases: the routers' UDP timeout, shortened from Linux's 30 s (unanswered) and 120 s
# (answered). A client sends a keepalive to a peer after 15 s without sending it anything (asked
# every second), so a path is never quiet for more than 16 s: both silences outlast the timeout,
# the long one also two keepalive periods.
readonly UDP_TIMEOUT_S=20 SILENCE_S=35 SHORT_SILENCE_S=25
# How long the rebinding may take to heal: the client repeats its registration once it is a
# keepalive period (15 s) old, asked every second; plus 4 s of margin for a loaded machine.
readonly HEAL_S=20
# Where the rebinding router moves A's endpoint: any port the masquerade would not pick itself.
readonly REBIND_PORT=30015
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
# shellcheck source=lab-slow.sh
source "$LAB_DIR/lab-slow.sh"

WORK=$(mktemp -d /tmp/nat-lab.XXXXXX)
trap 'cleanup; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# Mode (p2p: the peers' own endpoints; relay: the server with --relay), A's router, B's router
# ("same": behind A's router), then what is asserted: registration, punch A>B and B>A (first
# set/second set), message A>B, message B>A. B punches first (punch_round), so on the first set
# B's punch meets A's router (or the server) before A has sent anything towards B; the relay
# holds it until A's punch tells it where A is, so it arrives there too.
CASES=(
  "p2p home home yes yes/yes no/yes yes yes"
  "p2p symmetric home yes no/no no/no no no"
  "p2p fullcone home yes yes/yes yes/yes yes yes"
  "p2p bare bare yes no/no no/no no no"
  "p2p home same yes no/no no/no no no"
  "p2p hairpin same yes yes/yes yes/yes yes yes"
  "relay home home yes yes/yes yes/yes yes yes"
  "relay symmetric home yes yes/yes yes/yes yes yes"
  "relay fullcone home yes yes/yes yes/yes yes yes"
  "relay bare bare yes yes/yes yes/yes yes yes"
  "relay home same yes yes/yes yes/yes yes yes"
  "relay hairpin same yes yes/yes yes/yes yes yes"
)
# The slow cases: name, function and its arguments, then the cells asserted (a "*" is measured
# and shown but not asserted).
SLOW_CASES=(
  "silence of $SILENCE_S s, keepalive on|run_silence on $SILENCE_S|yes/yes;yes/yes;no/no;yes;yes;yes"
  "silence of $SILENCE_S s, keepalive off|run_silence off $SILENCE_S|yes/yes;no/no;no/no;no;yes;yes"
  "silence of $SHORT_SILENCE_S s, keepalive on|run_silence on $SHORT_SILENCE_S|yes/yes;yes/yes;no/no;yes;yes;yes"
  "rebinding of A's router, keepalive on|run_rebinding|yes/yes;yes*;yes*;*;yes;yes"
)

case_name() {
  local name
  case $3 in
    same) name="$2 router, both behind it" ;;
    *) name="$2 / $3" ;;
  esac
  [[ $1 == relay ]] && name+=" (relay)"
  echo "$name"
}

# matches CELL WANT: WANT "*" takes anything, "yes*" a cell that begins with yes.
matches() {
  case $2 in
    '*') return 0 ;;
    *'*') [[ $1 == "${2%\*}"* ]] ;;
    *) [[ $1 == "$2" ]] ;;
  esac
}

# report NAME VERDICT: the logs and router state of a case, for every case that is not as
# asserted, for all with NAT_LAB_VERBOSE=1.
report() {
  if [[ $2 != ok || -n ${NAT_LAB_VERBOSE:-} ]]; then
    echo "==== $1: $2"
    cat "$WORK/error"
    show_diagnostics
  fi
}

# elapsed MS: the time since MS, in seconds with one decimal.
elapsed() {
  local t=$((($(now_ms) - $1 + 50) / 100))
  echo "$((t / 10)).$((t % 10)) s"
}

end_case() {
  stop_clients
  cleanup
  rm -f "$WORK"/*
}

started=$(now_ms)
failures=0
count=0
rows=()
if [[ -z $SLOW ]]; then
  header="| NAT pair (A / B) | registration (mapped endpoints) | punch A to B (1st/2nd set) | punch B to A (1st/2nd set) | message A to B | message B to A | time | result |"
  for case_row in "${CASES[@]}"; do
    read -r mode kind_a kind_b want_reg want_ab want_ba want_mab want_mba <<<"$case_row"
    name=$(case_name "$mode" "$kind_a" "$kind_b")
    case_started=$(now_ms)
    : >"$WORK/result"
    run_case "$mode" "$kind_a" "$kind_b" >"$WORK/result" 2>"$WORK/error"
    IFS=';' read -r reg mapped ab ba mab mba <"$WORK/result"
    verdict=ok
    if [[ -s $WORK/error || "$reg $ab $ba $mab $mba" != "$want_reg $want_ab $want_ba $want_mab $want_mba" ]]; then
      verdict="UNEXPECTED (asserted: $want_reg, $want_ab, $want_ba, $want_mab, $want_mba)"
      failures=$((failures + 1))
    fi
    report "$name" "$verdict"
    rows+=("| $name | ${reg:-?} (${mapped:-no set}) | ${ab:-?} | ${ba:-?} | ${mab:-?} | ${mba:-?} | $(elapsed "$case_started") | $verdict |")
    count=$((count + 1))
    end_case
  done
else
  for case_row in "${SLOW_CASES[@]}"; do
    IFS='|' read -r name call want <<<"$case_row"
    case_started=$(now_ms)
    : >"$WORK/result"
    # shellcheck disable=SC2086 # the function and its arguments
    $call >"$WORK/result" 2>"$WORK/error"
    IFS=';' read -r -a got <"$WORK/result"
    IFS=';' read -r -a wanted <<<"$want"
    verdict=ok
    [[ -s $WORK/error || ${#got[@]} -ne ${#wanted[@]} ]] && verdict=UNEXPECTED
    for k in "${!wanted[@]}"; do matches "${got[k]:-?}" "${wanted[k]}" || verdict=UNEXPECTED; done
    [[ $verdict == ok ]] || { verdict="UNEXPECTED (asserted: ${want//;/, })"; failures=$((failures + 1)); }
    report "$name" "$verdict"
    cells=$(IFS='|'; echo "${got[*]}")
    rows+=("| $name | ${cells//|/ | } | $(elapsed "$case_started") | $verdict |")
    count=$((count + 1))
    end_case
  done
fi

echo
if [[ -z $SLOW ]]; then
  echo "$header"
  echo "|---|---|---|---|---|---|---|---|"
else
  echo "| silence case (both home routers, UDP timeout ${UDP_TIMEOUT_S} s) | chat before (A to B / B to A) | peer flow still tracked after the silence (router 1 / router 2) | peer flow started again during the silence (router 1 / router 2) | first message, A to B | answer, B to A | A to B again | time | result |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]:0:3}"
  echo
  echo "| rebinding case (both home routers) | chat before (A to B / B to A) | server has A's new endpoint (after the flush) | new set on A and B (after the flush) | punch after the new set (A to B / B to A) | message A to B | message B to A | time | result |"
  echo "|---|---|---|---|---|---|---|---|---|"
  rows=("${rows[@]:3}")
fi
printf '%s\n' "${rows[@]}"
echo
echo "nat-lab: $count cases in $((($(now_ms) - started) / 1000)) s, $failures unexpected"
echo "nat-lab: $((count - failures)) passed, $failures failed"
((failures == 0))
