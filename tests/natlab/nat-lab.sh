#!/usr/bin/env bash
# The NAT lab: the rendezvous server in an "internet" namespace, two lab clients behind address
# translators made of namespaces and nftables, and per kind of translator and topology what really
# crosses: registration, the path the server gives the pair, the hole punch each way (first and
# second set) and a message each way, with the server in each of its relay modes. With --subset,
# a representative third of those rows. With --slow, instead: what a silence longer than the
# routers' UDP timeout does, with and without keepalives, direct and relayed, and a router that
# rebinds the client. With --loss, instead: a private pair's numbered chat while both routers
# lose, reorder or duplicate a share of its datagrams, across a move to a direct path, and to a
# peer that leaves. With --outage, instead: a private chat when something goes wrong once (a loss
# towards the relay at login, a rebinding, the server killed or stopped, a dead TCP connection).
#
# Usage (as root):
#   [NAT_LAB_VERBOSE=1] [NAT_LAB_ROWS=REGEX] nat-lab.sh [--slow | --loss | --outage | --subset] CLIENT SERVER
# CLIENT is p2p-lab-client, SERVER p2p-rendezvous; NAT_LAB_ROWS runs only the rows whose
# "mode topology" (as "auto cgn-two"), or with --slow, --loss or --outage whose name (as
# "relayed silence", "auto home/home, loss 5 %"), matches the regular expression.
# Exit: 0 when every case measures as it is asserted to, 1 otherwise, 77 when it cannot run.
#
# Addresses: 198.18.0.0/24 is the internet (server .1, the outside addresses of A and B .2 and
# .3), 10.n.0.0/24 the inside of home router n, 100.64.0.0/24 the inside of a carrier-grade NAT.
# Everything lives in namespaces named nl<pid>-*, removed on exit, also on failure.
set -uo pipefail

SLOW='' SUBSET='' LOSS='' OUTAGE=''
while [[ ${1:-} == --* ]]; do
  case $1 in
    --slow) SLOW=1 ;;
    --loss) LOSS=1 ;;
    --outage) OUTAGE=1 ;;
    --subset) SUBSET=1 ;;
    *) echo "nat-lab: unknown option '$1'" >&2; exit 1 ;;
  esac
  shift
done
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
# The private chat rows capture what crosses the wire with a raw packet socket (lab-sniff.py).
# The interpreter itself, not a version manager's wrapper that takes a second to start it.
PYTHON=
if [[ -z $SLOW && -z $LOSS && -z $OUTAGE ]]; then
  PYTHON=$(find_tool python3) || skip "python3 is not installed"
  PYTHON=$("$PYTHON" -c 'import sys; print(sys.executable)')
fi
CONNTRACK=
if [[ -n $SLOW || -n $OUTAGE ]]; then
  CONNTRACK=$(find_tool conntrack) || skip "conntrack (conntrack) is not installed"
fi
# The reordering rows queue datagrams in an htb class (tc).
if [[ -n $LOSS ]]; then
  TC=$(find_tool tc) || skip "tc (iproute2) is not installed"
fi
for program in "$CLIENT" "$SERVER"; do
  [[ -n $program && -x $program ]] || { echo "nat-lab: no program at '$program'" >&2; exit 1; }
done

