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

# punch_round N ROUTER_A: the Nth set listing both, with the punches in a fixed order. B logs in
# held; A runs the set it gets without B and is held too; B registers, and only once both sets
# wait in their clients does B run its set and punch. A runs its set, then whatever reached it
# meanwhile, then punches, once B's punch has reached A's router. So B's punch is the first.
punch_round() {
  local n=$1 router_a=$2 seen
  say B hold tick
  wait_until "$WAIT_MS" some_queued B || { echo "B got no registration request"; return 1; }
  ((n > 1)) || say A tick
  wait_until "$WAIT_MS" has_lines A "USERS| " "$n" || { echo "A got no set without B"; return 1; }
  say A hold
  wait_until "$WAIT_MS" has_lines A "HOLD| on" "$n" || return 1
  seen=$(peer_udp_count "$router_a")
  say B step
  wait_until "$WAIT_MS" has_lines B "HOLD| step" "$n" || return 1
  wait_until "$WAIT_MS" both_queued || { echo "set $n did not reach both clients"; return 1; }
  say B release
  wait_until "$WAIT_MS" has_lines B "USERS| A" "$n" || { echo "B did not list A"; return 1; }
  wait_until "$WAIT_MS" counter_above "$router_a" "$seen" || { echo "B's punch did not reach A's router"; return 1; }
  say A release
  wait_until "$WAIT_MS" has_lines A "USERS| B" "$n" || { echo "A did not list B"; return 1; }
}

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

# run_case KIND_A KIND_B: KIND_B "same" puts B behind A's router. Prints the measured cells:
# registration;mapped;punch A>B;punch B>A;message A>B;message B>A
run_case() {
  local kind_a=$1 kind_b=$2
  local inet=$PREFIX-inet r1=$PREFIX-r1 r2=$PREFIX-r2 ha=$PREFIX-a hb=$PREFIX-b
  local b_router=$r2 b_net=2 b_host=2
  [[ $kind_b == same ]] && b_router=$r1 b_net=1 b_host=3
  local a_addr=10.1.0.2 b_addr=10.$b_net.0.$b_host
  local a_pub=198.18.0.2 b_pub=198.18.0.$((1 + b_net))

  make_internet "$inet" && make_router "$r1" 1 "$inet" &&
    router_rules "$kind_a" 1 | in_ns "$r1" "$NFT" -f - || return 1
  if [[ $kind_b != same ]]; then
    make_router "$r2" 2 "$inet" && router_rules "$kind_b" 2 | in_ns "$r2" "$NFT" -f - || return 1
  fi
  make_host "$ha" "$r1" 1 2 && make_host "$hb" "$b_router" "$b_net" "$b_host" || return 1
  start_server "$inet" || { echo "server did not start" >&2; return 1; }
  start_client A "$ha" "$a_addr"
  start_client B "$hb" "$b_addr"
  say A "user A" "host $SERVER_ADDR"
  say B "user B" "host $SERVER_ADDR"

  punch_round 1 "$r1" >&2 || return 1
  say A "select 0" "msg to one from A" send "msg to all from A" sendall
  say B "select 0" "msg to one from B" send "msg to all from B" sendall
  wait_until "$WAIT_MS" all_lines A "UDP| B : Noop Message" 1 B "UDP| A : Noop Message" 1 \
    B "UDP| A Send Message : to one from A" 1 B "UDP| ASend Message : to all from A" 1 \
    A "UDP| B Send Message : to one from B" 1 A "UDP| BSend Message : to all from B" 1
  local ab1 ba1
  ab1=$(lines B "UDP| A : Noop Message")
  ba1=$(lines A "UDP| B : Noop Message")
  local set_ab
  set_ab=$(last_set B | sort | tr '\n' ' ')

  # B logs in again: A gets a set without B, then both punch once more.
  say B untick
  punch_round 2 "$r1" >&2 || return 1
  wait_until "$WAIT_MS" all_lines B "UDP| A : Noop Message" $((ab1 + 1)) \
    A "UDP| B : Noop Message" $((ba1 + 1))

  stop_clients >&2

  # Both endpoints as the server saw them: on the outside addresses of their routers.
  local registration=no
  [[ " $set_ab" == *" A $a_pub:"* && " $set_ab" == *" B $b_pub:"* ]] && registration=yes
  printf '%s;%s;%s;%s;%s;%s\n' "$registration" "${set_ab% }" \
    "$(punch_cell "$ab1" "$(lines B "UDP| A : Noop Message")")" \
    "$(punch_cell "$ba1" "$(lines A "UDP| B : Noop Message")")" \
    "$(message_cell B A)" "$(message_cell A B)"
}

show_diagnostics() {
  local f
  for f in "$WORK"/*.out "$WORK/server.log"; do
    [[ -f $f ]] || continue
    echo "---- ${f##*/}"
    cat "$f"
  done
  local ns
  for ns in "$PREFIX-r1" "$PREFIX-r2"; do
    [[ " ${NAMESPACES[*]} " == *" $ns "* ]] || continue
    echo "---- ruleset of ${ns##*-}"
    in_ns "$ns" "$NFT" list ruleset
  done
}

