# Sourced by nat-lab.sh: the namespaces of the lab and the nftables rules of its routers.
# shellcheck shell=bash

in_ns() {
  local ns=$1
  shift
  "$IP" netns exec "$ns" "$@"
}

add_ns() {
  "$IP" netns add "$1" || return 1
  NAMESPACES+=("$1")
  "$IP" -n "$1" link set lo up
}

# The internet: one bridge with the server's address; routers join it by a veth each.
make_internet() {
  add_ns "$1" &&
    "$IP" -n "$1" link add net type bridge &&
    "$IP" -n "$1" addr add "$SERVER_ADDR/24" dev net &&
    "$IP" -n "$1" link set net up
}

# make_router NS UPLINK BRIDGE WAN LAN [GATEWAY]: a router whose "wan" (address WAN, with its
# prefix) joins the bridge BRIDGE of namespace UPLINK and whose bridge "lan" has address LAN; a
# router that is not on the internet itself has its default route via GATEWAY. The veth end in
# UPLINK is named after the router (r1, c1), so that several routers share one uplink.
make_router() {
  local ns=$1 uplink=$2 bridge=$3 wan=$4 lan=$5 gateway=${6:-}
  add_ns "$ns" &&
    "$IP" -n "$uplink" link add "${ns##*-}" type veth peer name wan netns "$ns" &&
    "$IP" -n "$uplink" link set "${ns##*-}" master "$bridge" up &&
    "$IP" -n "$ns" addr add "$wan" dev wan &&
    "$IP" -n "$ns" link set wan up &&
    "$IP" -n "$ns" link add lan type bridge &&
    "$IP" -n "$ns" addr add "$lan" dev lan &&
    "$IP" -n "$ns" link set lan up || return 1
  if [[ -n $gateway ]]; then "$IP" -n "$ns" route add default via "$gateway" || return 1; fi
  # No redirects: hairpinned datagrams leave by the interface they came in on.
  in_ns "$ns" "$BASH" -c 'echo 1 >/proc/sys/net/ipv4/ip_forward &&
    echo 0 >/proc/sys/net/ipv4/conf/all/send_redirects &&
    echo 0 >/proc/sys/net/ipv4/conf/lan/send_redirects'
}

# make_host NS ROUTER ADDRESS GATEWAY: a client host at ADDRESS (with its prefix) on the router's
# "lan", default route through GATEWAY. The veth end in the router is h-a or h-b (a bare "a" would
# read as a keyword of ip).
make_host() {
  local ns=$1 router=$2 address=$3 gateway=$4 port=h-${1##*-}
  add_ns "$ns" &&
    "$IP" -n "$router" link add "$port" type veth peer name eth0 netns "$ns" &&
    "$IP" -n "$router" link set "$port" master lan up &&
    "$IP" -n "$ns" addr add "$address" dev eth0 &&
    "$IP" -n "$ns" link set eth0 up &&
    "$IP" -n "$ns" route add default via "$gateway"
}

# router_rules KIND PUB INSIDE: the nftables ruleset of a router whose "wan" address is PUB and
# whose clients are INSIDE.2 (A) and INSIDE.3 (B, when both are behind it).
#   home        masquerade, plus the stateful firewall: from wan only established/related
#   symmetric   home, but every new flow gets a random source port (mapping per destination)
#   fullcone    home, plus the client's UDP endpoint INSIDE.2:22015 mapped to a fixed outside port
#               both ways, so anyone may reach it there
#   bare        masquerade alone, no firewall
#   hairpin     home, plus fixed outside ports for INSIDE.2 and INSIDE.3 that the inside reaches
#               through the outside address, with the sender's outside port as the source
#   eim-random  home, but the client's UDP endpoint leaves from one outside port towards every
#               destination (endpoint-independent mapping), a port drawn at random here and never
#               the client's own; the firewall still filters by address and port
#   lossy       home, plus dropping the first UDP datagram INSIDE.2 sends to anything but the
#               server's registration port: a client's one punch lost on the way
# Every kind counts the UDP datagrams that reach its outside address from anyone but the server,
# so that the lab knows when a punch has arrived there (a carrier-grade NAT is a "home" router
# whose outside address is the one its customers' peers send to).
router_rules() {
  local kind=$1 pub=$2 a=$3.2 b=$3.3 masq="masquerade" pre="" post="" fw="" lose=""
  case $kind in
    symmetric) masq="masquerade fully-random" ;;
    fullcone)
      post="ip saddr $a udp sport $UDP_PORT snat to $pub:$UDP_PORT"
      pre="iifname \"wan\" udp dport $UDP_PORT dnat to $a:$UDP_PORT"
      fw="iifname \"wan\" ct status dnat accept" ;;
    hairpin)
      post="ip saddr $a udp sport $UDP_PORT snat to $pub:$UDP_PORT
            ip saddr $b udp sport $UDP_PORT snat to $pub:$((UDP_PORT + 1))"
      pre="iifname \"lan\" ip daddr $pub udp dport $UDP_PORT dnat to $a:$UDP_PORT
           iifname \"lan\" ip daddr $pub udp dport $((UDP_PORT + 1)) dnat to $b:$UDP_PORT" ;;
    eim-random)
      post="oifname \"wan\" ip saddr $a udp sport $UDP_PORT snat to $pub:$((EIM_PORT_FIRST + RANDOM % EIM_PORT_COUNT))" ;;
    lossy)
      # A dropped datagram's flow is never confirmed, so the next one leaves as if the first had
      # not been sent. The set makes it exactly one datagram (a quota would count bytes).
      lose="set lost { type ipv4_addr; flags dynamic; }
  counter lost_udp { }
  chain lose {
    type filter hook forward priority filter - 1; policy accept;
    ip saddr $a ip daddr . udp dport != { $SERVER_ADDR . $UDP_PORT } ip saddr != @lost add @lost { ip saddr } counter name \"lost_udp\" drop
  }" ;;
  esac
  cat <<EOF