readonly SERVER_ADDR=198.18.0.1 UDP_PORT=22015 WAIT_MS=5000
# How long the lab waits for punches and messages that have been sent: between namespaces they
# arrive within milliseconds, the clients send within tens of them even under a sanitizer on a
# loaded machine, and the relay holds a punch only until the other side's next datagram, which
# follows at once. Rows where they are dropped by design wait this long for each check, so it is
# kept short.
readonly CROSS_MS=3000
# The server's default relay ports: a set that lists a peer there, at the server's address, relays.
readonly RELAY_PORTS=40000-40999 RELAY_FIRST=40000 RELAY_LAST=40999
# The eim-random router's outside port for its client is drawn from here: never the client's own
# 22015, nor a relay port, so that neither could be mistaken for it.
readonly EIM_PORT_FIRST=23000 EIM_PORT_COUNT=17000
# Settling a pair's path in auto: the server may move a pair to a direct path within about 5 s of
# its first punches, which the clients send the moment both are listed; 5.5 s leaves margin for
# that window. A second without a new set after it means the server has made up its mind. 15 s
# bounds a server that keeps sending sets (the sets a pair gets otherwise arrive within tens of
# milliseconds of each other).
readonly SETTLE_MIN_MS=5500 SETTLE_QUIET_MS=1000 SETTLE_MAX_MS=15000
# Slow cases: the routers' UDP timeout, shortened from Linux's 30 s (unanswered) and 120 s
# (answered). A client sends a keepalive to a peer after 15 s without sending it anything (asked
# every second), so a path is never quiet for more than 16 s: both silences outlast the timeout,
# the long one also two keepalive periods.
readonly UDP_TIMEOUT_S=20 SILENCE_S=35 SHORT_SILENCE_S=25
# The relayed silence: Linux's own 30 s, the common UDP timeout of routers, and a silence that
# outlasts it by more than the peer's keepalive period plus its tick (16 s would not leave the
# relay's forwarded keepalives a round to miss): 40 s.
readonly RELAYED_UDP_TIMEOUT_S=30 RELAYED_SILENCE_S=40
# How long the rebinding may take to heal: the client repeats its registration once it is a
# keepalive period (15 s) old, asked every second; plus 4 s of margin for a loaded machine.
readonly HEAL_S=20
# The chat across a rebinding: each side sends a message every half second until one of the
# other's arrives, so the first arrival is known to half a second; 40 messages at most per side.
readonly REBIND_SEND_MS=500
# Where the rebinding router moves A's endpoint: any port the masquerade would not pick itself.
readonly REBIND_PORT=30015
PREFIX=nl$$
NAMESPACES=()
PIDS=()
declare -A FD PID

LAB_DIR=$(dirname "$(readlink -f "$0")")
# shellcheck source=lab-net.sh
source "$LAB_DIR/lab-net.sh"
# shellcheck source=lab-topo.sh
source "$LAB_DIR/lab-topo.sh"
# shellcheck source=lab-run.sh
source "$LAB_DIR/lab-run.sh"
# shellcheck source=lab-case.sh
source "$LAB_DIR/lab-case.sh"
# shellcheck source=lab-auto.sh
source "$LAB_DIR/lab-auto.sh"
# shellcheck source=lab-slow.sh
source "$LAB_DIR/lab-slow.sh"
# shellcheck source=lab-select.sh
source "$LAB_DIR/lab-select.sh"
# shellcheck source=lab-private.sh
source "$LAB_DIR/lab-private.sh"
# shellcheck source=lab-loss.sh
source "$LAB_DIR/lab-loss.sh"
# shellcheck source=lab-outage.sh
source "$LAB_DIR/lab-outage.sh"

WORK=$(mktemp -d /tmp/nat-lab.XXXXXX)
trap 'cleanup; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# server_flags MODE: the server's options for a mode of the lab.
#   off   every user listed at its own endpoint
#   all   every pair relayed: users listed at the server's address and a relay port
#   auto  a new pair starts relayed; the server may move it to a direct path
server_flags() { echo "--relay=$1"; }

