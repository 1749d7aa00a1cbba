# Sourced by nat-lab.sh: chat between two private clients on impaired links. Once the pair is
# listed and private, both routers lose, delay (reorder) or duplicate a share of the UDP they
# forward to their client, and each side sends the other LOSS_MESSAGES numbered messages; every
# one must be shown once and in order at the other side, or reported by its sender as not
# delivered, never lost silently. Also a chat across the server's move of a pair from the relay to
# a direct path, and a peer that leaves while messages to it are outstanding.
# shellcheck shell=bash

# Messages per side and the pause between two of a side's sends: 20 a second keeps a side far
# below the 128 messages a client lets be outstanding per peer, even when the acknowledgements of
# a whole second are lost, and 200 give a 5 % loss about ten messages to lose each way.
readonly LOSS_MESSAGES=200 LOSS_SEND_MS=50
# A sender resends a message for at most 30 s, then reports it; 5 s more for a loaded machine.
# The lab waits this long after the last send for every message to be shown or reported.
readonly GIVE_UP_S=30
readonly ACCOUNT_MS=$(((GIVE_UP_S + 5) * 1000))
# The reordering: a delayed datagram passes an htb class of this rate right behind a copy of
# itself sent to a decoy (an address on the client's link that nobody has), which leaves first and
# takes the class's tokens: a chat datagram (about 85 bytes) then waits some 85 ms, behind the
# ones delayed before it, while the others pass at once; so it arrives after the message sent
# 50 ms after it, or more. A class that is idle lets a datagram pass at once (its tokens are full),
# hence the decoy.
readonly REORDER_RATE=8kbit
# The peer that leaves: A's messages to it while its router drops all UDP, and how soon after the
# set without the peer they must all be reported ("at once": what the UI thread takes to run it).
readonly LEAVE_MESSAGES=5 LEAVE_AT_ONCE_MS=1000
# Once every message is accounted for, the lab waits this long before it reads the logs, so that
# the acknowledgement of the last messages (sent within 0.2 s of their arrival, or later behind
# a delayed datagram) can reach their senders: otherwise the first client to quit would leave the
# other's list with them outstanding, and they would be reported at once.
readonly LAST_ACK_MS=1000

# host_port ROUTER: the router's port towards its client (make_host names it h-a or h-b);
# decoy_address ROUTER: an address on that link that no one has.
host_port() { if [[ $1 == "$R1" ]]; then echo h-a; else echo h-b; fi; }
decoy_address() { if [[ $1 == "$R1" ]]; then echo 10.1.0.99; else echo 10.2.0.99; fi; }

# impair ROUTER KIND PERCENT: the router impairs PERCENT % of the UDP it forwards, drawn at random
# per datagram; the registration and its replies are spared, so that the rows measure the chat
# and not the login.
#   loss     dropped, both ways: every datagram between A and B (direct, or the relay's two legs)
#            crosses both routers, so about twice PERCENT of each is lost (9.75 % at 5 %, 36 % at
#            20 %), acknowledgements included
# The others act on what the router forwards to its client only: the one router each datagram
# reaches its receiver through, so PERCENT is the share impaired, each way.
#   loss     see above
#   reorder  sent to a slow htb class on the client's port (REORDER_RATE) behind a copy to a
#            decoy address, the rest to a fast one
#   dup      forwarded, and a copy sent to the client too (nftables dup)
#   drop     every UDP datagram dropped, both ways (PERCENT is ignored)
# The counters "seen" and "hit" of table "impair" count the datagrams considered and impaired.
impair() {
  local ns=$1 kind=$2 percent=$3 action rule
  case $kind in
    loss) action=drop ;;
    reorder)
      local port decoy
      port=$(host_port "$ns")
      decoy=$(decoy_address "$ns")
      # The decoy's frames cross the link to the client, whose host drops them (not its address).
      "$IP" -n "$ns" neigh add "$decoy" lladdr 02:00:00:00:00:99 dev lan nud permanent &&
        in_ns "$ns" "$TC" qdisc add dev "$port" root handle 1: htb default 1 &&
        in_ns "$ns" "$TC" class add dev "$port" parent 1: classid 1:1 htb rate 1gbit quantum 1514 &&
        in_ns "$ns" "$TC" class add dev "$port" parent 1: classid 1:2 htb rate "$REORDER_RATE" \
          ceil "$REORDER_RATE" burst 1 cburst 1 quantum 1514 || return 1
      action="meta priority set 1:2 dup to $decoy device \"lan\"" ;;
    dup) action='dup to ip daddr device "lan"' ;;
    drop) ;;
    *) echo "unknown impairment '$kind'" >&2; return 1 ;;
  esac
  if [[ $kind == drop ]]; then
    rule='meta l4proto udp counter name "seen" counter name "hit" drop'
  elif [[ $kind == loss ]]; then
    rule="meta l4proto udp counter name \"seen\" numgen random mod 100 < $percent counter name \"hit\" drop"
  else
    rule="iifname \"wan\" meta l4proto udp counter name \"seen\" numgen random mod 100 < $percent counter name \"hit\" $action"
  fi
  in_ns "$ns" "$NFT" -f - <<EOF
