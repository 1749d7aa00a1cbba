# Sourced by nat-lab.sh: the cases that take their time, home / home without the relay, and a
# relayed silence. They wait out the routers' UDP timeouts or a keepalive period, so they run in
# one build only.
# shellcheck shell=bash

# sent_and_seen FROM TO TEXT: FROM sends TEXT to its row 0; "yes" when TO shows it within
# WAIT_MS, else "no".
sent_and_seen() {
  local from=$1 to=$2 text=$3
  say "$from" "select 0" "msg $text" send
  if wait_until "$WAIT_MS" has_lines "$to" "UDP| $from Send Message : $text" 1; then
    echo yes
  else
    echo no
  fi
}

# watch_flows ROUTER NAME: the router's new UDP flows, as connection tracking confirms them, go to
# $WORK/NAME.flows while the case runs.
watch_flows() {
  "$IP" netns exec "$1" "$CONNTRACK" -E -e NEW -p udp -o timestamp >"$WORK/$2.flows" 2>/dev/null &
  PIDS+=($!)
}

# new_flows NAME ADDRESS: how many flows towards ADDRESS NAME's router has started so far.
new_flows() { grep -cF " dst=$2 " "$WORK/$1.flows"; }

# run_silence KEEPALIVE SECONDS: both routers forget a quiet UDP flow after UDP_TIMEOUT_S; the
# clients chat, stay silent for SECONDS from the arrival of the chat's messages, then A speaks
# first, B answers and A speaks again. KEEPALIVE "off" turns the clients' keepalives off before
# they log in. Prints the measured cells
# chat before (A>B/B>A);peer flow tracked after the silence (router 1/router 2);peer flow started
# again during the silence (router 1/router 2);A>B;B>A;A>B again
run_silence() {
  setup_pair off home/home || return 1
  short_udp_timeouts "$R1" && short_udp_timeouts "$R2" || return 1
  watch_flows "$R1" r1 && watch_flows "$R2" r2
  say A "keepalive $1"
  say B "keepalive $1"
  chat || return 1
  local before r1_flows r2_flows
  before="$(message_cell B A)/$(message_cell A B)"
  r1_flows=$(new_flows r1 "$B_PUB")
  r2_flows=$(new_flows r2 "$A_PUB")
  pause "$2"
  local flows restarted first reply again
  flows="$(tracked "$R1" "$B_PUB")/$(tracked "$R2" "$A_PUB")"
  restarted="$( (($(new_flows r1 "$B_PUB") > r1_flows)) && echo yes || echo no)"
  restarted+="/$( (($(new_flows r2 "$A_PUB") > r2_flows)) && echo yes || echo no)"
  first=$(sent_and_seen A B "after the silence from A")
  reply=$(sent_and_seen B A "answer from B")
  again=$(sent_and_seen A B "again from A")
  stop_clients >&2
  printf '%s;%s;%s;%s;%s;%s\n' "$before" "$flows" "$restarted" "$first" "$reply" "$again"
}

# run_relayed_silence: A keeps its paths alive behind a symmetric router; B, behind a home router,
# sends no keepalives, as a client that speaks only the basic protocol; the server relays (all).
# Both routers forget a quiet UDP flow after RELAYED_UDP_TIMEOUT_S. They chat, stay silent for
# RELAYED_SILENCE_S from the arrival of the chat's messages, then A speaks first, B answers and A
# speaks again. Only the relay can keep B's path open meanwhile: B's router refreshes its flow
# towards A's relay port on what arrives there. Prints the measured cells
# chat before (A>B/B>A);B's flow to A's relay port tracked after the silence;A>B;B>A;A>B again
run_relayed_silence() {
  setup_pair all symmetric/home || return 1
  short_udp_timeouts "$R1" "$RELAYED_UDP_TIMEOUT_S" &&
    short_udp_timeouts "$R2" "$RELAYED_UDP_TIMEOUT_S" || return 1
  say A "keepalive on"
  say B "keepalive off"
  chat || return 1
  local before flow first reply again
  before="$(message_cell B A)/$(message_cell A B)"
  pause "$RELAYED_SILENCE_S"
  flow=$(tracked_relay_flow "$R2")
  first=$(sent_and_seen A B "after the silence from A")
  reply=$(sent_and_seen B A "answer from B")
  again=$(sent_and_seen A B "again from A")
  stop_clients >&2
  printf '%s;%s;%s;%s;%s\n' "$before" "$flow" "$first" "$reply" "$again"
}