# Mode, topology (make_topology: A's router kind / B's, "same" for B behind A's router, or a
# carrier-grade NAT topology), then what is asserted: registration, path (1st/2nd set), punch A>B
# and B>A (1st/2nd set), message A>B, message B>A; "subset" marks the rows of --subset.
# In off and all, B punches first (punch_round), so on the first set B's punch meets A's outside
# address (or the server) before A has sent anything towards B; the relay holds it until A's punch
# tells it where A is, so it arrives there too. In auto the clients act as users do
# (run_auto_case): the punches go when the sets come, so their cells are shown, not asserted, and
# the path and both messages are asserted for each of B's two logins.
CASES=(
  "off home/home yes direct/direct yes/yes no/yes yes yes subset"
  "off symmetric/home yes direct/direct no/no no/no no no"
  "off fullcone/home yes direct/direct yes/yes yes/yes yes yes"
  "off bare/bare yes direct/direct no/no no/no no no"
  "off home/same yes direct/direct no/no no/no no no"
  "off hairpin/same yes direct/direct yes/yes yes/yes yes yes"
  "off cgn-shared yes direct/direct no/no no/no no no"
  "off cgn-two yes direct/direct yes/yes no/yes yes yes subset"
  "off eim-random/home yes direct/direct yes/yes no/yes yes yes"
  "off lossy/home yes direct/direct no/yes no/yes yes *"
  "all home/home yes relayed/relayed yes/yes yes/yes yes yes"
  "all symmetric/home yes relayed/relayed yes/yes yes/yes yes yes subset"
  "all fullcone/home yes relayed/relayed yes/yes yes/yes yes yes"
  "all bare/bare yes relayed/relayed yes/yes yes/yes yes yes"
  "all home/same yes relayed/relayed yes/yes yes/yes yes yes"
  "all hairpin/same yes relayed/relayed yes/yes yes/yes yes yes"
  "all cgn-shared yes relayed/relayed yes/yes yes/yes yes yes"
  "all cgn-two yes relayed/relayed yes/yes yes/yes yes yes"
  "all eim-random/home yes relayed/relayed yes/yes yes/yes yes yes"
  "all lossy/home yes relayed/relayed no/yes yes/yes yes yes subset"
  "auto home/home yes direct/direct * * yes/yes yes/yes subset"
  "auto symmetric/home yes relayed/relayed * * yes/yes yes/yes subset"
  "auto fullcone/home yes direct/direct * * yes/yes yes/yes"
  "auto bare/bare yes relayed/relayed * * yes/yes yes/yes"
  "auto home/same yes relayed/relayed * * yes/yes yes/yes"
  "auto hairpin/same yes relayed/relayed * * yes/yes yes/yes"
  "auto cgn-shared yes relayed/relayed * * yes/yes yes/yes subset"
  "auto cgn-two yes direct/direct * * yes/yes yes/yes subset"
  "auto eim-random/home yes direct/direct * * yes/yes yes/yes subset"
  "auto lossy/home yes direct/direct * * yes/yes yes/yes subset"
)
# A user who selects once and sends (run_select_case): in relayed pairs, where the sets that
# follow the first list the same users at the same endpoints, and in a pair that auto lists at
# the relay first and then direct, at other endpoints: mode topology|cells asserted.
SELECT_CASES=(
  "auto symmetric/home|delivered 20 of 20;boxes 0"
  "all home/home|delivered 20 of 20;boxes 0"
  "auto home/home|delivered 20 of 20;boxes 0"
)
# Private chat on the wire (run_sniff_case), in auto, one pair that goes direct and one that is
# relayed: mode topology|cells asserted (path, private, text A>B and B>A shown, text in the
# captures of router 1/router 2/server, sealed chat captured on both routers). Not in --subset.
SNIFF_CASES=(
  "auto home/home|direct;yes, codes match;yes;yes;no/no/no;yes*"
  "auto symmetric/home|relayed;yes, codes match;yes;yes;no/no/no;yes*"
)
# The slow cases: the table they go to, name, function and its arguments, then the cells
# asserted (a "*" is measured and shown but not asserted). NAT_LAB_ROWS selects them by name.
SLOW_CASES=(
  "silence|silence of $SILENCE_S s, keepalive on|run_silence on $SILENCE_S|yes/yes;yes/yes;no/no;yes;yes;yes"
  "silence|silence of $SILENCE_S s, keepalive off|run_silence off $SILENCE_S|yes/yes;no/no;no/no;no;yes;yes"
  "silence|silence of $SHORT_SILENCE_S s, keepalive on|run_silence on $SHORT_SILENCE_S|yes/yes;yes/yes;no/no;yes;yes;yes"
  "relayed|relayed silence of $RELAYED_SILENCE_S s, B keepalive off|run_relayed_silence|yes/yes;yes;yes;yes;yes"
  "rebinding|rebinding of A's router, keepalive on|run_rebinding|yes/yes;yes*;yes*;*;yes;yes"
  "rebinding chat|rebinding chat, private, both home routers|run_rebinding_chat home/home|yes/yes;yes, codes match;yes*;yes*;*;lost silently 0/0, twice 0/0"
  "rebinding chat|rebinding chat, private, B behind a full-cone router|run_rebinding_chat home/fullcone|yes/yes;yes, codes match;yes*;yes*;*;lost silently 0/0, twice 0/0"
)
# The chat on impaired links (--loss): table, name ("mode topology, impairment"), function and
# its arguments, then the cells asserted: path, impairment, and per direction (A to B, B to A)
# delivered, shown twice, shown out of order, lost silently. A row asserts only what reliable
# delivery promises: no message shown twice or out of order, none lost without a report.
LOSS_CASES=(
  "loss|auto home/home, loss 5 %|run_loss_case auto home/home loss 5|direct;*;*;0;0;0;*;0;0;0"
  "loss|auto home/home, loss 20 %|run_loss_case auto home/home loss 20|direct;*;*;0;0;0;*;0;0;0"
  "loss|all home/home, loss 5 %|run_loss_case all home/home loss 5|relayed;*;*;0;0;0;*;0;0;0"
  "loss|all home/home, loss 20 %|run_loss_case all home/home loss 20|relayed;*;*;0;0;0;*;0;0;0"
  "loss|off home/home, loss 5 %|run_loss_case off home/home loss 5|direct;*;*;0;0;0;*;0;0;0"
  "loss|off home/home, loss 20 %|run_loss_case off home/home loss 20|direct;*;*;0;0;0;*;0;0;0"
  "loss|off home/home, reordering 10 %|run_loss_case off home/home reorder 10|direct;*;*;0;0;0;*;0;0;0"
  "loss|all home/home, duplication 20 %|run_loss_case all home/home dup 20|relayed;*;*;0;0;0;*;0;0;0"
  "loss|auto home/home, across the move to direct|run_switch_case|relayed/direct;*;*;0;0;0;*;0;0;0"
  "leave|off home/home, B leaves with $LEAVE_MESSAGES messages outstanding|run_leave_case|direct;0;$LEAVE_MESSAGES of $LEAVE_MESSAGES;yes*"
  "loss|auto symmetric/home, loss 20 % from login|run_login_loss_case symmetric/home 20|*;*;*;0;0;0;*;0;0;0"
  "loss|auto cgn-shared, loss 20 % from login|run_login_loss_case cgn-shared 20|*;*;*;0;0;0;*;0;0;0"
)
# The chat when something goes wrong once (--outage): table, name, function and its arguments,
# then the cells asserted (lab-outage.sh says what each row measures).
OUTAGE_CASES=(
  "relay loss|auto symmetric/home, B's datagrams to the relay lost 3.5 s from login|run_relay_loss_case symmetric/home|*;*;yes*;yes*;*;lost silently 0/0, twice 0"
  "relay loss|auto cgn-shared, B's datagrams to the relay lost 3.5 s from login|run_relay_loss_case cgn-shared|*;*;yes*;yes*;*;lost silently 0/0, twice 0"
  "rebinding back|auto home/home, A's router rebinds mid-chat|run_rebind_back_case|direct;*;yes*;*;lost silently 0/0, twice 0"
  "server killed|auto home/home, the server killed for $SERVER_GONE_S s|run_server_kill_case|*;lost silently 0/0, twice 0;yes/yes;0/0;yes*;yes*;*;*;lost silently 0/0, twice 0"
  "dead connection|auto symmetric/home, router 1 forgets A's TCP connection|run_dead_tcp_case|yes*;yes*;yes*"
  "server stopped|auto symmetric/home, the server stopped for $SERVER_STOP_S s|run_server_stop_case|relayed;*;0;*;lost silently 0/0, twice 0"
)
declare -A SLOW_ROWS

