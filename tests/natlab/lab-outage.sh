# Sourced by nat-lab.sh (--outage): a private chat when something goes wrong once: B's datagrams
# to the relay lost for a moment after login, A's router rebinding mid-chat, the server killed and
# started again, the router forgetting the TCP connection, the server stopped for a while. Each
# row measures whether the chat comes back and how soon, and that no message is lost silently.
# shellcheck shell=bash

# Each side sends a numbered message this often while a row chats: 4 a second shows when a path
# heals to a quarter of a second, and a path dead for 30 s (when the sender gives a message up)
# leaves 120 outstanding, short of the 128 a client lets be outstanding per peer: a refused send
# would count as lost. The rebinding row chats for longer, at the slower REBIND_CHAT_MS.
readonly OUTAGE_SEND_MS=250 REBIND_CHAT_MS=500
# The loss towards the relay: B's datagrams to the relay ports (not the registration) dropped
# from B's login for 3.5 s, past the server's 3 s wait for a first datagram at a relay port.
readonly RELAY_LOSS_MS=3500
# What the rows assert: chat flows again within 20 s of the loss ending, the pair is direct
# again within 60 s of a rebinding, both log in again within 5 s of the server's return after
# 20 s away, a dead connection is noticed within 30 s.
readonly FLOW_AGAIN_S=20 DIRECT_AGAIN_S=60 SERVER_GONE_S=20 BACK_WITHIN_S=5 NOTICE_WITHIN_S=30
# The server stopped (SIGSTOP) this long, a relayed pair sending 10 messages a second meanwhile:
# more than the 128 a client lets be outstanding per peer, so the backlog is as large as it gets.
readonly SERVER_STOP_S=30 STOPPED_SEND_MS=100

# since_cell SINCE_MS AT_MS LIMIT_S: "yes (S s)" when AT came within LIMIT_S of SINCE, "late (S s)"
# after it, "no" when AT is empty.
since_cell() {
  [[ -n $2 ]] || { echo no; return; }
  local t=$((($2 - $1 + 50) / 100))
  if (($2 - $1 <= $3 * 1000)); then echo "yes ($((t / 10)).$((t % 10)) s)"; else echo "late ($((t / 10)).$((t % 10)) s)"; fi
}

# chat_for MS TAG [SEND_MS]: each side sends "TAG # from X" every SEND_MS (OUTAGE_SEND_MS) for MS,
# noting in FIRST[NAME] when NAME first shows one of the other's, and running the command in
# WATCH (if set) at every step, which notes what it watches itself. Adds to SENT[TAG].
declare -A FIRST SENT
chat_for() {
  local end=$(($(now_ms) + $1)) tag=$2 every=${3:-$OUTAGE_SEND_MS} next k=${SENT[$2]:-0}
  next=$(now_ms)
  while (($(now_ms) < end)); do
    if (($(now_ms) >= next)); then
      k=$((k + 1))
      say A "select 0" "msg $tag $k from A" send
      say B "select 0" "msg $tag $k from B" send
      next=$((next + every))
    fi
    [[ -n ${FIRST[B]:-} ]] || ! grep -qF "UDP| A Send Message : $tag " "$WORK/B.out" || FIRST[B]=$(now_ms)
    [[ -n ${FIRST[A]:-} ]] || ! grep -qF "UDP| B Send Message : $tag " "$WORK/A.out" || FIRST[A]=$(now_ms)
    [[ -z ${WATCH:-} ]] || $WATCH
    sleep 0.02
  done
  SENT[$tag]=$k
}

# tag_accounted TAG: each of TAG's messages both ways is shown or reported.
tag_accounted() {
  accounted B A "${SENT[$1]}" "$1 # from A" && accounted A B "${SENT[$1]}" "$1 # from B"
}

