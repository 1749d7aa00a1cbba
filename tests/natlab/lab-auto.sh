# Sourced by nat-lab.sh: a case as users live it, for the mode where the server picks each pair's
# path: both log in at once, the server may move the pair from the relay to a direct path, they
# chat; then B logs in again and they chat once more.
# shellcheck shell=bash

# sets_received NAME: how many sets NAME has received.
sets_received() { grep -c '^TCP| GetConnInfoSet : ' "$WORK/$1.out"; }
sets_total() { echo $(($(sets_received A) + $(sets_received B))); }

# lists NAME PEER: NAME's last set lists PEER.
lists() { last_set "$1" | grep -q "^$2 "; }

# listed_after A_SETS B_SETS: A and B have each received a set since they had A_SETS and B_SETS,
# and the last one of each lists the other.
listed_after() { (($(sets_received A) > $1 && $(sets_received B) > $2)) && lists A B && lists B A; }

# dropped_after A_SETS: A has received a set since it had A_SETS, and its last one lacks B.
dropped_after() { (($(sets_received A) > $1)) && ! lists A B; }

# settle: from the moment both list each other, waits until the pair's path has settled: no new
# set on either side for SETTLE_QUIET_MS, and at least SETTLE_MIN_MS since the listing, so that a
# switch the server makes within its window is not missed. False after SETTLE_MAX_MS of sets
# that keep changing. Prints when the last new set came, in seconds after the listing.
settle() {
  local listed changed seen total now t
  listed=$(now_ms) changed=$listed seen=$(sets_total)
  while :; do
    now=$(now_ms)
    total=$(sets_total)
    [[ $total == "$seen" ]] || seen=$total changed=$now
    ((now - listed >= SETTLE_MIN_MS && now - changed >= SETTLE_QUIET_MS)) && break
    if ((now - listed >= SETTLE_MAX_MS)); then
      echo "the sets still changed $((SETTLE_MAX_MS / 1000)) s after the listing" >&2
      return 1
    fi
    sleep 0.1
  done
  t=$(((changed - listed + 50) / 100))
  echo "$((t / 10)).$((t % 10)) s"
}

# talk TAIL: each client sends "to one from X" with SendMsg and "to all from X" with SendAllMsg,
# the texts ending in TAIL; waits up to CROSS_MS for all four to arrive.
talk() {
  say A "select 0" "msg to one from A$1" send "msg to all from A$1" sendall
  say B "select 0" "msg to one from B$1" send "msg to all from B$1" sendall
  wait_until "$CROSS_MS" all_lines \
    B "UDP| A Send Message : to one from A$1" 1 B "UDP| ASend Message : to all from A$1" 1 \
    A "UDP| B Send Message : to one from B$1" 1 A "UDP| BSend Message : to all from B$1" 1
  return 0
}

# server_paths: the paths the server's log gives the pair ('path "A" - "B": direct', or
# "relayed, " and why), in order, joined by " / "; "none logged" when it gives none.
server_paths() {
  local line paths=()
  while IFS= read -r line; do
    paths+=("${line#*path \"?\" - \"?\": }")
  done < <(grep -E 'path "(A" - "B|B" - "A)": ' "$WORK/server.log")
  local joined
  printf -v joined '%s / ' "${paths[@]}"
  joined=${joined% / }
  echo "${joined:-none logged}" | tr ';' ','
}

# run_auto_case MODE TOPOLOGY: both tick; once both list each other and the path has settled,
# they talk. B unticks and ticks again: once more both list each other, settle and talk. Each
# punches whatever its sets list, whenever they come, as users' clients do. Prints the cells
# registration;mapped;path (1st/2nd login);punch A>B;punch B>A;message A>B;message B>A
# (each "1st/2nd login").
run_auto_case() {
  setup_pair "$@" || return 1
  say A tick
  say B tick
  wait_until "$WAIT_MS" listed_after 0 0 || { echo "A and B did not list each other" >&2; return 1; }
  local settled1 settled2 path1 set_ab ab1 ba1 a_sets b_sets
  settled1=$(settle) || return 1
  path1=$(pair_path)
  set_ab=$(last_set B | sort | tr '\n' ' ')
  talk ""
  ab1=$(lines B "UDP| A : Noop Message")
  ba1=$(lines A "UDP| B : Noop Message")

  a_sets=$(sets_received A) b_sets=$(sets_received B)
  say B untick
  wait_until "$WAIT_MS" dropped_after "$a_sets" || { echo "A's sets kept B" >&2; return 1; }
  a_sets=$(sets_received A)
  say B tick
  wait_until "$WAIT_MS" listed_after "$a_sets" "$b_sets" ||
    { echo "A and B did not list each other again" >&2; return 1; }
  settled2=$(settle) || return 1
  local path2
  path2=$(pair_path)
  talk " again"

  stop_clients >&2
  check_topology "$2" >&2
  printf '%s, last new set %s/%s after both listed, server: %s;%s/%s;%s;%s;%s/%s;%s/%s\n' \
    "$(registration_cells "$set_ab")" "$settled1" "$settled2" "$(server_paths)" "$path1" "$path2" \
    "$(punch_cell "$ab1" "$(lines B "UDP| A : Noop Message")")" \
    "$(punch_cell "$ba1" "$(lines A "UDP| B : Noop Message")")" \
    "$(message_cell B A)" "$(message_cell B A " again")" \
    "$(message_cell A B)" "$(message_cell A B " again")"
}
