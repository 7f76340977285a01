#!/usr/bin/env bash
# End-to-end tests of the window program, driven as a person would: a real
# quarnel under Xvfb in the program host of scripts/testnet, the simulated
# device at the device's address in the device host.
#
#   scripts/testnet tests/e2e/window.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
# Scenarios: update, readback-fault, second-copy, cancel, foreign-sender,
# and stop-after-write, duplicates, late (the result must be honest).
set -euo pipefail

# X sockets of its own: two test runs must never reach each other's display.
# (Display numbers stay unique through Xvfb's lock files in the shared /tmp.)
# Where the shared /tmp has no socket folder yet, the one made for the mount
# is as the system makes it, so that anyone's X server can use it later.
if [ -z "${QUARNEL_PRIVATE_X:-}" ]; then
    exec unshare -m --propagation private env QUARNEL_PRIVATE_X=1 bash -c \
        'mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"' "$0" "$@"
fi

scenario=$1 build=$2 out=$3/$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out/runtime" && chmod 700 "$out/runtime"
source "$root/tests/e2e/lib.sh"

case $scenario in
    readback-fault) sim_args=(--corrupt-page 100) ;;
    foreign-sender) sim_args=(--foreign-from "$QUARNEL_FOREIGN_IP") ;;
    stop-after-write) sim_args=(--stop-after-write 50) ;;
    duplicates) sim_args=(--duplicate 10 --seed 7) ;;
    late) sim_args=(--late 2 --seed 3) ;;
    *) sim_args=() ;;
esac
start_sim "${sim_args[@]}"
start_display
start_quarnel first

dialog=$(wait_window '^Open$' 20) || fail "no file dialog appeared"
shot dialog

if [ "$scenario" = cancel ]; then
    key "$dialog" Escape
    box=$(wait_window '^Warning$' 5) || fail "no box after cancelling"
    shot cancelled
    expect_said first "Warning: Not define file"
    key "$box" Return
    wait_exit first 5 || fail "the program did not end after the cancelled dialog"
    sleep_until_logged 'rx e5' 5 || fail "the device did not get the leave command"
    pass
fi

type_into "$dialog" "$firmware"
window=$(wait_window '^Quarnel v3\.00  ' 5) || fail "no main window with the file in its caption"
wait_version_answers 2 10 || fail "the device was never found"
shot connected

if [ "$scenario" = second-copy ]; then
    start_quarnel second
    refusal=$(wait_window '^Tulvane$' 10) || fail "the second copy showed no refusal"
    shot refused
    grep -q "Enable only 1 copy of sensor program at a time" "$out/second.err" || fail "refusal text missing"
    key "$refusal" Return
    wait_exit second 5 || fail "the second copy did not exit"
    [ "$(exit_code second)" != 0 ] || fail "the second copy exited 0"
    alive first || fail "the first copy died"
    # The first copy goes on to a whole update.
fi

click "$window" 133 60   # UpDate
box=$(wait_window '^Warning$' 120) || fail "no result box"
shot result
key "$box" Return
# A run without data shows a box of its own first; dismiss until the end.
while box=$(wait_window '^Warning$' 2); do key "$box" Return; done
sleep 0.3
shot after
click "$window" 133 60   # Close, in UpDate's place
wait_exit first 5 || fail "the program did not end on Close"
sleep_until_logged 'rx e5' 5 || fail "the device did not get the leave command"

case $scenario in
    update | foreign-sender | second-copy)
        expect_said first "Warning: Verify successful"
        expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
        expect_log_sequence || fail "unexpected command sequence: $(command_sequence)"
        ;;
    readback-fault)
        expect_said first "Warning: Verify Failed"
        ;;
    *)
        # Whatever the faults did, success may only be claimed for a flash
        # that really equals the file.
        if said first "Warning: Verify successful"; then
            expect_flash_matches "$firmware" || fail "FALSE SUCCESS: verify successful, flash differs"
        else
            expect_said first "Warning: Verify Failed"
        fi
        ;;
esac
pass
