#!/usr/bin/env bash
# The PC and the emulated instrument on a lab network of the test's own
# (host/testkit/netlab.sh): delay, jitter, loss and pulled cables.
#
#   network_test.sh STREAMCASK EMULATOR SCENARIO [ARGS...]
#
#   discovery DELAY JITTER LOSS        the search finds the instrument
#   transfer DELAY JITTER LOSS MIB     upload and download, bit-exact
#   cut-download | cut-record | cut-start
#                                      a partition: the command fails within
#                                      a bound, the instrument is usable after
#
# Exit status 77 (skipped) with the reason where the network cannot be made.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../host/testkit/netlab.sh"

streamcask=$1 emulator=$2 scenario=$3
shift 3

netlab_require || exit 77

# How long a command may take to notice a pulled cable and say so.
lost_bound=${NETLAB_LOST_BOUND:-90}

fail() {
    echo "FAILED: $*" >&2
    for f in "$NETLAB_DIR"/*.err "$NETLAB_DIR"/launcher.log; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }
    done
    exit 1
}

start_instrument() {
    netlab_spawn launcher netlab_inst "$emulator" --state "$NETLAB_DIR/instrument" \
        --address "$NETLAB_INST_ADDR" --serial 1A2B --boot-delay-ms 300 --lab-network \
        ssd_capacity=${1:-268435456} >"$NETLAB_DIR/launcher.log" 2>&1
}

# streamcask in the PC's namespace, searching only the instrument's address.
sc() {
    netlab_pc env TESSIV_SEARCH="$NETLAB_INST_ADDR" "$streamcask" "$@"
}

# streamcask in the background; $! is its own pid (ip netns exec and env
# exec it), so it can be ended by pid.
sc_bg() {
    ip netns exec "$NETLAB_NAME-pc" env TESSIV_SEARCH="$NETLAB_INST_ADDR" "$streamcask" "$@" >"$out" 2>"$err" &
}

# Runs streamcask within a bound; a command still running then is a hang.
# Sets $out, $err, $rc.
sc_bounded() {
    local bound=$1
    shift
    local tag=$RANDOM
    out=$NETLAB_DIR/$tag.out err=$NETLAB_DIR/$tag.err
    sc_bg "$@"
    local pid=$! n
    for ((n = 0; n < bound * 10; n++)); do
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 $pid 2>/dev/null; then
        kill -9 $pid
        wait $pid
        fail "streamcask $* still ran after $bound s"
    fi
    wait $pid
    rc=$?
}

# Waits until the search finds the instrument: a few tries, since a lost
# frame may hide one answer.
found() {
    local n
    for n in 1 2 3 4 5 6; do
        if sc_bounded 60 search && grep -q "$NETLAB_INST_ADDR" "$out"; then
            return 0
        fi
    done
    return 1
}

random_file() { head -c $(($2 * 1048576)) /dev/urandom >"$1"; }

usable_again() {
    netlab_mend
    found || fail "the instrument is not found after the link returned"
    local n
    for n in 1 2 3; do
        sc_bounded 120 info && return 0
        sleep 2
    done
    fail "streamcask info fails after the link returned: $(cat "$err")"
}

# Starts a streamcask command in the background, cuts the link once it is
# under way (its progress file grows, or after a pause), then waits for it
# to give up within the bound. Checks that it says the connection is lost.
cut_during() {
    local when=$1
    shift
    local tag=cut
    out=$NETLAB_DIR/$tag.out err=$NETLAB_DIR/$tag.err
    sc_bg "$@"
    local pid=$!
    eval "$when"
    netlab_cut
    local n
    for ((n = 0; n < lost_bound * 10; n++)); do
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 $pid 2>/dev/null; then
        kill -9 $pid
        wait $pid
        fail "streamcask $* still ran ${lost_bound} s after the cable was pulled"
    fi
    wait $pid
    rc=$?
    [ $rc -ne 0 ] || fail "streamcask $* reported success across a pulled cable"
    grep -qi "lost\|timed out\|no instrument answers\|no reply from instrument" "$err" ||
        fail "streamcask $* did not say the connection was lost: $(cat "$err")"
    echo "after the cut: $(tail -1 "$err")"
}

case $scenario in
discovery)
    netlab_up "$1" "$2" "$3" || fail "could not make the network"
    start_instrument
    found || fail "the search did not find the instrument at $1±$2 ms, $3 % loss"
    grep "$NETLAB_INST_ADDR" "$out"
    ;;
transfer)
    netlab_up "$1" "$2" "$3" || fail "could not make the network"
    start_instrument 1073741824
    found || fail "the search did not find the instrument"
    random_file "$NETLAB_DIR/up.bin" "$4"
    sc_bounded 1200 upload --format 16 "$NETLAB_DIR/up.bin" wave
    [ $rc -eq 0 ] || fail "upload: $(cat "$err")"
    sc_bounded 1200 download --format raw wave "$NETLAB_DIR/down.bin"
    [ $rc -eq 0 ] || fail "download: $(cat "$err")"
    cmp "$NETLAB_DIR/up.bin" "$NETLAB_DIR/down.bin" || fail "the downloaded bytes differ from the uploaded ones"
    echo "$4 MiB up and down at $1±$2 ms, $3 % loss: bit-exact"
    ;;
cut-download)
    netlab_up 5 1 0 || fail "could not make the network"
    start_instrument 1073741824
    found || fail "the search did not find the instrument"
    random_file "$NETLAB_DIR/up.bin" 64
    sc_bounded 600 upload --format 16 "$NETLAB_DIR/up.bin" wave
    [ $rc -eq 0 ] || fail "upload: $(cat "$err")"
    # Cut once the download is under way: its hidden output file has data.
    cut_during 'for n in $(seq 1 600); do f=$(ls -a "$NETLAB_DIR" | grep "^\.down\.bin-" | head -1); [ -n "$f" ] && [ -s "$NETLAB_DIR/$f" ] && break; sleep 0.05; done' \
        download --format raw wave "$NETLAB_DIR/down.bin"
    [ ! -e "$NETLAB_DIR/down.bin" ] || fail "a download cut short left a complete-looking file"
    usable_again
    sc_bounded 600 download --format raw wave "$NETLAB_DIR/down.bin"
    [ $rc -eq 0 ] || fail "download after the link returned: $(cat "$err")"
    cmp "$NETLAB_DIR/up.bin" "$NETLAB_DIR/down.bin" || fail "the restarted download differs"
    ;;
cut-record)
    netlab_up 5 1 0 || fail "could not make the network"
    start_instrument 1073741824
    found || fail "the search did not find the instrument"
    sc_bounded 300 create --seconds 2 rec
    [ $rc -eq 0 ] || fail "create: $(cat "$err")"
    cut_during 'sleep 4' record --wait rec
    usable_again
    sc_bounded 300 ls
    [ $rc -eq 0 ] || fail "ls after the link returned: $(cat "$err")"
    cat "$out"
    ;;
cut-start)
    netlab_up 5 1 0 || fail "could not make the network"
    start_instrument
    found || fail "the search did not find the instrument"
    # The first command uploads and starts the device program; the cable is
    # pulled while it does.
    cut_during 'sleep 1' info
    usable_again
    ;;
*)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "passed"