# delivery_cells TAG...: once every message is shown or reported (or ACCOUNT_MS passed), per tag
# "shown of sent (reported)" both ways, then lost silently and shown twice over all tags. Sends
# refused with a box (REFUSED_AB by A, REFUSED_BA by B) are taken off the messages lost silently.
REFUSED_AB=0 REFUSED_BA=0
delivery_cells() {
  local tag cells=() silent_ab=$((-REFUSED_AB)) silent_ba=$((-REFUSED_BA)) twice=0
  [[ $REFUSED_AB$REFUSED_BA != 00 ]] || for tag in "$@"; do wait_until "$ACCOUNT_MS" tag_accounted "$tag"; done
  [[ $REFUSED_AB$REFUSED_BA == 00 ]] || sleep "$((ACCOUNT_MS / 1000))"
  sleep "$((LAST_ACK_MS / 1000)).$((LAST_ACK_MS % 1000 / 100))"
  for tag in "$@"; do
    local s1 t1 _ g1 b1 n1 s2 t2 g2 b2 n2
    read -r s1 t1 _ g1 b1 n1 <<<"$(tally B A "${SENT[$tag]}" "$tag # from A")"
    read -r s2 t2 _ g2 b2 n2 <<<"$(tally A B "${SENT[$tag]}" "$tag # from B")"
    cells+=("$s1 of ${SENT[$tag]} ($((g1 + b1)) reported)/$s2 of ${SENT[$tag]} ($((g2 + b2)) reported)")
    silent_ab=$((silent_ab + n1)) silent_ba=$((silent_ba + n2)) twice=$((twice + t1 + t2))
  done
  local IFS=';'
  echo "${cells[*]};lost silently $silent_ab/$silent_ba, twice $twice"
}

# all_shown TAG: "yes" or "no" per direction, whether every one of TAG's messages was shown.
all_shown() {
  local s1 s2
  read -r s1 _ <<<"$(tally B A "${SENT[$1]}" "$1 # from A")"
  read -r s2 _ <<<"$(tally A B "${SENT[$1]}" "$1 # from B")"
  echo "$( ((s1 == SENT[$1])) && echo yes || echo no)/$( ((s2 == SENT[$1])) && echo yes || echo no)"
}

# boxes NAME: the warning boxes NAME showed.
boxes() { grep -c '^BOX| ' "$WORK/$1.out"; }

# over_rate: the datagrams the relay dropped over a sender's rate, by the server's summed lines.
over_rate() {
  grep -ho "[0-9]* datagrams dropped over the sender's rate" "$WORK"/server*.log |
    awk '{ n += $1 } END { print n + 0 }'
}

# logged_in_pair MODE TOPOLOGY: both clients tick; true once they list each other and are private.
logged_in_pair() {
  say A tick
  say B tick
  wait_until "$WAIT_MS" listed_after 0 0 || { echo "A and B did not list each other" >&2; return 1; }
  wait_until "$WAIT_MS" both_private || { echo "A and B did not chat privately" >&2; return 1; }
}

# run_relay_loss_case TOPOLOGY: auto; B's router drops B's datagrams to the relay ports from the
# login for RELAY_LOSS_MS, then the pair chats for FLOW_AGAIN_S + 10 s. Prints the cells
# path at the loss's end;path at the chat's end;first message A to B after the loss;B to A;
# delivered A to B/B to A;lost silently.
run_relay_loss_case() {
  setup_pair auto "$1" || return 1
  in_ns "$R2" "$NFT" -f - <<EOF || { echo "router 2 could not drop" >&2; return 1; }
table ip outage {
  chain forward {
    type filter hook forward priority filter - 2; policy accept;
    ip daddr $SERVER_ADDR udp dport != $UDP_PORT drop
  }
}
EOF
  local started ended path_then
  started=$(now_ms)
  logged_in_pair || return 1
  while (($(now_ms) < started + RELAY_LOSS_MS)); do sleep 0.02; done
  in_ns "$R2" "$NFT" delete table ip outage
  ended=$(now_ms) path_then=$(pair_path)
  FIRST=() SENT=()
  chat_for $(((FLOW_AGAIN_S + 10) * 1000)) chat
  printf '%s;%s;%s;%s;%s\n' "$path_then" "$(pair_path)" "$(since_cell "$ended" "${FIRST[B]:-}" "$FLOW_AGAIN_S")" \
    "$(since_cell "$ended" "${FIRST[A]:-}" "$FLOW_AGAIN_S")" "$(delivery_cells chat)"
  stop_clients >&2
}

