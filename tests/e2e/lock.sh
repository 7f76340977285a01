#!/usr/bin/env bash
# End-to-end tests of the single-instance lock in the two-host network of
# scripts/testnet: whoever holds it, under whatever user and environment,
# quarnel-flash is refused without sending a frame; each network namespace
# has a lock of its own.
#
#   scripts/testnet tests/e2e/lock.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
# Scenarios: other-user, namespaces.
set -euo pipefail

scenario=$1 build=$2 out=$3/lock-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out/runtime" && chmod 700 "$out/runtime"
export XDG_RUNTIME_DIR="$out/runtime"
source "$root/tests/e2e/lib.sh"

# Another user with another session, as a service or a second desktop login
# would be: no runtime folder of ours, no access to our files. Only root can
# become one: the user namespace an ordinary user's test network runs in
# maps that user alone.
as_nobody=(setpriv --reuid nobody --regid nogroup --clear-groups)
"${as_nobody[@]}" true 2>/dev/null || as_nobody=()

# hold NAME [COMMAND-PREFIX...]: starts a lock holder through the prefix and
# waits for its answer ("acquired", "taken" or "failed: ..."), in $said.
# One that acquired holds the lock until `release NAME`.
declare -A holder_pid holder_fd
hold() {
    local name=$1 fd i; shift
    mkfifo "$out/$name.hold"
    # Without the other holders' fifos: a copy of one of those would keep
    # its holder from seeing the end of its input.
    (
        for fd in "${holder_fd[@]}"; do exec {fd}>&-; done
        exec "$@" "$build/tests/lockholder" <"$out/$name.hold" >"$out/$name.out" 2>"$out/$name.err"
    ) &
    holder_pid[$name]=$!; pids+=($!)
    exec {fd}>"$out/$name.hold"   # the holder keeps the lock while this stays open
    holder_fd[$name]=$fd
    for i in $(seq 200); do [ -s "$out/$name.out" ] && break; sleep 0.05; done
    said=$(cat "$out/$name.out")
}
release() {
    local fd=${holder_fd[$1]}
    exec {fd}>&-
    unset "holder_fd[$1]"
    wait "${holder_pid[$1]}" || true
}
expect_held() { hold "$@"; [ "$said" = acquired ] || fail "holder $1 said '$said', expected acquired"; }
expect_taken() { hold "$@"; [ "$said" = taken ] || fail "holder $1 said '$said', expected taken"; }

# flash NAME [COMMAND-PREFIX...]: quarnel-flash in the program host; its
# status in $status, its output in $out/NAME.out and .err.
flash() {
    local name=$1; shift
    status=0
    P "$@" timeout 120 "$build/quarnel-flash" --wait 5 "$firmware" >"$out/$name.out" 2>"$out/$name.err" || status=$?
}
expect_refused() {
    expect_status 4 "$1"
    expect_in "$1.err" "quarnel-flash: Enable only 1 copy of sensor program at a time"
    # And where to see who holds it: the command run below.
    expect_in "$1.err" "to see who holds it: ss -xap | grep @Tulvane"
    [ "$(frames_received)" = 0 ] || fail "$1: the refused copy sent $(frames_received) frames"
}

case $scenario in
other-user)
    [ ${#as_nobody[@]} -gt 0 ] || { echo "SKIP: needs root, the only one who can start a holder as another user (nobody)"; exit 77; }
    start_sim
    # Held by another user whose runtime folder is elsewhere: every way of
    # starting the updater meets the same lock.
    mkdir -p "$out/nobody-runtime" && chown nobody:nogroup "$out/nobody-runtime" && chmod 700 "$out/nobody-runtime"
    expect_held nobody ip netns exec "$QUARNEL_NS_PROGRAM" "${as_nobody[@]}" \
        env XDG_RUNTIME_DIR="$out/nobody-runtime" TMPDIR="$out/nobody-runtime"
    [ "$(ps -o user= -p "${holder_pid[nobody]}")" = nobody ] || fail "the holder does not run as nobody"

    flash root-session
    expect_refused root-session
    # Where an administrator finds who holds it.
    P ss -xap | grep -F '@Tulvane' >"$out/holder-socket.txt" || fail "no socket @Tulvane in the program host"
    grep -qF "pid=${holder_pid[nobody]}," "$out/holder-socket.txt" || fail "ss does not name the holder"
    flash root-no-runtime env -u XDG_RUNTIME_DIR
    expect_refused root-no-runtime
    # A private /tmp and /run (as a service with PrivateTmp gets) change
    # nothing. The program and its file come in through descriptors, so that
    # this holds wherever the build lives.
    status=0
    P unshare -m --propagation private sh -c '
        unset XDG_RUNTIME_DIR && mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /run &&
        cat <&7 >/tmp/quarnel-flash && chmod 755 /tmp/quarnel-flash && cat <&8 >/tmp/firmware.qvx &&
        exec timeout 120 /tmp/quarnel-flash --wait 5 /tmp/firmware.qvx' \
        7<"$build/quarnel-flash" 8<"$firmware" >"$out/root-private-tmp.out" 2>"$out/root-private-tmp.err" || status=$?
    expect_refused root-private-tmp
    release nobody

    # And the other way round: root holds, the other user is refused.
    expect_held root ip netns exec "$QUARNEL_NS_PROGRAM"
    flash as-nobody "${as_nobody[@]}" env XDG_RUNTIME_DIR="$out/nobody-runtime"
    expect_refused as-nobody
    release root

    # Once the holder is gone, the same command updates the device.
    flash after-release env -u XDG_RUNTIME_DIR
    expect_status 0 after-release
    expect_in after-release.out "Verify successful"
    ;;
namespaces)
    # The lock guards what a network namespace has one of: the local UDP
    # port 3000 and the way to the device. Each namespace has its own.
    expect_held program ip netns exec "$QUARNEL_NS_PROGRAM"
    expect_held device ip netns exec "$QUARNEL_NS_DEVICE"
    expect_held fresh unshare -n
    # The holders seen as taken run as nobody where that can be had, and
    # as the same user otherwise: the namespace decides, not the user.
    expect_taken program-again ip netns exec "$QUARNEL_NS_PROGRAM" "${as_nobody[@]}" env -u XDG_RUNTIME_DIR
    expect_taken device-again ip netns exec "$QUARNEL_NS_DEVICE" "${as_nobody[@]}"
    release program
    release device
    release fresh

    # A holder in the device's namespace does not stop the updater in its own.
    start_sim
    expect_held beside ip netns exec "$QUARNEL_NS_DEVICE"
    flash beside
    expect_status 0 beside
    expect_in beside.out "Verify successful"
    release beside
    ;;
*)
    fail "no such scenario"
    ;;
esac
pass