# tracked_relay_flow ROUTER: "yes" when the router tracks a UDP flow to one of the server's relay
# ports (the registration's flow to UDP_PORT does not count).
tracked_relay_flow() {
  if in_ns "$1" "$CONNTRACK" -L -p udp 2>/dev/null |
    grep -qE " dst=${SERVER_ADDR//./\\.} sport=[0-9]+ dport=40[0-9]{3} "; then
    echo yes
  else
    echo no
  fi
}

# has_endpoint NAME ENTRY PEER: NAME's latest set has the entry ("id host:port") and NAME has run
# it since (its users list, PEER, was reported more often than USERS_SEEN[NAME] times).
declare -A USERS_SEEN
has_endpoint() {
  last_set "$1" | grep -qxF "$2" && has_lines "$1" "USERS| ${3}" $((USERS_SEEN[$1] + 1))
}
# server_logged LINE: the server's log has a line that ends with LINE, or with LINE and the
# endpoint it moved from (so not one that holds a registration back).
server_logged() {
  awk -v line="$1" 'substr($0, length($0) - length(line) + 1) == line { found = 1 }
    index($0, line " (moved from ") { found = 1 }
    END { exit !found }' "$WORK/server.log"
}

# seconds_since MS: whole seconds from MS until now, rounded up.
seconds_since() { echo $((($(now_ms) - $1 + 999) / 1000)); }

# run_rebinding: after the chat, router 1 forgets its UDP flows and gives A's endpoint a new
# outside port (REBIND_PORT). A's next keepalive carries its registration from that port; the
# old one was in use, so the server asks A over its connection (command 16), A answers from the
# new port, and the server takes it as A's new endpoint and sends both a new set, whose punches
# open the path again. Prints the measured cells
# chat before (A>B/B>A);server learned (s);new set on A/B (s);punch A>B/B>A;message A>B;message B>A
run_rebinding() {
  setup_pair off home/home || return 1
  chat || return 1
  local before new_endpoint="A $A_PUB:$REBIND_PORT" limit=$((HEAL_S * 1000))
  before="$(message_cell B A)/$(message_cell A B)"
  USERS_SEEN[A]=$(lines A "USERS| B")
  USERS_SEEN[B]=$(lines B "USERS| A")
  local ab0 ba0
  ab0=$(lines B "UDP| A : Noop Message")
  ba0=$(lines A "UDP| B : Noop Message")
  rebind "$R1" "$A_ADDR" "$A_PUB" || return 1
  local flushed learned=no sets=no
  flushed=$(now_ms)
  wait_until "$limit" server_logged "registration \"A\" at $A_PUB:$REBIND_PORT" &&
    learned="yes ($(seconds_since "$flushed") s)"
  wait_until "$limit" has_endpoint A "$new_endpoint" B && wait_until "$limit" has_endpoint B "$new_endpoint" A &&
    sets="yes ($(seconds_since "$flushed") s)"
  # The new set's punches cross in the same instant: which one a router drops is up to timing.
  wait_until "$WAIT_MS" all_lines B "UDP| A : Noop Message" $((ab0 + 1)) A "UDP| B : Noop Message" $((ba0 + 1))
  local punches ab ba
  punches="$( (($(lines B "UDP| A : Noop Message") > ab0)) && echo yes || echo no)"
  punches+="/$( (($(lines A "UDP| B : Noop Message") > ba0)) && echo yes || echo no)"
  ab=$(sent_and_seen A B "after the rebinding from A")
  ba=$(sent_and_seen B A "after the rebinding from B")
  stop_clients >&2
  printf '%s;%s;%s;%s;%s;%s\n' "$before" "$learned" "$sets" "$punches" "$ab" "$ba"
}

