# A lab network of the test's own, for tests and benchmarks (bash, sourced):
# an "instrument" network namespace and a "pc" one, each joined by a veth
# pair to a bridge in a third "switch" namespace, all made by this script and
# removed by it. The PC's leg passes through an emulated wire (vde_switch
# and wirefilter) that delays every frame by DELAY ms ± JITTER ms in each
# direction, so a round trip takes about 2 × DELAY; frames to and from the
# instrument are dropped at random (LOSS percent, in each direction) and all
# of them while the link is cut (nftables on the switch's bridge). Nothing
# touches the host's own interfaces; the addresses exist only inside these
# namespaces.
#
#   . host/testkit/netlab.sh
#   netlab_require || exit 77           # prints why not (not root, no tools)
#   netlab_up DELAY JITTER LOSS         # ms, ms, percent (decimals allowed)
#   netlab_inst CMD...                  # runs CMD in the instrument's namespace
#   netlab_pc CMD...                    # runs CMD in the PC's namespace
#   netlab_cut / netlab_mend            # a partition, and its end
#   netlab_loss PERCENT                 # changes the loss
#   netlab_spawn NAME CMD...            # CMD in the background; its pid is
#                                       # remembered and ended by netlab_down
#   netlab_down                         # also runs on exit (trap)
#
# $NETLAB_INST_ADDR and $NETLAB_PC_ADDR are the two ends' addresses,
# $NETLAB_DIR a temporary directory removed with the rest. Everything that
# netlab_up starts is ended by its pid.

NETLAB_INST_ADDR=10.231.0.1
NETLAB_PC_ADDR=10.231.0.2
NETLAB_DIR=
NETLAB_NAME=
NETLAB_PIDS=()

netlab_require() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "netlab: needs root to make network namespaces" >&2
        return 1
    fi
    local t
    for t in ip nft vde_switch wirefilter; do
        if ! command -v "$t" >/dev/null 2>&1; then
            echo "netlab: $t is missing (scripts/install-deps installs it)" >&2
            return 1
        fi
    done
    if [ ! -c /dev/net/tun ]; then
        echo "netlab: /dev/net/tun is missing" >&2
        return 1
    fi
    # Namespaces and a bridge table may be refused inside some sandboxes.
    local probe="tsvprobe-$$-$RANDOM"
    if ! ip netns add "$probe" 2>/dev/null; then
        echo "netlab: network namespaces are not available here" >&2
        return 1
    fi
    if ! ip netns exec "$probe" nft add table bridge probe 2>/dev/null; then
        ip netns del "$probe" 2>/dev/null
        echo "netlab: nftables' bridge family is not available here" >&2
        return 1
    fi
    ip netns del "$probe"
}

netlab_sw() { ip netns exec "$NETLAB_NAME-sw" "$@"; }
netlab_inst() { ip netns exec "$NETLAB_NAME-in" "$@"; }
netlab_pc() { ip netns exec "$NETLAB_NAME-pc" "$@"; }

# Loss in per mille of frames, for nftables' numgen.
netlab_permille() { awk -v p="$1" 'BEGIN { printf "%d", p * 10 + 0.5 }'; }

netlab_loss() {
    local pm
    pm=$(netlab_permille "$1")
    netlab_sw nft flush chain bridge netlab loss
    if [ "$pm" -gt 0 ]; then
        netlab_sw nft add rule bridge netlab loss numgen random mod 1000 '<' "$pm" drop
    fi
}

netlab_cut() { netlab_sw nft add rule bridge netlab cut drop; }
netlab_mend() { netlab_sw nft flush chain bridge netlab cut; }

netlab_spawn() {
    local name=$1
    shift
    # The namespace helpers are expanded here, so that the remembered pid is
    # the program's own (ip netns exec execs it), not a subshell's.
    case $1 in
    netlab_inst) shift; set -- ip netns exec "$NETLAB_NAME-in" "$@" ;;
    netlab_pc) shift; set -- ip netns exec "$NETLAB_NAME-pc" "$@" ;;
    netlab_sw) shift; set -- ip netns exec "$NETLAB_NAME-sw" "$@" ;;
    esac
    "$@" &
    NETLAB_PIDS+=("$!")
    eval "NETLAB_PID_$name=$!"
}