table ip impair {
  counter seen { }
  counter hit { }
  chain forward {
    type filter hook forward priority filter - 2; policy accept;
    iifname "wan" ip saddr $SERVER_ADDR udp sport $UDP_PORT return
    oifname "wan" ip daddr $SERVER_ADDR udp dport $UDP_PORT return
    $rule
  }
}
EOF
}

# impaired_cell KIND PERCENT: what both routers did, as "dropped 41 of 812 (5.0 %)"; complains
# when they impaired nothing, which would make the row measure an unimpaired chat.
impaired_cell() {
  local kind=$1 seen=0 hit=0 ns
  for ns in "$R1" "$R2"; do
    seen=$((seen + $(in_ns "$ns" "$NFT" list counter ip impair seen | grep -o 'packets [0-9]*' | grep -o '[0-9]*')))
    hit=$((hit + $(in_ns "$ns" "$NFT" list counter ip impair hit | grep -o 'packets [0-9]*' | grep -o '[0-9]*')))
  done
  ((hit > 0)) || echo "the routers impaired none of $seen datagrams" >&2
  local verb
  case $kind in loss | drop) verb=dropped ;; reorder) verb=delayed ;; dup) verb=duplicated ;; esac
  local t=$(((hit * 1000 + seen / 2) / (seen > 0 ? seen : 1)))
  echo "$verb $hit of $seen ($((t / 10)).$((t % 10)) %)"
}

# tally RECEIVER SENDER COUNT PATTERN: how SENDER's numbered messages fared, PATTERN being their
# text with "#" for the number (as "m# from A"): "shown twice out_of_order reported both neither",
# where shown counts the messages shown at least once, twice those shown more than once,
# out_of_order those first shown after a higher number had been, reported those the sender
# reported as not delivered and that were never shown, both those shown and reported, neither
# those neither shown nor reported (lost silently).
tally() {
  local receiver=$1 sender=$2 count=$3 pattern=$4
  awk -v count="$count" -v from="$sender" -v to="$receiver" -v head="${pattern%%#*}" \
    -v tail="${pattern#*#}" '
    function number(text) {
      if (substr(text, 1, length(head)) != head) return 0
      text = substr(text, length(head) + 1)
      if (length(text) <= length(tail) || substr(text, length(text) - length(tail) + 1) != tail) return 0
      text = substr(text, 1, length(text) - length(tail))
      return text ~ /^[0-9]+$/ ? text + 0 : 0
    }
    FNR == 1 { file++ }
    file == 1 && index($0, "UDP| " from " Send Message : ") == 1 {
      k = number(substr($0, length("UDP| " from " Send Message : ") + 1))
      if (k < 1 || k > count) next
      if (shows[k]++ == 0) { if (k < highest) late++; else highest = k }
    }
    file == 2 && index($0, "UDP| Not delivered to " to " (") == 1 && index($0, "): ") > 0 {
      k = number(substr($0, index($0, "): ") + 3))
      if (k >= 1 && k <= count) reported[k] = 1
    }
    END {
      for (k = 1; k <= count; k++) {
        if (shows[k] > 0) shown++
        if (shows[k] > 1) twice++
        if (reported[k] && shows[k] > 0) both++
        else if (reported[k]) gone++
        else if (shows[k] == 0) neither++
      }
      printf "%d %d %d %d %d %d\n", shown, twice, late, gone, both, neither
    }' "$WORK/$receiver.out" "$WORK/$sender.out"
}

# accounted RECEIVER SENDER COUNT PATTERN: each of the messages is shown or reported.
accounted() {
  local shown twice late gone both neither
  read -r shown twice late gone both neither <<<"$(tally "$@")"
  ((neither == 0))
}

