# Sourced by nat-lab.sh: the processes of the lab (started, observed, ended) and bounded waits.
# shellcheck shell=bash

# Ends the processes this script started that still run (TERM, then KILL after a bounded
# wait), then removes its namespaces; their links and nftables tables go with them.
cleanup() {
  local pid ns
  for pid in $(ours_running); do kill -TERM "$pid"; done
  wait_until 5000 none_running
  for pid in $(ours_running); do kill -KILL "$pid"; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  # Whatever still runs inside a namespace of ours was started here; it would outlive the name.
  for ns in "${NAMESPACES[@]}"; do
    for pid in $("$IP" netns pids "$ns" 2>/dev/null); do kill -KILL "$pid"; done
    "$IP" netns delete "$ns" 2>/dev/null
  done
  PIDS=()
  NAMESPACES=()
}

# The pids of PIDS that are still running children of this shell: an exited child is reaped
# at once, and its pid may belong to someone else by now.
ours_running() {
  local running pid
  running=" $(jobs -pr | tr '\n' ' ') "
  for pid in "${PIDS[@]}"; do [[ $running == *" $pid "* ]] && echo "$pid"; done
}
none_running() { [[ -z $(ours_running) ]]; }

# start_server NS [FLAG...]: the rendezvous server in NS, on the server's address only; its pid
# in SERVER_PID.
start_server() {
  local ns=$1
  shift
  # ip execs the program, so the pid is the server's own.
  "$IP" netns exec "$ns" "$SERVER" --bind "$SERVER_ADDR" "$@" >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=($!)
  wait_until "$WAIT_MS" server_listening "$ns"
}

server_listening() {
  [[ -n $(in_ns "$1" "$SS" -Hltn "sport = :22011") && -n $(in_ns "$1" "$SS" -Hlun "sport = :22015") ]]
}

# start_client NAME NS ADDRESS: the lab client NAME in namespace NS; commands go to FD[NAME],
# its output to $WORK/NAME.out.
start_client() {
  local name=$1 ns=$2 fd
  mkfifo "$WORK/$name.in"
  : >"$WORK/$name.out" # there before the client opens it, so that it can be read at once
  P2P_LAB_LOCAL_IP=$3 "$IP" netns exec "$ns" "$CLIENT" <"$WORK/$name.in" >"$WORK/$name.out" 2>&1 &
  PID["$name"]=$!
  PIDS+=($!)
  exec {fd}>"$WORK/$name.in"
  FD["$name"]=$fd
}

# say NAME COMMAND...: one command line per argument.
say() {
  local name=$1
  shift
  printf '%s\n' "$@" >&"${FD[$name]}"
}

# Ends the clients with quit; false when one does not end in time or ends with a failure
# (a sanitizer's report, for one).
stop_clients() {
  local name fd status ok=0
  for name in "${!FD[@]}"; do
    say "$name" quit
    fd=${FD[$name]}
    exec {fd}>&-
  done
  for name in "${!PID[@]}"; do
    if ! wait_until "$WAIT_MS" exited "${PID[$name]}"; then
      echo "client $name did not quit"
      ok=1
      continue
    fi
    wait "${PID[$name]}"
    status=$?
    ((status == 0)) || { echo "client $name ended with status $status"; ok=1; }
  done
  FD=()
  PID=()
  return $ok
}

exited() { [[ " $(jobs -pr | tr '\n' ' ') " != *" $1 "* ]]; }

now_ms() {
  local t=${EPOCHREALTIME/./}
  echo $((t / 1000))
}

# wait_until MS COMMAND...: true as soon as the command succeeds, false after MS milliseconds.
wait_until() {
  local deadline=$(($(now_ms) + $1))
  shift
  until "$@"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.02
  done
}

# lines NAME LINE: how often the exact line is in NAME's output.
lines() { grep -cxF -- "$2" "$WORK/$1.out"; }
has_lines() { (($(lines "$1" "$2") >= $3)); }
counter_above() { (($(peer_udp_count "$1") > $2)); }

# all_lines NAME LINE COUNT ...: each NAME's output has its LINE at least COUNT times.
all_lines() {
  while (($#)); do
    has_lines "$1" "$2" "$3" || return 1
    shift 3
  done
}

# The last set NAME received, as "id host:port" words.
last_set() {
  local set
  set=$(grep -F 'TCP| GetConnInfoSet : ' "$WORK/$1.out" | tail -n 1)
  set=${set#TCP| GetConnInfoSet : }
  local fields
  IFS=$'\n' read -r -d '' -a fields < <(printf '%s' "${set//\\r\\n/$'\n'}")
  local k
  for ((k = 0; k + 2 < ${#fields[@]}; k += 3)); do
    printf '%s %s:%s\n' "${fields[k]}" "${fields[k + 1]}" "${fields[k + 2]}"
  done
}


# pause S: S seconds of nothing, in short steps so that a signal ends the lab at once.
pause() {
  local deadline=$(($(now_ms) + $1 * 1000))
  while (($(now_ms) < deadline)); do sleep 0.2; done
}