# first_arrival TO FROM SINCE: "yes (S s)" with the seconds from SINCE (ms) to the first of FROM's
# numbered messages after the rebinding shown at TO, as FIRST_SEEN[TO] recorded it; "no" if none.
declare -A FIRST_SEEN
note_arrival() {
  [[ -n ${FIRST_SEEN[$1]:-} ]] && return
  grep -qF "UDP| $2 Send Message : after the rebinding " "$WORK/$1.out" && FIRST_SEEN[$1]=$(now_ms)
}
first_arrival() {
  local seen=${FIRST_SEEN[$1]:-}
  [[ -n $seen ]] || { echo no; return; }
  local t=$(((seen - $2 + 50) / 100))
  echo "yes ($((t / 10)).$((t % 10)) s)"
}

# run_rebinding_chat TOPOLOGY: as run_rebinding, relay off, but from the rebinding on each client
# sends a numbered message every REBIND_SEND_MS until one of the other's has arrived (or the new
# set may have come, HEAL_S, and its punches and a message crossed, CROSS_MS), as a user who
# keeps typing does, and the lab notes when the first arrives each way.
# B behind a full-cone router (home/fullcone) lets A's datagrams from the new port in: a client
# that moves a peer on its first authenticated datagram from a new endpoint (private chat) shows
# them and answers there; otherwise the chat waits for the server's new set. Then the lab waits
# until each numbered message is shown or reported by its sender as not delivered (ACCOUNT_MS at
# most, lab-loss.sh). Prints the cells
# chat before (A>B/B>A);private;first message A>B after the rebinding;first message B>A;
# numbered messages delivered (A>B/B>A);lost silently and shown twice (A>B/B>A)
run_rebinding_chat() {
  setup_pair off "$1" || return 1
  chat || return 1
  local before private
  before="$(message_cell B A)/$(message_cell A B)"
  # Read, not waited for: the keys come right after the set, before the chat; a wait here would
  # move the rebinding within A's registration period when they do not come.
  private=$(private_cell)
  FIRST_SEEN=()
  rebind "$R1" "$A_ADDR" "$A_PUB" || return 1
  local flushed next k=0 sent_a=0 sent_b=0
  flushed=$(now_ms) next=$flushed
  while [[ -z ${FIRST_SEEN[A]:-} || -z ${FIRST_SEEN[B]:-} ]] &&
    (($(now_ms) - flushed < HEAL_S * 1000 + CROSS_MS)); do
    if (($(now_ms) >= next)); then
      k=$((k + 1))
      # Selected again each time: the new set may list A at another endpoint.
      [[ -n ${FIRST_SEEN[B]:-} ]] || { say A "select 0" "msg after the rebinding $k from A" send; sent_a=$k; }
      [[ -n ${FIRST_SEEN[A]:-} ]] || { say B "select 0" "msg after the rebinding $k from B" send; sent_b=$k; }
      next=$((next + REBIND_SEND_MS))
    fi
    note_arrival B A
    note_arrival A B
    sleep 0.05
  done
  local ab=(B A "$sent_a" "after the rebinding # from A") ba=(A B "$sent_b" "after the rebinding # from B")
  wait_until "$ACCOUNT_MS" both_accounted
  sleep "$((LAST_ACK_MS / 1000)).$((LAST_ACK_MS % 1000 / 100))"
  local a_shown a_twice _ a_gone a_both a_neither b_shown b_twice _ b_gone b_both b_neither
  read -r a_shown a_twice _ a_gone a_both a_neither <<<"$(tally "${ab[@]}")"
  read -r b_shown b_twice _ b_gone b_both b_neither <<<"$(tally "${ba[@]}")"
  stop_clients >&2
  printf '%s;%s;%s;%s;%s of %s (%s reported)/%s of %s (%s reported);lost silently %s/%s, twice %s/%s\n' \
    "$before" "$private" "$(first_arrival B "$flushed")" "$(first_arrival A "$flushed")" \
    "$a_shown" "$sent_a" "$((a_gone + a_both))" "$b_shown" "$sent_b" "$((b_gone + b_both))" \
    "$a_neither" "$b_neither" "$a_twice" "$b_twice"
}
# both_accounted: every numbered message of the rebinding chat (ab, ba) is shown or reported.
both_accounted() { accounted "${ab[@]}" && accounted "${ba[@]}"; }