# direction_cells RECEIVER SENDER COUNT PATTERN [REFUSED]: the cells of one direction,
# delivered;shown twice;out of order;lost silently, delivered as "198 of 200 (2 reported)";
# REFUSED sends of SENDER's (boxes) are counted apart from the messages lost.
direction_cells() {
  local shown twice late gone both neither delivered refused=${5:-0}
  read -r shown twice late gone both neither <<<"$(tally "$1" "$2" "$3" "$4")"
  delivered="$shown of $3"
  if ((both > 0)); then
    delivered+=" ($gone reported, $both shown and reported"
  else
    delivered+=" ($gone reported"
  fi
  # A send refused with a box was never sent: neither shown nor reported, yet not lost silently.
  if ((refused > 0)); then
    delivered+=", $refused refused)"
    neither=$((neither - refused))
  else
    delivered+=")"
  fi
  printf '%s;%s;%s;%s' "$delivered" "$twice" "$late" "$neither"
}

# no_boxes: complains of every warning box a client showed (a send refused for too many
# outstanding messages, for one): the lab paces its sends to stay clear of them.
no_boxes() {
  local name
  for name in A B; do
    grep '^BOX| ' "$WORK/$name.out" | sed "s/^/$name: /" >&2
  done
}

# private_pair MODE TOPOLOGY: the pair logged in (both tick at once, as users do), listed by
# each other and private. Sets LISTED_PATH to the path they were first listed on.
private_pair() {
  setup_pair "$@" || return 1
  say A tick
  say B tick
  wait_until "$WAIT_MS" listed_after 0 0 || { echo "A and B did not list each other" >&2; return 1; }
  LISTED_PATH=$(pair_path)
  wait_until "$WAIT_MS" both_private || { echo "A and B did not chat privately" >&2; return 1; }
}

# numbered_chat [WATCH]: each side sends the other LOSS_MESSAGES messages "mNNN from X" with
# SendMsg, one every LOSS_SEND_MS, the two sides interleaved; then waits until each is shown or
# reported, or ACCOUNT_MS after the last send. With WATCH, notes in MOVED when the pair's path
# first differs from LISTED_PATH, as "S s into the chat, before message K".
numbered_chat() {
  local k next text started
  started=$(now_ms) next=$started MOVED=
  for ((k = 1; k <= LOSS_MESSAGES; k++)); do
    if [[ -n ${1:-} && -z $MOVED && $(pair_path) != "$LISTED_PATH" ]]; then
      local t=$((($(now_ms) - started + 50) / 100))
      MOVED="$((t / 10)).$((t % 10)) s into the chat, before message $k"
    fi
    while (($(now_ms) < next)); do sleep 0.005; done
    printf -v text 'm%03d' "$k"
    # Selected each time: a set that moves the pair may rebuild the list.
    say A "select 0" "msg $text from A" send
    say B "select 0" "msg $text from B" send
    next=$((next + LOSS_SEND_MS))
  done
  wait_until "$ACCOUNT_MS" all_accounted
  sleep "$((LAST_ACK_MS / 1000)).$((LAST_ACK_MS % 1000 / 100))"
  return 0
}
all_accounted() {
  accounted B A "$LOSS_MESSAGES" "m# from A" && accounted A B "$LOSS_MESSAGES" "m# from B"
}

# run_loss_case MODE TOPOLOGY KIND PERCENT: a private pair (settled on its path in auto), both
# routers impaired (impair), then the numbered chat. Prints the cells
# path;impairment;A>B delivered;shown twice;out of order;lost silently;B>A the same four.
run_loss_case() {
  local mode=$1 topology=$2 kind=$3 percent=$4
  private_pair "$mode" "$topology" || return 1
  if [[ $mode == auto ]]; then settle >/dev/null || return 1; fi
  local path
  path=$(pair_path)
  impair "$R1" "$kind" "$percent" && impair "$R2" "$kind" "$percent" ||
    { echo "the routers could not be impaired" >&2; return 1; }
  numbered_chat
  chat_cells "$path;$(impaired_cell "$kind")"
}

