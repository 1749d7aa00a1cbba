# Sourced by nat-lab.sh: a case with the held-set choreography (modes off and all), and what every
# case shares: its set-up, the cells it measures and its diagnostics.
# shellcheck shell=bash

# queued NAME: how many hand-offs wait in NAME's held UI thread, by its latest report.
queued() {
  local last
  last=$(grep -E '^(HOLD|QUEUED)\| ' "$WORK/$1.out" | tail -n 1)
  if [[ $last == "QUEUED| "* ]]; then echo "${last#QUEUED| }"; else echo 0; fi
}
some_queued() { (($(queued "$1") > 0)); }
both_queued() { some_queued A && some_queued B; }

# arrivals: how many datagrams from peers have reached A's side: A's outside address (its
# router's or its carrier's) when the server lists users at their own endpoints, the server's
# relay ports from B's outside address when it relays.
arrivals() {
  if [[ $MODE == off ]]; then peer_udp_count "$A_EDGE"; else relay_udp_count "$INET"; fi
}

# punch_round N: the Nth set listing both, with the punches in a fixed order. B logs in held; A
# runs the set it gets without B and is held too; B registers, and only once both sets wait in
# their clients does B run its set and punch. A runs its set, then whatever reached it
# meanwhile, then punches, once B's punch has arrived (arrivals). So B's punch is the first.
punch_round() {
  local n=$1 seen
  say B hold tick
  wait_until "$WAIT_MS" some_queued B || { echo "B got no registration request"; return 1; }
  ((n > 1)) || say A tick
  wait_until "$WAIT_MS" has_lines A "USERS| " "$n" || { echo "A got no set without B"; return 1; }
  say A hold
  wait_until "$WAIT_MS" has_lines A "HOLD| on" "$n" || return 1
  seen=$(arrivals)
  say B step
  wait_until "$WAIT_MS" has_lines B "HOLD| step" "$n" || return 1
  wait_until "$WAIT_MS" both_queued || { echo "set $n did not reach both clients"; return 1; }
  say B release
  wait_until "$WAIT_MS" has_lines B "USERS| A" "$n" || { echo "B did not list A"; return 1; }
  wait_until "$WAIT_MS" arrivals_above "$seen" || { echo "B's punch did not arrive"; return 1; }
  say A release
  wait_until "$WAIT_MS" has_lines A "USERS| B" "$n" || { echo "A did not list B"; return 1; }
}
arrivals_above() { (($(arrivals) > $1)); }

# yes/no per round from punch counts: after the first round, after the second.
punch_cell() {
  local first=$1 second=$2
  printf '%s/%s' "$( ((first > 0)) && echo yes || echo no)" \
    "$( ((second > first)) && echo yes || echo no)"
}

# message_cell TO FROM [TAIL]: whether FROM's two messages (texts ending in TAIL) reached TO.
message_cell() {
  local to=$1 from=$2 tail=${3:-} one all
  one=$(lines "$to" "UDP| $from Send Message : to one from $from$tail")
  all=$(lines "$to" "UDP| ${from}Send Message : to all from $from$tail")
  if ((one && all)); then
    echo yes
  elif ((one || all)); then
    echo "partial (send $one, sendall $all)"
  else
    echo no
  fi
}

# setup_pair MODE TOPOLOGY: the namespaces and routers of the topology (make_topology), the server
# in MODE (server_flags) and both clients, not yet logged in. Sets MODE.
setup_pair() {
  MODE=$1
  make_topology "$2" || return 1
  local flags
  read -r -a flags <<<"$(server_flags "$MODE")"
  start_server "$INET" "${flags[@]}" || { echo "server did not start" >&2; return 1; }
  start_client A "$HOST_A" "$A_ADDR"
  start_client B "$HOST_B" "$B_ADDR"
  say A "user A" "host $SERVER_ADDR"
  say B "user B" "host $SERVER_ADDR"
}

# chat [NAME LINE COUNT]...: the first set with its punches (punch_round), then each client
# sends `to one` with SendMsg and `to all` with SendAllMsg; waits up to CROSS_MS for all four
# messages and any further lines given (as all_lines takes them). False only when the set could
# not be brought about; what crossed is for the caller to read.
chat() {
  punch_round 1 >&2 || return 1
  say A "select 0" "msg to one from A" send "msg to all from A" sendall
  say B "select 0" "msg to one from B" send "msg to all from B" sendall
  wait_until "$CROSS_MS" all_lines \
    B "UDP| A Send Message : to one from A" 1 B "UDP| ASend Message : to all from A" 1 \
    A "UDP| B Send Message : to one from B" 1 A "UDP| BSend Message : to all from B" 1 "$@"
  return 0
}

