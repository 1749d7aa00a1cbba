# Sourced by nat-lab.sh: the topologies of the lab, from the internet to the two client hosts.
# shellcheck shell=bash

# make_topology TOPOLOGY: the namespaces and routers of a case.
#   KIND_A/KIND_B  A behind router 1 of KIND_A, B behind router 2 of KIND_B, both on the internet
#   KIND_A/same    B behind A's router too
#   cgn-shared     A and B each behind a home router; both routers behind one carrier-grade NAT
#                  (100.64.0.0/24 inside) without NAT loopback
#   cgn-two        A and B each behind a home router, each behind a carrier-grade NAT of its own;
#                  both carriers number their inside alike (both home routers are 100.64.0.2)
# A carrier-grade NAT is a "home" router: port-keeping masquerade and a stateful firewall.
# Sets INET, R1, R2 (the home routers), C1, C2 (the carrier-grade NATs), HOST_A, HOST_B, A_ADDR,
# B_ADDR (the hosts' namespaces and addresses), A_PUB, B_PUB (the addresses A and B have on the
# internet) and A_EDGE (the namespace that owns A_PUB, where datagrams for A arrive first).
# shellcheck disable=SC2034 # the case scripts read what is set here
make_topology() {
  local topology=$1 kind_a=${1%/*} kind_b=${1#*/}
  INET=$PREFIX-inet R1=$PREFIX-r1 R2=$PREFIX-r2 C1=$PREFIX-c1 C2=$PREFIX-c2
  HOST_A=$PREFIX-a HOST_B=$PREFIX-b A_ADDR=10.1.0.2 B_ADDR=10.2.0.2
  A_PUB=198.18.0.2 B_PUB=198.18.0.3 A_EDGE=$R1
  local b_router=$R2
  make_internet "$INET" || return 1
  case $topology in
    cgn-shared)
      B_PUB=$A_PUB A_EDGE=$C1
      edge_router "$C1" home "$A_PUB" 100.64.0.1/24 100.64.0 &&
        inner_router "$R1" "$C1" 100.64.0.2 100.64.0.1 1 &&
        inner_router "$R2" "$C1" 100.64.0.3 100.64.0.1 2 || return 1 ;;
    cgn-two)
      A_EDGE=$C1
      edge_router "$C1" home "$A_PUB" 100.64.0.1/24 100.64.0 &&
        edge_router "$C2" home "$B_PUB" 100.64.0.1/24 100.64.0 &&
        inner_router "$R1" "$C1" 100.64.0.2 100.64.0.1 1 &&
        inner_router "$R2" "$C2" 100.64.0.2 100.64.0.1 2 || return 1 ;;
    */same)
      B_PUB=$A_PUB B_ADDR=10.1.0.3 b_router=$R1
      edge_router "$R1" "$kind_a" "$A_PUB" 10.1.0.1/24 10.1.0 || return 1 ;;
    */*)
      edge_router "$R1" "$kind_a" "$A_PUB" 10.1.0.1/24 10.1.0 &&
        edge_router "$R2" "$kind_b" "$B_PUB" 10.2.0.1/24 10.2.0 || return 1 ;;
    *)
      echo "unknown topology '$topology'" >&2
      return 1 ;;
  esac
  relay_counter "$B_PUB" | in_ns "$INET" "$NFT" -f - &&
    make_host "$HOST_A" "$R1" "$A_ADDR/24" 10.1.0.1 &&
    make_host "$HOST_B" "$b_router" "$B_ADDR/24" "${B_ADDR%.*}.1"
}

# edge_router NS KIND PUB LAN INSIDE: a router of KIND on the internet at PUB, LAN inside, its
# clients at INSIDE.2 and INSIDE.3.
edge_router() {
  make_router "$1" "$INET" net "$3/24" "$4" && router_rules "$2" "$3" "$5" | in_ns "$1" "$NFT" -f -
}

# inner_router NS CGN WAN GATEWAY N: a home router behind the carrier-grade NAT CGN, at WAN on its
# inside, with 10.N.0.1/24 inside.
inner_router() {
  make_router "$1" "$2" lan "$3/24" "10.$5.0.1/24" "$4" &&
    router_rules home "$3" "10.$5.0" | in_ns "$1" "$NFT" -f -
}

# check_topology TOPOLOGY: complains when the topology did not do what its row stands for.
check_topology() {
  [[ $1 == lossy/* ]] || return 0
  local lost
  lost=$(lab_counter "$R1" lost_udp)
  ((lost == 1)) || echo "router 1 dropped $lost of A's datagrams to peers, not exactly 1"
}

# The namespaces whose rulesets and flows explain a case.
topology_boxes() {
  local ns
  for ns in "$INET" "$C1" "$C2" "$R1" "$R2"; do
    [[ " ${NAMESPACES[*]} " == *" $ns "* ]] && echo "$ns"
  done
}