table ip lab {
  counter peer_udp { }
  chain pre {
    type filter hook prerouting priority raw; policy accept;
    ip daddr $pub ip saddr != $SERVER_ADDR meta l4proto udp counter name "peer_udp"
  }
  $lose
}
table ip nat {
  chain pre {
    type nat hook prerouting priority dstnat; policy accept;
    $pre
  }
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    $post
    oifname "wan" $masq
  }
}
EOF
  [[ $kind == bare ]] && return
  local hook
  for hook in input forward; do
    cat <<EOF
table ip filter {
  chain $hook {
    type filter hook $hook priority filter; policy accept;
    iifname "wan" ct state established,related accept
    $([[ $hook == forward ]] && echo "$fw")
    iifname "wan" counter drop
  }
}
EOF
  done
}

# lab_counter NS NAME: the packets the named counter of NS's "lab" table has counted.
lab_counter() {
  in_ns "$1" "$NFT" list counter ip lab "$2" | grep -o 'packets [0-9]*' | grep -o '[0-9]*'
}
peer_udp_count() { lab_counter "$1" peer_udp; }

# relay_counter B_PUB: in the internet, counts the UDP datagrams from B's outside address to the
# server's relay ports, so that in relay mode the lab knows when B's punch has reached the server.
relay_counter() {
  cat <<EOT
table ip lab {
  counter relay_udp { }
  chain pre {
    type filter hook prerouting priority raw; policy accept;
    ip daddr $SERVER_ADDR ip saddr $1 udp dport $RELAY_PORTS counter name "relay_udp"
  }
}
EOT
}
relay_udp_count() { lab_counter "$1" relay_udp; }

# short_udp_timeouts ROUTER [SECONDS]: the router forgets a UDP flow after SECONDS (UDP_TIMEOUT_S)
# of quiet, whether it saw replies or not. These sysctls belong to the router's own network
# namespace.
short_udp_timeouts() {
  local seconds=${2:-$UDP_TIMEOUT_S}
  in_ns "$1" "$BASH" -c "echo $seconds >/proc/sys/net/netfilter/nf_conntrack_udp_timeout &&
    echo $seconds >/proc/sys/net/netfilter/nf_conntrack_udp_timeout_stream"
}

# tracked ROUTER ADDRESS: "yes" when the router tracks a UDP flow with that address.
tracked() {
  if in_ns "$1" "$CONNTRACK" -L -p udp 2>/dev/null | grep -qF " dst=$2 "; then echo yes; else echo no; fi
}

# rebind ROUTER CLIENT PUB: from now on the client's UDP endpoint leaves from PUB:REBIND_PORT, and
# the router forgets every UDP flow, as a router that restarted its translation would. TCP flows
# stay.
rebind() {
  local ns=$1 client=$2 pub=$3
  in_ns "$ns" "$NFT" insert rule ip nat post ip saddr "$client" udp sport "$UDP_PORT" \
    snat to "$pub:$REBIND_PORT" || return 1
  in_ns "$ns" "$CONNTRACK" -D -p udp >/dev/null 2>&1
  return 0
}