# run_login_loss_case TOPOLOGY PERCENT: auto; both routers lose PERCENT % of the UDP they forward
# from before the login on (impair), so that the server decides the pair's path on lossy evidence;
# then the numbered chat once the pair settled. Prints the cells as run_loss_case, the path as
# it was when the chat began.
run_login_loss_case() {
  setup_pair auto "$1" || return 1
  impair "$R1" loss "$2" && impair "$R2" loss "$2" ||
    { echo "the routers could not be impaired" >&2; return 1; }
  say A tick
  say B tick
  wait_until "$WAIT_MS" listed_after 0 0 || { echo "A and B did not list each other" >&2; return 1; }
  wait_until "$WAIT_MS" both_private || { echo "A and B did not chat privately" >&2; return 1; }
  settle >/dev/null || return 1
  local path cells
  path=$(pair_path)
  numbered_chat
  # A pair whose evidence was all lost is listed direct until the server relays it again, and
  # meanwhile up to 128 messages wait per side: sends beyond them are refused with a box.
  cells="$path;$(impaired_cell loss)"
  cells+=";$(direction_cells B A "$LOSS_MESSAGES" "m# from A" "$(grep -c '^BOX| ' "$WORK/A.out")")"
  cells+=";$(direction_cells A B "$LOSS_MESSAGES" "m# from B" "$(grep -c '^BOX| ' "$WORK/B.out")")"
  stop_clients >&2
  echo "$cells"
}

# chat_cells FIRST: once the numbered chat is over, FIRST and both directions' cells; a refused
# send (a box) complains; the clients stop.
chat_cells() {
  local cells
  cells="$1;$(direction_cells B A "$LOSS_MESSAGES" "m# from A")"
  cells+=";$(direction_cells A B "$LOSS_MESSAGES" "m# from B")"
  no_boxes
  stop_clients >&2
  echo "$cells"
}

# run_switch_case: auto, home / home: the pair is listed relayed and the server moves it to a
# direct path within about 5 s; the numbered chat starts the moment both are private, so it runs
# across the move. No impairment. Prints the cells as run_loss_case, the path as "first/last"
# and, in the impairment's place, when the move came.
run_switch_case() {
  private_pair auto home/home || return 1
  numbered_chat watch
  chat_cells "$LISTED_PATH/$(pair_path);none (moved ${MOVED:-never})"
}

# run_leave_case: relay off, home / home, private: B's router drops all UDP, A sends B
# LEAVE_MESSAGES messages, then B logs out. A must report each as not delivered: at once when the
# set without B arrives, GIVE_UP_S after sending at the latest. Prints the cells
# path;shown at B;reported by A;reported at the set without B.
run_leave_case() {
  private_pair off home/home || return 1
  local path=$LISTED_PATH
  # Both ways open before the drop, so that a message lost is lost to the drop alone.
  say A "select 0" "msg before the drop from A" send
  wait_until "$WAIT_MS" has_lines B "UDP| A Send Message : before the drop from A" 1 ||
    { echo "B did not show A's first message" >&2; return 1; }
  impair "$R2" drop 100 || { echo "router 2 could not drop" >&2; return 1; }
  local k sent a_sets
  for ((k = 1; k <= LEAVE_MESSAGES; k++)); do
    say A "select 0" "msg to the leaving $k from A" send
    sleep 0.1
  done
  sent=$(now_ms)
  # Long enough for several resends, short of the give-up.
  sleep 1
  a_sets=$(sets_received A)
  say B untick
  local gone=no since
  wait_until "$WAIT_MS" dropped_after "$a_sets" && gone=$(now_ms)
  LEFT_REPORTED=
  wait_until "$ACCOUNT_MS" all_left_reported
  local reported shown at_once=no
  reported=$(grep -cE "^UDP\| Not delivered to B \(left before answering\): to the leaving [0-9]+ from A$" "$WORK/A.out")
  shown=$(grep -cE "^UDP\| A Send Message : to the leaving [0-9]+ from A$" "$WORK/B.out")
  if [[ -n ${LEFT_REPORTED:-} && $gone != no ]]; then
    since=$(((LEFT_REPORTED - gone + 50) / 100))
    ((LEFT_REPORTED - gone <= LEAVE_AT_ONCE_MS)) && at_once="yes"
    at_once+=" ($((since / 10)).$((since % 10)) s after the set, $(((LEFT_REPORTED - sent + 500) / 1000)) s after the sends)"
  elif [[ $gone == no ]]; then
    at_once="no set without B"
  else
    at_once+=" ($reported reported by $((ACCOUNT_MS / 1000)) s after the set)"
  fi
  no_boxes
  stop_clients >&2
  printf '%s;%s;%s of %s;%s\n' "$path" "$shown" "$reported" "$LEAVE_MESSAGES" "$at_once"
}
# all_left_reported: A has reported every message to the leaving B; notes when in LEFT_REPORTED.
all_left_reported() {
  (($(grep -cE "^UDP\| Not delivered to B \(left before answering\): to the leaving [0-9]+ from A$" "$WORK/A.out") >= LEAVE_MESSAGES)) ||
    return 1
  LEFT_REPORTED=$(now_ms)
}
