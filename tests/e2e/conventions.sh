#!/usr/bin/env bash
# How quarnel-flash talks to a person: the progress bar on a terminal of
# several widths, what --quiet and --verbose leave, and what a lossy link
# looks like with the default retries and with none. Against the simulated
# device in the two-host network of scripts/testnet.
#
#   scripts/testnet tests/e2e/conventions.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
# Scenarios: progress-widths, quiet, lossy-defaults, lossy-verbose, no-retries.
set -euo pipefail

scenario=$1 build=$2 out=$3/conventions-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out/runtime" && chmod 700 "$out/runtime"
export XDG_RUNTIME_DIR="$out/runtime"
source "$root/tests/e2e/lib.sh"

# The same on a terminal of a given width, with COLUMNS set to the third
# argument or unset; all it wrote there in $out/NAME.tty.
flash_on_terminal() {
    local name=$1 columns=$2 env_columns=$3; shift 3
    status=0
    P env -u COLUMNS ${env_columns:+"COLUMNS=$env_columns"} python3 "$root/tests/support/ptyrun.py" \
        "$columns" "$out/$name.tty" 120 "$build/quarnel-flash" "$@" || status=$?
}
# N of the closing "verified after N resends", empty without one.
resends_told() { sed -n 's/^verified after \([0-9]*\) resends\{0,1\}$/\1/p' "$out/$1"; }
# What a terminal shows of a piece of output: escapes gone, one line per
# stretch between carriage returns and line feeds.
strip_escapes() { sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g'; }
# The lines of the final screen that hold a bar, as last drawn.
final_bars() { grep -a '/224 pages' "$1" | sed -e 's/.*\r\(.\)/\1/' | strip_escapes | tr -d '\r'; }

case $scenario in
progress-widths)
    start_sim
    # name | terminal columns | COLUMNS | the width that must be kept
    # A stale COLUMNS (as a shell leaves after a resize) must lose to the
    # terminal's own size; it counts only when the terminal gives none.
    while IFS='|' read -r name columns env_columns width; do
        [ -n "$name" ] || continue
        flash_on_terminal "$name" "$columns" "$env_columns" "$firmware"
        tty=$out/$name.tty
        expect_status 0 "$name.tty"
        grep -aq 'Verify successful' "$tty" || fail "[$name] no verdict on the terminal"
        # Nothing shown may be wider than the terminal, and a bar keeps off
        # the last column: erasing to the end of the line from there would
        # also erase the bar's last character.
        long=$(tr '\r' '\n' <"$tty" | strip_escapes | awk -v w="$width" 'length > w' | head -n 1)
        [ -z "$long" ] || fail "[$name] a line wider than $width columns: '$long'"
        long=$(tr '\r' '\n' <"$tty" | grep -a $'\x1b\\[K' | strip_escapes | awk -v w="$width" 'length >= w' | head -n 1)
        [ -z "$long" ] || fail "[$name] a bar reaching column $width: '$long'"
        # One line per run on the final screen, each redrawn in place from
        # its first page to its last, and nothing else drawn over it.
        [ "$(grep -ac '/224 pages' "$tty")" = 2 ] ||
            fail "[$name] $(grep -ac '/224 pages' "$tty") lines hold a bar, expected one per run"
        strays=$(grep -a '/224 pages' "$tty" | tr '\r' '\n' | strip_escapes | grep -av '^$' | { grep -av '/224 pages' || true; } | head -n 1)
        [ -z "$strays" ] || fail "[$name] drawn over a bar: '$strays'"
        grep -a '/224 pages' "$tty" | tr '\r' '\n' | strip_escapes | grep -a ' 0/224 pages' >/dev/null ||
            fail "[$name] a bar was not drawn from its first page"
        n=0
        while IFS= read -r bar; do
            n=$((n + 1))
            case $bar in *100%*224/224\ pages*) ;; *) fail "[$name] run $n ended on '$bar'" ;; esac
            if [ "$width" -ge 60 ]; then
                label=$([ $n = 1 ] && echo "Write Program Flash ..." || echo "Verify Program Flash ...")
                case $bar in "$label "*) ;; *) fail "[$name] run $n's bar lacks its label: '$bar'" ;; esac
            fi
        done < <(final_bars "$tty")
        [ "$n" = 2 ] || fail "[$name] $n runs drawn"
    done <<'EOF'
narrow|40|999|40
standard|80|999|80
wide|200|999|200
no-size-columns|0|60|60
no-size-no-columns|0||80
EOF
    stop_sim
    ;;
quiet)
    start_sim
    flash run -q "$firmware"
    expect_status 0 run.err
    printf 'Verify successful\n' | cmp -s - "$out/run.out" ||
        fail "standard output is not the verdict alone: '$(cat -A "$out/run.out")'"
    [ ! -s "$out/run.err" ] || fail "standard error not empty: $(head -n 3 "$out/run.err")"
    # On a terminal too: no bar, no version, nothing but the verdict.
    flash_on_terminal tty 80 "" -q "$firmware"
    expect_status 0 tty.tty
    printf 'Verify successful\r\n' | cmp -s - "$out/tty.tty" ||
        fail "the terminal shows more than the verdict: '$(cat -A "$out/tty.tty")'"
    stop_sim
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    ;;
lossy-defaults)
    start_sim --drop 5 --seed 11
    flash run "$firmware"
    expect_status 0 run.err
    expect_in run.out "Verify successful"
    resends=$(resends_told run.err)
    [ "${resends:-0}" -gt 0 ] || fail "no 'verified after N resends' with N > 0"
    ! grep -q "no answer within" "$out/run.err" || fail "time-outs shown without --verbose"
    stop_sim
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    ;;
lossy-verbose)
    start_sim --drop 5 --seed 11
    flash run -v "$firmware"
    expect_status 0 run.err
    expect_in run.out "Verify successful"
    resends=$(resends_told run.err)
    [ "${resends:-0}" -gt 0 ] || fail "no 'verified after N resends' with N > 0"
    # Each time-out and each resend has a line of its own, after the seconds
    # since the start; in a run that verified, every time-out was resent.
    timeouts=$(grep -Ec '^ *[0-9]+\.[0-9]{3} s  (write|read) page [0-9]+: no answer within [0-9]+ ms$' "$out/run.err" || true)
    sent=$(grep -Ec '^ *[0-9]+\.[0-9]{3} s  (write|read) page [0-9]+: sent again \([1-3] of 3\)$' "$out/run.err" || true)
    [ "$timeouts" -gt 0 ] || fail "no 'no answer within N ms' lines"
    [ "$sent" = "$resends" ] || fail "$sent 'sent again' lines, but 'verified after $resends resends'"
    [ "$timeouts" = "$sent" ] || fail "$timeouts time-outs, $sent resends"
    stop_sim
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    ;;
no-retries)
    # The window gives a page one chance; so does --retries 0.
    start_sim --drop 5 --seed 11
    flash run --retries 0 -v "$firmware"
    expect_status 1 run.err
    expect_in run.err "No data from device"
    expect_in run.err "Disconnect power and try again"
    expect_in run.err "Verify Failed"
    [ ! -s "$out/run.out" ] || fail "a verdict on standard output: $(cat "$out/run.out")"
    ! grep -q "sent again" "$out/run.err" || fail "a page was sent again with --retries 0"
    ! grep -q "after [0-9]* resend" "$out/run.err" || fail "resends counted with --retries 0"
    ;;
*)
    fail "no such scenario"
    ;;
esac
pass