# run_rebind_back_case: auto, home / home, settled direct; A's router rebinds (lab-net.sh) and
# the pair chats for DIRECT_AGAIN_S + 10 s. Prints the cells path before;path after the
# rebinding (and when);direct again;delivered;lost silently.
run_rebind_back_case() {
  setup_pair auto home/home || return 1
  logged_in_pair || return 1
  settle >/dev/null || return 1
  local before moved=stayed
  before=$(pair_path)
  FIRST=() SENT=() LEFT_AT= BACK_AT=
  rebind "$R1" "$A_ADDR" "$A_PUB" || return 1
  REBOUND=$(now_ms)
  WATCH=watch_path
  chat_for $(((DIRECT_AGAIN_S + 10) * 1000)) chat "$REBIND_CHAT_MS"
  WATCH=
  if [[ -n $LEFT_AT ]]; then
    local t=$(((LEFT_AT - REBOUND + 50) / 100))
    moved="$PATH_SEEN ($((t / 10)).$((t % 10)) s)"
  fi
  printf '%s;%s;%s;%s\n' "$before" "$moved" \
    "$(if [[ -n $LEFT_AT ]]; then since_cell "$REBOUND" "$BACK_AT" "$DIRECT_AGAIN_S"; else echo "never left"; fi)" \
    "$(delivery_cells chat)"
  stop_clients >&2
}
# watch_path: notes in LEFT_AT (and PATH_SEEN) when the pair first is not direct, in BACK_AT
# when it first is direct again after that.
watch_path() {
  local path
  path=$(pair_path)
  if [[ -z $LEFT_AT ]]; then
    [[ $path == direct ]] || { LEFT_AT=$(now_ms) PATH_SEEN=$path; }
  elif [[ -z $BACK_AT && $path == direct ]]; then
    BACK_AT=$(now_ms)
  fi
}

# restart_server: the server again, as setup_pair started it, its earlier log kept aside.
restart_server() {
  mv "$WORK/server.log" "$WORK/server-$(now_ms).log"
  local flags
  read -r -a flags <<<"$(server_flags "$MODE")"
  start_server "$INET" "${flags[@]}"
}