netlab_up() {
    local delay=${1:-0} jitter=${2:-0} loss=${3:-0}
    NETLAB_NAME="tsv-$$-$RANDOM"
    NETLAB_DIR=$(mktemp -d /tmp/tessiv-netlab-XXXXXX)
    trap netlab_down EXIT
    trap 'exit 130' INT TERM
    local ns
    for ns in sw in pc; do
        ip netns add "$NETLAB_NAME-$ns" || return 1
        ip -n "$NETLAB_NAME-$ns" link set lo up
    done
    ip -n "$NETLAB_NAME-sw" link add vin type veth peer name eth0 netns "$NETLAB_NAME-in"
    ip -n "$NETLAB_NAME-sw" link add vpc type veth peer name eth0 netns "$NETLAB_NAME-pc"
    ip -n "$NETLAB_NAME-in" addr add "$NETLAB_INST_ADDR/24" dev eth0
    ip -n "$NETLAB_NAME-pc" addr add "$NETLAB_PC_ADDR/24" dev eth0
    ip -n "$NETLAB_NAME-in" link set eth0 up
    ip -n "$NETLAB_NAME-pc" link set eth0 up
    netlab_sw ip link add br0 type bridge
    netlab_sw ip link set vin master br0
    if [ "$delay" != 0 ] || [ "$jitter" != 0 ]; then
        # The PC's leg: vpc and tap A on a bridge of their own; vde_switch on
        # tap A; wirefilter between the switch and tap B, which is on br0.
        netlab_sw ip link add brpc type bridge
        netlab_sw ip tuntap add tapa mode tap
        netlab_sw ip tuntap add tapb mode tap
        netlab_sw ip link set vpc master brpc
        netlab_sw ip link set tapa master brpc
        netlab_sw ip link set tapb master br0
        local i
        for i in brpc tapa tapb; do netlab_sw ip link set "$i" up; done
        netlab_sw vde_switch --daemon --hub --tap tapa --sock "$NETLAB_DIR/switch" \
            --pidfile "$NETLAB_DIR/switch.pid" >"$NETLAB_DIR/switch.log" 2>&1 || return 1
        # The daemon writes its pid file after it has detached.
        local n
        for n in $(seq 1 100); do
            [ -s "$NETLAB_DIR/switch.pid" ] && break
            sleep 0.05
        done
        NETLAB_PIDS+=("$(cat "$NETLAB_DIR/switch.pid")")
        # wirefilter ends at the end of its standard input: a sleep that
        # never writes keeps it open.
        mkfifo "$NETLAB_DIR/wirefilter.in"
        sleep infinity >"$NETLAB_DIR/wirefilter.in" &
        NETLAB_PIDS+=("$!")
        netlab_sw wirefilter -v "$NETLAB_DIR/switch:tap://tapb" -d "$delay+$jitter" \
            <"$NETLAB_DIR/wirefilter.in" >"$NETLAB_DIR/wirefilter.log" 2>&1 &
        NETLAB_PIDS+=("$!")
    else
        netlab_sw ip link set vpc master br0
    fi
    local i
    for i in br0 vin vpc; do netlab_sw ip link set "$i" up; done
    # Loss and partitions on the instrument's port of the bridge: each frame
    # to or from the instrument passes it once.
    netlab_sw nft -f - <<EOF || return 1
table bridge netlab {
    chain loss {}
    chain cut {}
    chain forward {
        type filter hook forward priority 0; policy accept;
        iifname "vin" jump cut
        oifname "vin" jump cut
        iifname "vin" jump loss
        oifname "vin" jump loss
    }
}
EOF
    netlab_loss "$loss"
    # The link is up when a TCP handshake's refusal comes back.
    local n
    for n in $(seq 1 100); do
        if netlab_pc bash -c "exec 3<>/dev/tcp/$NETLAB_INST_ADDR/9" 2>&1 | grep -q refused; then
            return 0
        fi
        sleep 0.1
    done
    echo "netlab: the link did not come up" >&2
    return 1
}

netlab_down() {
    local status=$?
    local pid n
    # Ends what was started, newest first, by pid; waits a little, then kills.
    for ((n = ${#NETLAB_PIDS[@]} - 1; n >= 0; n--)); do
        pid=${NETLAB_PIDS[$n]}
        kill "$pid" 2>/dev/null
    done
    for pid in "${NETLAB_PIDS[@]}"; do
        for n in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    NETLAB_PIDS=()
    if [ -n "$NETLAB_NAME" ]; then
        local ns
        for ns in pc in sw; do ip netns del "$NETLAB_NAME-$ns" 2>/dev/null; done
        NETLAB_NAME=
    fi
    if [ -n "$NETLAB_DIR" ]; then
        if [ -n "${NETLAB_KEEP:-}" ]; then
            echo "netlab: kept $NETLAB_DIR" >&2
        else
            rm -rf "$NETLAB_DIR"
        fi
        NETLAB_DIR=
    fi
    return $status
}
