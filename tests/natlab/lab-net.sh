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

# make_router NS N INTERNET: outside 198.18.0.(1+N) on "wan", inside 10.N.0.1 on the bridge "lan".
make_router() {
  local ns=$1 n=$2 inet=$3
  add_ns "$ns" &&
    "$IP" -n "$inet" link add "r$n" type veth peer name wan netns "$ns" &&
    "$IP" -n "$inet" link set "r$n" master net up &&
    "$IP" -n "$ns" addr add "198.18.0.$((1 + n))/24" dev wan &&
    "$IP" -n "$ns" link set wan up &&
    "$IP" -n "$ns" link add lan type bridge &&
    "$IP" -n "$ns" addr add "10.$n.0.1/24" dev lan &&
    "$IP" -n "$ns" link set lan up &&
    # No redirects: hairpinned datagrams leave by the interface they came in on.
    in_ns "$ns" "$BASH" -c 'echo 1 >/proc/sys/net/ipv4/ip_forward &&
      echo 0 >/proc/sys/net/ipv4/conf/all/send_redirects &&
      echo 0 >/proc/sys/net/ipv4/conf/lan/send_redirects'
}

# make_host NS ROUTER N H: a client host 10.N.0.H behind the router, default route through it.
make_host() {
  local ns=$1 router=$2 n=$3 h=$4
  add_ns "$ns" &&
    "$IP" -n "$router" link add "h$h" type veth peer name eth0 netns "$ns" &&
    "$IP" -n "$router" link set "h$h" master lan up &&
    "$IP" -n "$ns" addr add "10.$n.0.$h/24" dev eth0 &&
    "$IP" -n "$ns" link set eth0 up &&
    "$IP" -n "$ns" route add default via "10.$n.0.1"
}

# router_rules KIND N: the nftables ruleset of router N.
#   home       masquerade, plus the stateful firewall: from wan only established/related
#   symmetric  home, but every new flow gets a random source port (mapping per destination)
#   fullcone   home, plus the client's UDP endpoint 10.N.0.2:22015 mapped to a fixed outside port
#              both ways, so anyone may reach it there
#   bare       masquerade alone, no firewall
#   hairpin    home, plus fixed outside ports for 10.N.0.2 and 10.N.0.3 that the inside reaches
#              through the outside address, with the sender's outside port as the source
# Every kind counts the UDP datagrams that reach its outside address from anyone but the server,
# so that the lab knows when a punch has arrived.
router_rules() {
  local kind=$1 n=$2
  local pub=198.18.0.$((1 + n)) a=10.$n.0.2 b=10.$n.0.3 masq="masquerade" pre="" post="" fw=""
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
  esac
  cat <<EOF
table ip lab {
  counter peer_udp { }
  chain pre {
    type filter hook prerouting priority raw; policy accept;
    ip daddr $pub ip saddr != $SERVER_ADDR meta l4proto udp counter name "peer_udp"
  }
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

peer_udp_count() {
  in_ns "$1" "$NFT" list counter ip lab peer_udp | grep -o 'packets [0-9]*' | grep -o '[0-9]*'
}

# relay_counter B_PUB: in the internet, counts the UDP datagrams from B's router to the server's
# relay ports, so that in relay mode the lab knows when B's punch has reached the server.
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

relay_udp_count() {
  in_ns "$1" "$NFT" list counter ip lab relay_udp | grep -o 'packets [0-9]*' | grep -o '[0-9]*'
}

# short_udp_timeouts ROUTER: the router forgets a UDP flow after UDP_TIMEOUT_S of quiet, whether
# it saw replies or not. These sysctls belong to the router's own network namespace.
short_udp_timeouts() {
  in_ns "$1" "$BASH" -c "echo $UDP_TIMEOUT_S >/proc/sys/net/netfilter/nf_conntrack_udp_timeout &&
    echo $UDP_TIMEOUT_S >/proc/sys/net/netfilter/nf_conntrack_udp_timeout_stream"
}

# tracked ROUTER ADDRESS: "yes" when the router tracks a UDP flow with that address.
tracked() {
  if in_ns "$1" "$CONNTRACK" -L -p udp 2>/dev/null | grep -qF " dst=$2 "; then echo yes; else echo no; fi
}

# rebind ROUTER N: from now on the client 10.N.0.2's UDP endpoint leaves from REBIND_PORT, and the
# router forgets every UDP flow, as a router that restarted its translation would. TCP flows stay.
rebind() {
  local ns=$1 n=$2
  in_ns "$ns" "$NFT" insert rule ip nat post ip saddr "10.$n.0.2" udp sport "$UDP_PORT" \
    snat to "198.18.0.$((1 + n)):$REBIND_PORT" || return 1
  in_ns "$ns" "$CONNTRACK" -D -p udp >/dev/null 2>&1
  return 0
}