# run_server_kill_case: auto, home / home, settled direct; the server is killed (SIGKILL) and
# started again SERVER_GONE_S later; the pair chats all along and 10 s after. After the return
# each client's first set lists only who is back already, so a send in between may meet an empty
# list: it is refused with a box ("Select User !!"), and not counted lost. Prints the cells
# delivered while the server was gone;lost silently meanwhile;all of them shown (A to B/B to A);
# boxes meanwhile (A/B);A logged in again after its return;B;delivered after;sends refused
# after (A/B);lost silently after.
run_server_kill_case() {
  setup_pair auto home/home || return 1
  logged_in_pair || return 1
  settle >/dev/null || return 1
  FIRST=() SENT=()
  local a_sets b_sets back gone_boxes gone_cells
  A_BACK= B_BACK=
  # Reaped here, so that the shell's "Killed" notice does not read as the case's complaint.
  { kill -KILL "$SERVER_PID" && wait "$SERVER_PID"; } 2>/dev/null
  chat_for $((SERVER_GONE_S * 1000)) gone
  a_sets=$(sets_received A) b_sets=$(sets_received B)
  local a_boxes b_boxes
  a_boxes=$(boxes A) b_boxes=$(boxes B)
  restart_server || { echo "the server did not start again" >&2; return 1; }
  back=$(now_ms)
  WATCH="listed_again $a_sets $b_sets"
  chat_for 10000 after
  WATCH=
  gone_cells="$(delivery_cells gone);$(all_shown gone);$a_boxes/$b_boxes"
  REFUSED_AB=$(($(boxes A) - a_boxes)) REFUSED_BA=$(($(boxes B) - b_boxes))
  local refused="$REFUSED_AB/$REFUSED_BA" after_cells
  after_cells=$(delivery_cells after)
  REFUSED_AB=0 REFUSED_BA=0
  printf '%s;%s;%s;%s\n' "$gone_cells" \
    "$(since_cell "$back" "$A_BACK" "$BACK_WITHIN_S")" "$(since_cell "$back" "$B_BACK" "$BACK_WITHIN_S")" \
    "${after_cells%;*};$refused;${after_cells##*;}"
  stop_clients >&2
}
# listed_again A_SETS B_SETS: notes in A_BACK and B_BACK when each got a set after the restart.
listed_again() {
  [[ -n ${A_BACK:-} ]] || (($(sets_received A) <= $1)) || A_BACK=$(now_ms)
  [[ -n ${B_BACK:-} ]] || (($(sets_received B) <= $2)) || B_BACK=$(now_ms)
}

# run_dead_tcp_case: auto, symmetric / home; router 1 forgets every TCP flow, so A's connection
# to the server is dead at both ends. Prints the cells the server ends A's login;A notices
# ("Disconnected.");A logged in again.
run_dead_tcp_case() {
  setup_pair auto symmetric/home || return 1
  logged_in_pair || return 1
  local flushed a_sets dropped= noticed= again=
  a_sets=$(sets_received A)
  in_ns "$R1" "$CONNTRACK" -D -p tcp >/dev/null 2>&1
  flushed=$(now_ms)
  local end=$((flushed + 90000))
  while (($(now_ms) < end)) && [[ -z $again ]]; do
    [[ -n $dropped ]] || ! grep -q 'receive failed\|timed out' "$WORK/server.log" || dropped=$(now_ms)
    [[ -n $noticed ]] || ! grep -qx 'TCP| Disconnected.' "$WORK/A.out" || noticed=$(now_ms)
    [[ -z $noticed ]] || (($(sets_received A) <= a_sets)) || again=$(now_ms)
    sleep 0.1
  done
  printf '%s;%s;%s\n' "$(since_cell "$flushed" "$dropped" "$NOTICE_WITHIN_S")" \
    "$(since_cell "$flushed" "$noticed" "$NOTICE_WITHIN_S")" "$(since_cell "$flushed" "$again" 90)"
  stop_clients >&2
}

# run_server_stop_case: auto, symmetric / home (relayed); the server is stopped (SIGSTOP) for
# SERVER_STOP_S while each side sends a message every STOPPED_SEND_MS, then continued. A send
# refused (a box: too many outstanding) is neither shown nor reported, and is not counted lost. Prints
# the cells refused sends (boxes A/B);datagrams the relay dropped over the rate;delivered;
# lost silently.
run_server_stop_case() {
  setup_pair auto symmetric/home || return 1
  logged_in_pair || return 1
  settle >/dev/null || return 1
  local path
  path=$(pair_path)
  FIRST=() SENT=()
  kill -STOP "$SERVER_PID"
  chat_for $((SERVER_STOP_S * 1000)) stopped "$STOPPED_SEND_MS"
  kill -CONT "$SERVER_PID"
  local cells
  REFUSED_AB=$(boxes A) REFUSED_BA=$(boxes B)
  cells=$(delivery_cells stopped)
  REFUSED_AB=0 REFUSED_BA=0
  printf '%s;%s/%s;%s;%s\n' "$path" "$(boxes A)" "$(boxes B)" "$(over_rate)" "$cells"
  stop_clients >&2
}
