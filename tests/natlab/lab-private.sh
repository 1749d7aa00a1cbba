# Sourced by nat-lab.sh: private chat as seen on the wire. Both clients log in, the server offers
# private chat and passes their keys; they chat with a distinctive text, and every UDP payload
# that crosses the routers' outside interfaces and the server's interface is captured: the text
# must be shown on the other side as a plain message is, and never be in the captured bytes.
# shellcheck shell=bash

# The text both send: distinctive, so that no other datagram of the lab holds it by chance.
readonly SNIFF_TEXT="wire canary 7Qz3"

# start_sniffer NS IFACE NAME: captures IFACE's UDP payloads in NS to $WORK/NAME.cap until the
# case ends (sniffing_on waits until the capture has begun).
start_sniffer() {
  "$IP" netns exec "$1" "$PYTHON" "$LAB_DIR/lab-sniff.py" capture "$2" "$WORK/$3.cap" &
  PIDS+=($!)
  SNIFFERS+=($!)
}
# sniffing_on NAME...: each named capture has bound its socket.
sniffing_on() {
  local name
  for name in "$@"; do [[ -e $WORK/$name.cap ]] || return 1; done
}

# stop_sniffers: ends the captures and waits until each has closed its file.
stop_sniffers() {
  local pid
  for pid in "${SNIFFERS[@]}"; do kill -TERM "$pid"; done
  for pid in "${SNIFFERS[@]}"; do wait_until "$WAIT_MS" exited "$pid"; done
  SNIFFERS=()
}

# safety_code NAME PEER: the safety code NAME's log gives for its private chat with PEER.
safety_code() {
  grep -F "TCP| Private chat with $2: safety code " "$WORK/$1.out" | tail -n 1 |
    sed "s/^TCP| Private chat with $2: safety code //"
}
both_private() { [[ -n $(safety_code A B) && -n $(safety_code B A) ]]; }

# private_cell: "yes, codes match" when both logs show a private chat with the other and the same
# safety code, "codes differ" when they show different ones, "no" when either shows none.
private_cell() {
  local a b
  a=$(safety_code A B) b=$(safety_code B A)
  if [[ -z $a || -z $b ]]; then
    echo no
  elif [[ $a == "$b" ]]; then
    echo "yes, codes match"
  else
    echo "codes differ ($a / $b)"
  fi
}

# sniff_message_cell TO FROM: whether FROM's two texts reached TO, as plain ones are shown.
sniff_message_cell() {
  local one all
  one=$(lines "$1" "UDP| $2 Send Message : $SNIFF_TEXT from $2")
  all=$(lines "$1" "UDP| ${2}Send Message : $SNIFF_TEXT to all from $2")
  if ((one && all)); then echo yes; elif ((one || all)); then echo "partial (send $one, sendall $all)"; else echo no; fi
}

# run_sniff_case MODE TOPOLOGY: captures on router 1's and router 2's "wan" and on the internet's
# bridge (the server's interface) from before the login; both tick, settle on their path and, once
# both show the private chat (or WAIT_MS later), each sends the text with SendMsg and SendAllMsg.
# Prints the cells path;private;message A>B;message B>A;text on the wire (router 1/router 2/
# server);sealed chat captured: "yes" when both routers' captures hold sealed datagrams (any path
# crosses both), then the counts.
run_sniff_case() {
  SNIFFERS=()
  setup_pair "$@" || return 1
  start_sniffer "$R1" wan r1
  start_sniffer "$R2" wan r2
  start_sniffer "$INET" net server
  wait_until "$WAIT_MS" sniffing_on r1 r2 server || { echo "a capture did not start" >&2; return 1; }
  say A tick
  say B tick
  wait_until "$WAIT_MS" listed_after 0 0 || { echo "A and B did not list each other" >&2; return 1; }
  settle >/dev/null || return 1
  local path
  path=$(pair_path)
  wait_until "$WAIT_MS" both_private
  say A "select 0" "msg $SNIFF_TEXT from A" send "msg $SNIFF_TEXT to all from A" sendall
  say B "select 0" "msg $SNIFF_TEXT from B" send "msg $SNIFF_TEXT to all from B" sendall
  wait_until "$CROSS_MS" all_lines \
    B "UDP| A Send Message : $SNIFF_TEXT from A" 1 B "UDP| ASend Message : $SNIFF_TEXT to all from A" 1 \
    A "UDP| B Send Message : $SNIFF_TEXT from B" 1 A "UDP| BSend Message : $SNIFF_TEXT to all from B" 1
  stop_clients >&2
  stop_sniffers
  local wire=() sealed=() box total seen found
  for box in r1 r2 server; do
    read -r total seen found < <("$PYTHON" "$LAB_DIR/lab-sniff.py" count "$SNIFF_TEXT" A,B "$WORK/$box.cap")
    if ((found > 0)); then wire+=("yes ($found of $total)"); else wire+=(no); fi
    sealed+=("$seen")
  done
  local captured=no
  ((sealed[0] > 0 && sealed[1] > 0)) && captured=yes
  printf '%s;%s;%s;%s;%s;%s (router 1 %s, router 2 %s, server %s)\n' "$path" "$(private_cell)" \
    "$(sniff_message_cell B A)" "$(sniff_message_cell A B)" "$(IFS=/; echo "${wire[*]}")" \
    "$captured" "${sealed[@]}"
}
