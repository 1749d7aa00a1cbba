# Sourced by nat-lab.sh: a user who selects the other the moment it is listed and then only
# types and sends, as users do; the sets that follow the first (the path settling, a second set
# of the same list) must not take the selection away.
# shellcheck shell=bash

# Messages A sends after its one selection, and the pause between them: 20 over 2 s spans the
# sets that follow a first listing (the second comes about 0.15 s after the first).
readonly SELECT_MESSAGES=20 SELECT_GAP_S=0.1

# listed_by NAME PEER: NAME's users list shows PEER.
listed_by() { grep '^USERS| ' "$WORK/$1.out" | tail -n 1 | grep -q "$2"; }

# received_all: B has shown every one of A's numbered messages.
received_all() {
  local k
  for ((k = 1; k <= SELECT_MESSAGES; k++)); do
    has_lines B "UDP| A Send Message : selected once $k" 1 || return 1
  done
}

# run_select_case MODE TOPOLOGY: both tick; the moment A lists B, A selects it, then sends
# SELECT_MESSAGES messages with SendMsg without selecting again. Prints
# "delivered N of SELECT_MESSAGES;boxes M", M being the "Select User !!" boxes A saw.
run_select_case() {
  setup_pair "$@" || return 1
  say A tick
  say B tick
  wait_until "$WAIT_MS" listed_by A B || { echo "A did not list B" >&2; return 1; }
  say A "select 0"
  local k
  for ((k = 1; k <= SELECT_MESSAGES; k++)); do
    say A "msg selected once $k" send
    sleep "$SELECT_GAP_S"
  done
  wait_until "$CROSS_MS" received_all
  local delivered=0
  for ((k = 1; k <= SELECT_MESSAGES; k++)); do
    ((delivered += $(lines B "UDP| A Send Message : selected once $k") > 0))
  done
  stop_clients >&2
  printf 'delivered %s of %s;boxes %s\n' "$delivered" "$SELECT_MESSAGES" \
    "$(grep -c '^BOX| .*Select User !!' "$WORK/A.out")"
}
