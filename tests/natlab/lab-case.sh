# Sourced by nat-lab.sh: one case of the lab, from the topology to the measured cells.
# shellcheck shell=bash

# queued NAME: how many hand-offs wait in NAME's held UI thread, by its latest report.
queued() {
  local last
  last=$(grep -E '^(HOLD|QUEUED)\| ' "$WORK/$1.out" | tail -n 1)
  if [[ $last == "QUEUED| "* ]]; then echo "${last#QUEUED| }"; else echo 0; fi
}
some_queued() { (($(queued "$1") > 0)); }
both_queued() { some_queued A && some_queued B; }

# arrivals: how many datagrams from peers have reached A's side: A's router without the relay,
# the server's relay ports from B's router with it.
arrivals() {
  if [[ $MODE == relay ]]; then relay_udp_count "$INET"; else peer_udp_count "$R1"; fi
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

message_cell() {
  local to=$1 from=$2 one all
  one=$(lines "$to" "UDP| $from Send Message : to one from $from")
  all=$(lines "$to" "UDP| ${from}Send Message : to all from $from")
  if ((one && all)); then
    echo yes
  elif ((one || all)); then
    echo "partial (send $one, sendall $all)"
  else
    echo no
  fi
}

# setup_pair MODE KIND_A KIND_B: the namespaces, routers, server and both clients of a case;
# KIND_B "same" puts B behind A's router, MODE "relay" runs the server with --relay. Sets MODE,
# INET, R1, R2 (the routers' namespaces) and A_PUB, B_PUB (their outside addresses).
setup_pair() {
  MODE=$1
  local kind_a=$2 kind_b=$3
  INET=$PREFIX-inet R1=$PREFIX-r1 R2=$PREFIX-r2
  local ha=$PREFIX-a hb=$PREFIX-b b_router=$R2 b_net=2 b_host=2
  [[ $kind_b == same ]] && b_router=$R1 b_net=1 b_host=3
  A_PUB=198.18.0.2 B_PUB=198.18.0.$((1 + b_net))

  make_internet "$INET" && relay_counter "$B_PUB" | in_ns "$INET" "$NFT" -f - &&
    make_router "$R1" 1 "$INET" && router_rules "$kind_a" 1 | in_ns "$R1" "$NFT" -f - || return 1
  if [[ $kind_b != same ]]; then
    make_router "$R2" 2 "$INET" && router_rules "$kind_b" 2 | in_ns "$R2" "$NFT" -f - || return 1
  fi
  make_host "$ha" "$R1" 1 2 && make_host "$hb" "$b_router" "$b_net" "$b_host" || return 1
  local flags=()
  [[ $MODE == relay ]] && flags=(--relay)
  start_server "$INET" "${flags[@]}" || { echo "server did not start" >&2; return 1; }
  start_client A "$ha" 10.1.0.2
  start_client B "$hb" "10.$b_net.0.$b_host"
  say A "user A" "host $SERVER_ADDR"
  say B "user B" "host $SERVER_ADDR"
}

# chat [NAME LINE COUNT]...: the first set with its punches (punch_round), then each client
# sends `to one` with SendMsg and `to all` with SendAllMsg; waits up to WAIT_MS for all four
# messages and any further lines given (as all_lines takes them). False only when the set could
# not be brought about; what crossed is for the caller to read.
chat() {
  punch_round 1 >&2 || return 1
  say A "select 0" "msg to one from A" send "msg to all from A" sendall
  say B "select 0" "msg to one from B" send "msg to all from B" sendall
  wait_until "$WAIT_MS" all_lines \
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

# run_case MODE KIND_A KIND_B: prints the measured cells
# registration;mapped;punch A>B;punch B>A;message A>B;message B>A
# Registration: without the relay, the set B received lists A and B at the outside addresses of
# their routers, which the server can only know from the registration datagrams; with it, the
# server registered them there and B's set lists A at the server's address and a relay port.
run_case() {
  setup_pair "$@" || return 1
  chat A "UDP| B : Noop Message" 1 B "UDP| A : Noop Message" 1 || return 1
  local ab1 ba1 set_ab
  ab1=$(lines B "UDP| A : Noop Message")
  ba1=$(lines A "UDP| B : Noop Message")
  set_ab=$(last_set B | sort | tr '\n' ' ')

  # B logs in again: A gets a set without B, then both punch once more.
  say B untick
  punch_round 2 >&2 || return 1
  wait_until "$WAIT_MS" all_lines B "UDP| A : Noop Message" $((ab1 + 1)) \
    A "UDP| B : Noop Message" $((ba1 + 1))

  stop_clients >&2

  local registration mapped
  if [[ $MODE == relay ]]; then
    IFS=';' read -r registration mapped <<<"$(registered)"
    [[ " $set_ab" =~ \ A\ $SERVER_ADDR:40[0-9]{3}\  ]] || registration=no
    mapped="$mapped, set: ${set_ab% }"
  else
    registration=no
    [[ " $set_ab" == *" A $A_PUB:"* && " $set_ab" == *" B $B_PUB:"* ]] && registration=yes
    mapped=${set_ab% }
  fi
  printf '%s;%s;%s;%s;%s;%s\n' "$registration" "$mapped" \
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
  for ns in "$PREFIX-inet" "$PREFIX-r1" "$PREFIX-r2"; do
    [[ " ${NAMESPACES[*]} " == *" $ns "* ]] || continue
    echo "---- ruleset of ${ns##*-}"
    in_ns "$ns" "$NFT" list ruleset
    [[ -n ${CONNTRACK:-} ]] && in_ns "$ns" "$CONNTRACK" -L 2>/dev/null
  done
}