# registered: the endpoints the server took from the registration datagrams, as "A host:port B
# host:port"; "yes" first when they are the outside addresses of the routers, else "no".
registered() {
  local a b
  a=$(grep -o 'registration "A" at [0-9.:]*' "$WORK/server.log" | tail -n 1)
  b=$(grep -o 'registration "B" at [0-9.:]*' "$WORK/server.log" | tail -n 1)
  a=${a##* } b=${b##* }
  local ok=no
  [[ $a == "$A_PUB:"* && $b == "$B_PUB:"* ]] && ok=yes
  printf '%s;A %s B %s' "$ok" "${a:-none}" "${b:-none}"
}

# path_of NAME PEER: how NAME's last set lists PEER: "relayed" at the server's address and a relay
# port, "direct" anywhere else, "unlisted" when it does not.
path_of() {
  local entry port
  entry=$(last_set "$1" | grep -m 1 "^$2 ")
  entry=${entry#* }
  [[ -n $entry ]] || { echo unlisted; return; }
  port=${entry##*:}
  if [[ ${entry%:*} == "$SERVER_ADDR" ]] && ((port >= RELAY_FIRST && port <= RELAY_LAST)); then
    echo relayed
  else
    echo direct
  fi
}

# pair_path: the pair's path by the sets A and B last received; one word when they agree.
pair_path() {
  local a b
  a=$(path_of A B) b=$(path_of B A)
  if [[ $a == "$b" ]]; then echo "$a"; else echo "A $a, B $b"; fi
}

# registration_cells SET: "yes" or "no", then the mapped endpoints, as run_case prints them. When
# the server lists users at their own endpoints, SET (the one B received) lists A and B at the
# outside addresses, which the server can only know from the registration datagrams; otherwise the
# server's log shows them registered there (and with "all", SET lists A at a relay port).
registration_cells() {
  local set=" $1" registration mapped
  if [[ $MODE == off ]]; then
    registration=no
    [[ $set == *" A $A_PUB:"* && $set == *" B $B_PUB:"* ]] && registration=yes
    mapped=${1% }
  else
    IFS=';' read -r registration mapped <<<"$(registered)"
    [[ $MODE == all && ! $set =~ \ A\ $SERVER_ADDR:40[0-9]{3}\  ]] && registration=no
    mapped="$mapped, set: ${1% }"
  fi
  printf '%s;%s' "$registration" "$mapped"
}

# run_case MODE TOPOLOGY: the held-set choreography (punch_round), for the modes where the server
# does not change a pair's path. Prints the measured cells
# registration;mapped;path (1st/2nd set);punch A>B;punch B>A;message A>B;message B>A
run_case() {
  setup_pair "$@" || return 1
  chat A "UDP| B : Noop Message" 1 B "UDP| A : Noop Message" 1 || return 1
  local ab1 ba1 set_ab path1
  ab1=$(lines B "UDP| A : Noop Message")
  ba1=$(lines A "UDP| B : Noop Message")
  set_ab=$(last_set B | sort | tr '\n' ' ')
  path1=$(pair_path)

  # B logs in again: A gets a set without B, then both punch once more.
  say B untick
  punch_round 2 >&2 || return 1
  wait_until "$CROSS_MS" all_lines B "UDP| A : Noop Message" $((ab1 + 1)) \
    A "UDP| B : Noop Message" $((ba1 + 1))
  local path2
  path2=$(pair_path) # before the clients quit: each one's leaving sends the other a set

  stop_clients >&2
  check_topology "$2" >&2
  printf '%s;%s/%s;%s;%s;%s;%s\n' "$(registration_cells "$set_ab")" "$path1" "$path2" \
    "$(punch_cell "$ab1" "$(lines B "UDP| A : Noop Message")")" \
    "$(punch_cell "$ba1" "$(lines A "UDP| B : Noop Message")")" \
    "$(message_cell B A)" "$(message_cell A B)"
}

show_diagnostics() {
  local f
  for f in "$WORK"/*.out "$WORK/server.log" "$WORK"/*.flows; do
    [[ -f $f ]] || continue
    echo "---- ${f##*/}"
    cat "$f"
  done
  local ns
  for ns in $(topology_boxes); do
    echo "---- ruleset of ${ns##*-}"
    in_ns "$ns" "$NFT" list ruleset
    [[ -n ${CONNTRACK:-} ]] && in_ns "$ns" "$CONNTRACK" -L 2>/dev/null
  done
}