case_name() {
  case $1 in
    cgn-shared) echo "home / home, behind one carrier-grade NAT" ;;
    cgn-two) echo "home / home, each behind its own carrier-grade NAT" ;;
    lossy/*) echo "home / ${1#*/}, A's first punch lost" ;;
    */same) echo "${1%/*} router, both behind it" ;;
    *) echo "${1%/*} / ${1#*/}" ;;
  esac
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
select_rows=()
sniff_rows=()
if [[ -z $SLOW && -z $LOSS && -z $OUTAGE ]]; then
  header="| NAT pair (A / B) | mode | registration (mapped endpoints) | path (1st/2nd set; auto: login) | punch A to B (1st/2nd set) | punch B to A (1st/2nd set) | message A to B (auto: 1st/2nd login) | message B to A (auto: 1st/2nd login) | time | result |"
  for case_row in "${CASES[@]}"; do
    read -r mode topology want_reg want_path want_ab want_ba want_mab want_mba tag <<<"$case_row"
    [[ -z $SUBSET || $tag == subset ]] || continue
    [[ -z ${NAT_LAB_ROWS:-} || "$mode $topology" =~ $NAT_LAB_ROWS ]] || continue
    name=$(case_name "$topology")
    case_started=$(now_ms)
    : >"$WORK/result"
    if [[ $mode == auto ]]; then run=run_auto_case; else run=run_case; fi
    $run "$mode" "$topology" >"$WORK/result" 2>"$WORK/error"
    IFS=';' read -r reg mapped path ab ba mab mba <"$WORK/result"
    verdict=ok
    [[ -s $WORK/error ]] && verdict=UNEXPECTED
    got=("${reg:-?}" "${path:-?}" "${ab:-?}" "${ba:-?}" "${mab:-?}" "${mba:-?}")
    wanted=("$want_reg" "$want_path" "$want_ab" "$want_ba" "$want_mab" "$want_mba")
    for k in "${!wanted[@]}"; do matches "${got[k]}" "${wanted[k]}" || verdict=UNEXPECTED; done
    if [[ $verdict != ok ]]; then
      printf -v asserted '%s, ' "${wanted[@]}"
      verdict="UNEXPECTED (asserted: ${asserted%, })"
      failures=$((failures + 1))
    fi
    report "$name ($mode)" "$verdict"
    rows+=("| $name | $mode | ${reg:-?} (${mapped:-no set}) | ${path:-?} | ${ab:-?} | ${ba:-?} | ${mab:-?} | ${mba:-?} | $(elapsed "$case_started") | $verdict |")
    count=$((count + 1))
    end_case
  done
  select_rows=()
  for case_row in "${SELECT_CASES[@]}"; do
    IFS='|' read -r mode_topology want <<<"$case_row"
    [[ -z ${NAT_LAB_ROWS:-} || $mode_topology =~ $NAT_LAB_ROWS ]] || continue
    read -r mode topology <<<"$mode_topology"
    name=$(case_name "$topology")
    case_started=$(now_ms)
    : >"$WORK/result"
    run_select_case "$mode" "$topology" >"$WORK/result" 2>"$WORK/error"
    IFS=';' read -r delivered boxes <"$WORK/result"
    verdict=ok
    [[ -s $WORK/error || "${delivered:-?};${boxes:-?}" != "$want" ]] && verdict="UNEXPECTED (asserted: ${want//;/, })"
    [[ $verdict == ok ]] || failures=$((failures + 1))
    report "$name ($mode), selected once" "$verdict"
    select_rows+=("| $name | $mode | ${delivered:-?} | ${boxes:-?} | $(elapsed "$case_started") | $verdict |")
    count=$((count + 1))
    end_case
  done
  sniff_rows=()
  for case_row in "${SNIFF_CASES[@]}"; do
    [[ -z $SUBSET ]] || break
    IFS='|' read -r mode_topology want <<<"$case_row"
    [[ -z ${NAT_LAB_ROWS:-} || "$mode_topology sniff" =~ $NAT_LAB_ROWS ]] || continue
    read -r mode topology <<<"$mode_topology"
    name=$(case_name "$topology")
    case_started=$(now_ms)
    : >"$WORK/result"
    run_sniff_case "$mode" "$topology" >"$WORK/result" 2>"$WORK/error"
    IFS=';' read -r -a got <"$WORK/result"
    IFS=';' read -r -a wanted <<<"$want"
    verdict=ok
    [[ -s $WORK/error || ${#got[@]} -ne ${#wanted[@]} ]] && verdict=UNEXPECTED
    for k in "${!wanted[@]}"; do matches "${got[k]:-?}" "${wanted[k]}" || verdict=UNEXPECTED; done
    [[ $verdict == ok ]] || { verdict="UNEXPECTED (asserted: ${want//;/, })"; failures=$((failures + 1)); }
    report "$name ($mode), private chat on the wire" "$verdict"
    cells=$(IFS='|'; echo "${got[*]}")
    sniff_rows+=("| $name | $mode | ${cells//|/ | } | $(elapsed "$case_started") | $verdict |")
    count=$((count + 1))
    end_case
  done
else
  if [[ -n $LOSS ]]; then
    table_cases=("${LOSS_CASES[@]}")
  elif [[ -n $OUTAGE ]]; then
    table_cases=("${OUTAGE_CASES[@]}")
  else
    table_cases=("${SLOW_CASES[@]}")
  fi
  for case_row in "${table_cases[@]}"; do
    IFS='|' read -r table name call want <<<"$case_row"
    [[ -z ${NAT_LAB_ROWS:-} || $name =~ $NAT_LAB_ROWS ]] || continue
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
    SLOW_ROWS[$table]+="| $name | ${cells//|/ | } | $(elapsed "$case_started") | $verdict |"$'\n'
    count=$((count + 1))
    end_case
  done
fi

echo
if [[ -z $SLOW && -z $LOSS && -z $OUTAGE ]]; then
  echo "$header"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
else
  declare -A SLOW_HEADERS=(
    [silence]="| silence case (both home routers, UDP timeout ${UDP_TIMEOUT_S} s) | chat before (A to B / B to A) | peer flow still tracked after the silence (router 1 / router 2) | peer flow started again during the silence (router 1 / router 2) | first message, A to B | answer, B to A | A to B again | time | result |"
    [relayed]="| relayed silence case (A symmetric, keepalive on / B home; mode all; UDP timeout ${RELAYED_UDP_TIMEOUT_S} s) | chat before (A to B / B to A) | B's flow to A's relay port still tracked after the silence (router 2) | first message, A to B | answer, B to A | A to B again | time | result |"
    ["rebinding chat"]="| rebinding chat case (A home; relay off; a message every $((REBIND_SEND_MS / 100 / 10)).$((REBIND_SEND_MS / 100 % 10)) s each way) | chat before (A to B / B to A) | private (safety codes) | first message A to B after the rebinding | first message B to A after the rebinding | numbered messages shown (A to B / B to A) | lost silently, shown twice (A to B / B to A) | time | result |"
    [loss]="| chat under impairment (mode topology, impairment; $LOSS_MESSAGES messages each way, one every $LOSS_SEND_MS ms) | path | impaired (by both routers: loss both ways, the others on the UDP to their client) | A to B delivered | A to B shown twice | A to B shown out of order | A to B lost silently | B to A delivered | B to A shown twice | B to A shown out of order | B to A lost silently | time | result |"
    [leave]="| peer that leaves (private; B's router drops all UDP) | path | A's messages shown at B | reported by A as not delivered | all reported at the set without B (within $((LEAVE_AT_ONCE_MS / 1000)) s) | time | result |"
    ["relay loss"]="| loss towards the relay (B's router drops B's UDP to the relay ports for $((RELAY_LOSS_MS / 1000)).$((RELAY_LOSS_MS % 1000 / 100)) s from login; a message every $OUTAGE_SEND_MS ms each way for $((FLOW_AGAIN_S + 10)) s after) | path at the loss's end | path at the chat's end | first message A to B after the loss (within $FLOW_AGAIN_S s) | first message B to A | delivered (A to B / B to A) | lost silently (A to B / B to A), shown twice | time | result |"
    ["rebinding back"]="| rebinding (A's router gives A a new outside port; a message every $REBIND_CHAT_MS ms each way) | path before | path after the rebinding (when) | direct again (within $DIRECT_AGAIN_S s of the rebinding) | delivered (A to B / B to A) | lost silently (A to B / B to A), shown twice | time | result |"
    ["server killed"]="| server killed (SIGKILL) and started again $SERVER_GONE_S s later; a message every $OUTAGE_SEND_MS ms each way | delivered while it was gone (A to B / B to A) | lost silently while it was gone | all shown (A to B / B to A) | boxes meanwhile (A / B) | A logged in again (within $BACK_WITHIN_S s of the return) | B logged in again | delivered in the 10 s after | sends refused after, \"Select User !!\" (A / B) | lost silently after | time | result |"
    ["dead connection"]="| dead connection (router 1's TCP flows flushed) | the server ends A's login (within $NOTICE_WITHIN_S s) | A shows \"Disconnected.\" (within $NOTICE_WITHIN_S s) | A logged in again | time | result |"
    ["server stopped"]="| server stopped (SIGSTOP) for $SERVER_STOP_S s; a message every $STOPPED_SEND_MS ms each way meanwhile | path | sends refused, too many outstanding (A / B) | datagrams the relay dropped over the sender's rate | delivered (A to B / B to A) | lost silently (A to B / B to A), shown twice | time | result |"
    [rebinding]="| rebinding case (both home routers) | chat before (A to B / B to A) | server has A's new endpoint (after the flush) | new set on A and B (after the flush) | punch after the new set (A to B / B to A) | message A to B | message B to A | time | result |"
  )
  gap=
  for table in silence relayed rebinding "rebinding chat" loss leave "relay loss" "rebinding back" \
    "server killed" "dead connection" "server stopped"; do
    [[ -n ${SLOW_ROWS[$table]:-} ]] || continue
    [[ -z $gap ]] || echo
    gap=1
    header=${SLOW_HEADERS[$table]}
    echo "$header"
    columns=${header//[^|]/}
    printf -v rule '%*s' $((${#columns} - 1)) ''
    echo "|${rule// /---|}"
    printf '%s' "${SLOW_ROWS[$table]}"
  done
fi
if ((${#select_rows[@]})); then
  echo
  echo "| selected once, then $SELECT_MESSAGES messages (A / B) | mode | messages A to B shown | \"Select User !!\" boxes on A | time | result |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${select_rows[@]}"
fi
if ((${#sniff_rows[@]})); then
  echo
  echo "| private chat on the wire (A / B) | mode | path | private (safety codes) | \"$SNIFF_TEXT\" A to B shown | B to A shown | text in the captured UDP payloads (router 1 / router 2 / server) | sealed chat captured on both routers | time | result |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${sniff_rows[@]}"
fi
echo
echo "nat-lab: $count cases in $((($(now_ms) - started) / 1000)) s, $failures unexpected"
echo "nat-lab: $((count - failures)) passed, $failures failed"
((failures == 0))
