#!/usr/bin/env bash
# End-to-end tests of quarnel-flash's records, events and result hooks in the
# two-host network of scripts/testnet. Every line of every record and events
# file a scenario makes is validated against docs/report.schema.json and
# docs/events.schema.json when the scenario ends.
#
#   scripts/testnet tests/e2e/records.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
#   runs       a table of runs, each with its record and events checked:
#              update, verify-only, list, a refused file, a held lock, a held
#              port, a refused loader, a device that already holds the file
#   attempts   a device that falls silent mid-write, stopped and started
#              again on its own flash: the second attempt verifies
#   full-disk  the report, then the trace, on a file system with no room
#   hooks      the record reaches the hook's standard input byte for byte;
#              tags with shell metacharacters run nothing
#   signed     only a file signed by a trusted key (or of a pinned hash) is
#              flashed: signatures made by minisign, tampered, by another
#              key, missing, malformed; a FIFO; a station that will not start
#   hook-killed  the updater killed while its hook runs leaves the record
#   hook-hang  a hook that hangs is killed at its limit and holds no other
#              device of the batch
set -euo pipefail

scenario=$1 build=$2 out=$3/records-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
validate=$root/tests/e2e/validate-jsonl
rm -rf "$out" && mkdir -p "$out/runtime" && chmod 700 "$out/runtime"
export XDG_RUNTIME_DIR="$out/runtime"
source "$root/tests/e2e/lib.sh"

# Every record and events file of the scenario, whatever it is.
validate_all() {
    local reports=() events=() f
    for f in "$out"/*.jsonl; do
        [ -e "$f" ] || continue
        case $f in *.events.jsonl) events+=("$f") ;; *) reports+=("$f") ;; esac
    done
    [ ${#reports[@]} -eq 0 ] || "$validate" "$root/docs/report.schema.json" "${reports[@]}" 2>"$out/validate.err" ||
        fail "records that do not follow the schema: $(head -n 5 "$out/validate.err")"
    [ ${#events[@]} -eq 0 ] || "$validate" "$root/docs/events.schema.json" "${events[@]}" 2>"$out/validate.err" ||
        fail "events that do not follow the schema: $(head -n 5 "$out/validate.err")"
}
# expect_record NAME JQ: NAME.jsonl holds one line, and JQ holds for it.
expect_record() {
    [ "$(wc -l <"$out/$1.jsonl")" = 1 ] || fail "$1: $(wc -l <"$out/$1.jsonl") records, expected 1"
    jq -e "$2" "$out/$1.jsonl" >/dev/null || fail "$1: the record is not as expected ($2): $(cat "$out/$1.jsonl")"
}
# Page frames (E1 writes, E2 reads) the device received.
page_frames() { awk '$2 == "rx" && ($3 == "e1" || $3 == "e2")' "$out/sim.log" | wc -l; }
write_frames() { awk '$2 == "rx" && $3 == "e1"' "$out/sim.log" | wc -l; }
# The flash image of the firmware file, as a device holding it would have it.
objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/firmware.bin"
sha=$(sha256sum "$firmware" | cut -d' ' -f1)

# What every record of an invocation that read the file holds.
common='.file_sha256 == $sha and .tags.run == $run and (.record_id | length) == 36'

# row NAME STATUS 'SIM-ARGS|-' 'JQ' 'DEVICE-LOG-CHECK' FLASH-ARGS...: one run
# against a fresh device (none for "-"), with its record and events.
row() {
    local name=$1 want=$2 sim=$3 check=$4 log=$5; shift 5
    if [ "$sim" != - ]; then
        # shellcheck disable=SC2086
        start_sim $sim
    fi
    flash "$name" --wait 5 --tag "run=$name" --report "$out/$name.jsonl" --events "$out/$name.events.jsonl" "$@"
    [ "$sim" = - ] || stop_sim
    expect_status "$want" "$name"
    [ "$(wc -l <"$out/$name.jsonl")" = 1 ] || fail "$name: $(wc -l <"$out/$name.jsonl") records, expected 1"
    jq -e --arg sha "$sha" --arg run "$name" "$check" "$out/$name.jsonl" >/dev/null ||
        fail "$name: the record is not as expected ($check): $(cat "$out/$name.jsonl")"
    case $log in
    none) [ "$(frames_received)" = 0 ] || fail "$name: the device received frames" ;;
    no-pages) [ "$(page_frames)" = 0 ] || fail "$name: the device received $(page_frames) page frames" ;;
    no-writes) [ "$(write_frames)" = 0 ] || fail "$name: the device received $(write_frames) page writes" ;;
    update) expect_log_sequence --resends-merged || fail "$name: unexpected command sequence: $(command_sequence)" ;;
    *) ;;
    esac
    cp "$out/sim.log" "$out/$name.sim.log" 2>/dev/null || true
    rm -f "$out/sim.log"
}
# The verdict event names the record it belongs to.
expect_verdict_event() {
    jq -se --slurpfile r "$out/$1.jsonl" \
        'map(select(.event == "verdict")) | length == 1 and .[0].record_id == $r[0].record_id
         and .[0].result == $r[0].result and .[0].attempts == $r[0].attempts' \
        "$out/$1.events.jsonl" >/dev/null || fail "$1: no verdict event for its record: $(cat "$out/$1.events.jsonl")"
}

case $scenario in
runs)
    row update 0 "" "$common"' and .mode == "update" and .result == "verified" and .exit_status == 0
        and .attempts == 1 and .write_complete == true and .loader_version == "2.01"
        and .reply_wait_ms.write > 0 and .reply_wait_ms.read > 0 and (has("last_run") | not)
        and .differences == [] and .not_read_back == []' update "$firmware"
    expect_verdict_event update
    # Events on standard output: it carries JSON lines alone, and the verdict
    # goes to standard error.
    start_sim
    flash events-stdout --wait 5 --tag run=events-stdout --events - "$firmware"
    stop_sim
    expect_status 0 events-stdout
    jq -e . "$out/events-stdout.out" >/dev/null || fail "standard output is not JSON lines: $(head -n 3 "$out/events-stdout.out")"
    expect_in events-stdout.err "Verify successful"
    jq -se 'map(.event) | .[0] == "found" and (index("run_started") != null) and .[-1] == "verdict"
            and (map(select(. == "run_started")) | length) == 2' "$out/update.events.jsonl" >/dev/null ||
        fail "update: events out of order: $(jq -c .event "$out/update.events.jsonl" | tr '\n' ' ')"

    row verify 0 "--image $out/firmware.bin" "$common"' and .mode == "verify" and .result == "verified"
        and (has("write_complete") | not) and .attempts == 1' no-writes --verify-only "$firmware"
    expect_verdict_event verify
    row verify-blank 1 "" "$common"' and .mode == "verify" and .result == "failed" and .exit_status == 1
        and (.differences | length) > 0' no-writes --verify-only "$firmware"

    # An inventory needs no firmware, and its records name none.
    row list 0 "" '.tags.run == $run and (.record_id | length) == 36 and .file == "" and .file_sha256 == ""
        and .mode == "list" and .result == "found" and .loader_version == "2.01"
        and .attempts == 0 and (has("reply_wait_ms") | not)' no-pages --list
    expect_verdict_event list

    row refused-file 2 "" '.result == "refused" and .mode == "update" and .exit_status == 2
        and .loader_version == null and .file_sha256 == "" and (.message | contains("no/such"))
        and .tags.run == $run' none "$root/no/such/file.hex"
    row refused-risky 2 "" '.result == "refused" and .file_sha256 != "" and .tags.run == $run
        and (.message | contains("Check Sum"))' none "$root/tests/data/checksum_error.hex"

    # The lock is one per network namespace: the holder shares the updater's.
    mkfifo "$out/hold"
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/tests/lockholder" <"$out/hold" >"$out/holder.out" &
    holder=$!; pids+=("$holder")
    exec 5>"$out/hold"
    for i in $(seq 100); do grep -q acquired "$out/holder.out" && break; sleep 0.05; done
    row lock-held 4 "" "$common"' and .result == "refused" and .exit_status == 4
        and (.message | contains("Enable only 1 copy"))' none --device "192.168.1.200" "$firmware"
    exec 5>&-
    wait "$holder" || true

    # The local port held by another socket in the program host.
    P python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 3000))
print("bound", flush=True); sys.stdin.read()' <"$out/hold" >"$out/port.out" &
    porter=$!; pids+=("$porter")
    exec 5>"$out/hold"
    for i in $(seq 100); do grep -q bound "$out/port.out" && break; sleep 0.05; done
    printf '192.168.1.200 fixture=A1\n' >"$out/one.txt"
    row port-held 2 "" "$common"' and .result == "refused" and .exit_status == 2 and .tags.fixture == "A1"
        and (.message | contains("local UDP port 3000"))' none --devices "$out/one.txt" "$firmware"
    exec 5>&-
    wait "$porter" || true

    row loader-refused 2 "--loader-version 0x11" "$common"' and .result == "refused" and .exit_status == 2
        and .loader_version == "1.01" and .attempts == 0 and (.message | contains("loader version 1.01"))' \
        no-pages --require-loader 2.01 "$firmware"
    expect_verdict_event loader-refused

    row current 0 "--image $out/firmware.bin" "$common"' and .mode == "update" and .result == "already_current"
        and .exit_status == 0 and (has("write_complete") | not) and .differences == []' \
        no-writes --skip-if-current "$firmware"
    expect_verdict_event current
    ;;
attempts)
    # The first attempt's device falls silent after page 100 of the write;
    # once the program has given that attempt up, the device is stopped
    # (dumping its flash) and started again on what it held.
    start_sim --stop-after-write 100
    P timeout 120 "$build/quarnel-flash" --wait 30 --retries 1 --attempts 2 --tag run=attempts \
        --report "$out/attempts.jsonl" --events "$out/attempts.events.jsonl" "$firmware" \
        >"$out/attempts.out" 2>"$out/attempts.err" &
    flasher=$!; pids+=("$flasher")
    for i in $(seq 1200); do grep -q "attempt 1 of 2 did not verify" "$out/attempts.err" && break; sleep 0.05; done
    expect_in attempts.err "attempt 1 of 2 did not verify"
    stop_sim
    [ -s "$out/flash.bin" ] || fail "the device dumped no flash"
    cmp -s "$out/flash.bin" "$out/firmware.bin" && fail "the first attempt wrote everything"
    cp "$out/flash.bin" "$out/half.bin"
    mv "$out/sim.log" "$out/first.sim.log"
    start_sim --image "$out/half.bin"
    status=0; wait "$flasher" || status=$?
    expect_status 0 attempts
    stop_sim
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    expect_record attempts '.result == "verified" and .attempts == 2 and .write_complete == true
        and (has("last_run") | not) and .exit_status == 0'
    expect_verdict_event attempts
    [ "$(jq -s 'map(select(.event == "found")) | length' "$out/attempts.events.jsonl")" = 1 ] ||
        fail "the device was announced as found more than once"
    ;;
full-disk)
    # A file system of two pages in a mount namespace of the run's own. The
    # report: the file fills it. The trace: its header fits, its packets do
    # not.
    start_sim
    for what in report trace; do
        filler=8192
        [ "$what" = trace ] && filler=4096
        status=0
        ip netns exec "$QUARNEL_NS_PROGRAM" unshare -m bash -c '
            set -e
            mkdir -p "$1/full"
            mount -t tmpfs -o size=8k,mode=755 tmpfs "$1/full"
            head -c "$3" /dev/zero >"$1/full/filler" || true
            rc=0
            timeout 120 "$2" --wait 5 --tag run=full-$4 --"$4" "$1/full/$4.out" \
                --events "$1/full-$4.events.jsonl" "$5" >"$1/full-$4.out" 2>"$1/full-$4.err" || rc=$?
            ls -l "$1/full" >"$1/full-$4.ls"
            cp "$1/full/$4.out" "$1/full-$4.written" 2>/dev/null || true
            exit "$rc"' fill "$out" "$build/quarnel-flash" "$filler" "$what" "$firmware" || status=$?
        expect_status 1 "full-$what"
        expect_in "full-$what.err" "cannot write $out/full/$what.out: "
        grep "cannot write" "$out/full-$what.err" | grep -qF "No space left on device" ||
            fail "full-$what: the reason is not said: $(cat "$out/full-$what.err")"
        expect_in "full-$what.out" "Verify successful"
        [ "$(grep -c 'cannot write' "$out/full-$what.err")" = 1 ] ||
            fail "full-$what: the failure is said more than once: $(cat "$out/full-$what.err")"
        jq -se 'map(select(.event == "verdict")) | .[0].result == "verified"' "$out/full-$what.events.jsonl" \
            >/dev/null || fail "full-$what: no verdict event"
        # The record that did not fit is not half there.
        if [ "$what" = report ]; then
            [ ! -s "$out/full-$what.written" ] || fail "part of a record was left: $(cat "$out/full-$what.written")"
        else
            # The trace ends with its last whole packet: a capture tshark reads.
            [ -s "$out/full-$what.written" ] || fail "the trace was not begun"
            tshark -r "$out/full-$what.written" >"$out/tshark.out" 2>"$out/tshark.err" ||
                fail "tshark cannot read the cut trace: $(cat "$out/tshark.err")"
            [ -s "$out/tshark.out" ] || fail "the cut trace holds no packet"
        fi
    done
    stop_sim
    ;;
hooks)
    # The hook writes what it reads to a file named after its device, and
    # its environment beside it.
    cat >"$out/hook" <<'SH'
#!/bin/sh
cat >"$1/hook-$QUARNEL_DEVICE.in"
printf '%s\n' "$QUARNEL_RESULT" "$QUARNEL_DEVICE" "$QUARNEL_SLOT" >"$1/hook-$QUARNEL_DEVICE.env"
SH
    chmod +x "$out/hook"
    start_sim
    start_sim_at() {
        ip netns exec "$QUARNEL_NS_DEVICE" "$build/quarnel-devicesim" --address "$1" --log "$out/sim-$1.log" \
            2>"$out/sim-$1.err" &
        pids+=($!)
        for i in $(seq 100); do grep -q listening "$out/sim-$1.err" 2>/dev/null && return 0; sleep 0.05; done
        fail "the simulator at $1 did not start"
    }
    start_sim_at "$QUARNEL_FOREIGN_IP"
    # Tags that a shell would take for commands, on the command line and in
    # the devices file.
    # A devices file splits at blanks: its tag has none.
    evil='$(touch '"$out"'/PWNED);rm -rf '"$out"'/victim;`touch '"$out"'/PWNED2`|x&y>z<w'
    evil2='$(touch${IFS}'"$out"'/PWNED);rm${IFS}-rf${IFS}'"$out"'/victim;`touch${IFS}'"$out"'/PWNED2`|x&y>z<w"'"'"
    mkdir "$out/victim"
    printf '%s fixture=A1 note=%s\n%s fixture=B2\n' "$QUARNEL_DEVICE_IP" "$evil2" "$QUARNEL_FOREIGN_IP" >"$out/devices.txt"
    flash hooked --devices "$out/devices.txt" --tag "x=$evil" --tag run=hooks --report "$out/hooks.jsonl" \
        --events "$out/hooks.events.jsonl" --on-result "$out/hook $out" "$firmware"
    expect_status 0 hooked
    stop_sim
    # A record a device, written at its verdict, and how its hook ended
    # after it, joined to it by record_id.
    [ "$(wc -l <"$out/hooks.jsonl")" = 4 ] || fail "$(wc -l <"$out/hooks.jsonl") lines, expected 4"
    for ip in "$QUARNEL_DEVICE_IP" "$QUARNEL_FOREIGN_IP"; do
        grep -F "\"address\":\"$ip\"" "$out/hooks.jsonl" | grep -vF '"record":"hook"' >"$out/record-$ip.jsonl" ||
            fail "no record of $ip"
        [ -s "$out/hook-$ip.in" ] || fail "the hook of $ip read nothing"
        # The hook's input is the report's line, byte for byte.
        cmp "$out/hook-$ip.in" "$out/record-$ip.jsonl" ||
            fail "$ip: the hook read $(cat "$out/hook-$ip.in"), the report says $(cat "$out/record-$ip.jsonl")"
        id=$(jq -r .record_id "$out/record-$ip.jsonl")
        jq -se --arg id "$id" '[.[] | select(.record == "hook" and .record_id == $id)] | length == 1 and .[0].hook_status == "ok"' \
            "$out/hooks.jsonl" >/dev/null || fail "$ip: no hook outcome ok after its record: $(cat "$out/hooks.jsonl")"
        [ "$(cat "$out/hook-$ip.env")" = "$(printf 'verified\n%s\n%s' "$ip" "$ip")" ] ||
            fail "$ip: the hook's environment: $(cat "$out/hook-$ip.env")"
    done
    jq -e --arg evil "$evil" --arg evil2 "$evil2" '.tags == {"fixture": "A1", "note": $evil2, "run": "hooks", "x": $evil}' \
        "$out/record-$QUARNEL_DEVICE_IP.jsonl" >/dev/null || fail "the tags were changed: $(cat "$out/hooks.jsonl")"
    jq -e --arg evil "$evil" '.tags == {"fixture": "B2", "run": "hooks", "x": $evil}' \
        "$out/record-$QUARNEL_FOREIGN_IP.jsonl" >/dev/null || fail "the second device's tags: $(cat "$out/hooks.jsonl")"
    [ ! -e "$out/PWNED" ] && [ ! -e "$out/PWNED2" ] && [ -d "$out/victim" ] || fail "a tag was run as a command"
    # A hook whose command holds a metacharacter is refused before anything is sent.
    start_sim
    flash bad-hook --on-result "$out/hook $out; touch $out/PWNED" --report "$out/bad-hook.jsonl" "$firmware"
    stop_sim
    expect_status 2 bad-hook
    expect_record bad-hook '.result == "refused" and .exit_status == 2 and (.message | startswith("--on-result: "))'
    [ ! -e "$out/PWNED" ] || fail "the hook's command went through a shell"
    [ "$(frames_received)" = 0 ] || fail "the device received frames with a refused hook"
    ;;
hook-hang)
    # The first device's hook hangs until the second device, started only
    # once that hook runs, has been updated and its own hook has run; then
    # it sleeps until it is killed at its limit. Held by the first hook, the
    # second device would not get that far.
    cat >"$out/hook" <<'SH'
#!/bin/sh
if [ "$QUARNEL_DEVICE" = "$2" ]; then
    echo $$ >"$1/hanging"
    while [ ! -s "$1/hook-$3.in" ]; do sleep 0.1; done
    echo seen >"$1/second-seen"
    exec sleep 30
fi
cat >"$1/hook-$QUARNEL_DEVICE.in"
SH
    chmod +x "$out/hook"
    start_sim
    P timeout 120 "$build/quarnel-flash" --wait 30 --device "$QUARNEL_DEVICE_IP" --device "$QUARNEL_FOREIGN_IP" \
        --tag run=hook-hang --hook-timeout 20 --on-result "$out/hook $out $QUARNEL_DEVICE_IP $QUARNEL_FOREIGN_IP" \
        --report "$out/hang.jsonl" --events "$out/hang.events.jsonl" "$firmware" >"$out/hang.out" 2>"$out/hang.err" &
    flasher=$!; pids+=("$flasher")
    for i in $(seq 1200); do [ -s "$out/hanging" ] && break; sleep 0.05; done
    [ -s "$out/hanging" ] || fail "the first device's hook never ran"
    ip netns exec "$QUARNEL_NS_DEVICE" "$build/quarnel-devicesim" --address "$QUARNEL_FOREIGN_IP" \
        --log "$out/sim2.log" 2>"$out/sim2.err" &
    second=$!; pids+=("$second")
    status=0; wait "$flasher" || status=$?
    stop_sim
    kill "$second" && wait "$second" || true
    expect_status 0 hang
    [ -s "$out/second-seen" ] || fail "the second device was held by the first device's hook"
    expect_in hang.err "$QUARNEL_DEVICE_IP: --on-result: killed after 20 s"
    # The records at their verdicts, the first device's before its hook
    # ended; each hook's outcome after its record.
    [ "$(wc -l <"$out/hang.jsonl")" = 4 ] || fail "$(wc -l <"$out/hang.jsonl") lines, expected 4"
    jq -se --arg first "$QUARNEL_DEVICE_IP" --arg second "$QUARNEL_FOREIGN_IP" \
        '.[0].device.address == $first and .[0].result == "verified" and (.[0] | has("record") | not)
         and .[1].device.address == $second and .[1].result == "verified"
         and .[2].record == "hook" and .[2].record_id == .[1].record_id and .[2].hook_status == "ok"
         and .[3].record == "hook" and .[3].record_id == .[0].record_id and .[3].hook_status == "killed after 20 s"' \
        "$out/hang.jsonl" >/dev/null || fail "records not as expected: $(cat "$out/hang.jsonl")"
    ! kill -0 "$(cat "$out/hanging")" 2>/dev/null || fail "the hanging hook outlived its limit"

    # The time limit at its smallest: a hook that sleeps 30 s is killed
    # after one, and the run ends well before the sleep would.
    printf '#!/bin/sh\necho $$ >"$1/sleeper"\nexec sleep 30\n' >"$out/sleeper"
    chmod +x "$out/sleeper"
    start_sim
    SECONDS=0
    flash hang1 --hook-timeout 1 --on-result "$out/sleeper $out" --tag run=hang1 --report "$out/hang1.jsonl" "$firmware"
    took=$SECONDS
    stop_sim
    expect_status 0 hang1
    jq -se '.[0].result == "verified" and .[1].record == "hook" and .[1].record_id == .[0].record_id
             and .[1].hook_status == "killed after 1 s" and length == 2' "$out/hang1.jsonl" >/dev/null ||
        fail "hang1: not a record and its hook's outcome: $(cat "$out/hang1.jsonl")"
    [ "$took" -lt 25 ] || fail "the run waited for the hook's sleep ($took s)"
    ! kill -0 "$(cat "$out/sleeper")" 2>/dev/null || fail "the hook's sleep outlived it"
    ;;
signed)
    # Keys and signatures as a release engineer makes them.
    keys=$out/keys; mkdir -p "$keys"
    minisign -G -W -p "$keys/release.pub" -s "$keys/release.key" >/dev/null
    minisign -G -W -p "$keys/other.pub" -s "$keys/other.key" >/dev/null
    kid=$(head -n 1 "$keys/release.pub" | awk '{print $NF}')
    comment='product=sensor version=2.4.0 channel=production'
    sign() { minisign -S -s "$keys/$1.key" -m "$2" -t "$comment" "${@:3}" >/dev/null; }
    fw=$out/sensor.hex; cp "$firmware" "$fw"; sign release "$fw"
    legacy=$out/legacy.hex; cp "$firmware" "$legacy"; sign release "$legacy" -l
    by_other=$out/other.hex; cp "$firmware" "$by_other"; sign other "$by_other"
    # One data byte changed after signing, its record's checksum made right
    # again: a file that still loads completely.
    tampered=$out/tampered.hex
    /usr/bin/python3 - "$fw" "$tampered" <<'PY'
import sys
from intelhex import IntelHex
image = IntelHex(sys.argv[1])
image[0x100] = (image[0x100] + 1) & 0xFF
image.write_hex_file(sys.argv[2])
PY
    cp "$fw.minisig" "$tampered.minisig"
    edited=$out/edited.hex; cp "$fw" "$edited"
    sed '3s/channel=production/channel=beta/' "$fw.minisig" >"$edited.minisig"
    unsigned=$out/unsigned.hex; cp "$firmware" "$unsigned"
    truncated=$out/truncated.hex; cp "$firmware" "$truncated"; head -c 100 "$fw.minisig" >"$truncated.minisig"
    huge=$out/huge.hex; cp "$firmware" "$huge"; head -c 100000 /dev/urandom >"$huge.minisig"
    printf 'untrusted comment: not a key\nhello\n' >"$keys/bogus.pub"
    signed_ok='.result == "verified" and .signature.key_id == $kid and .signature.trusted_comment == $comment'
    # The form checked: minisign's default (over the file's hash), or its older one.
    signed_as() { printf '%s and .signature.algorithm == "%s"' "$signed_ok" "$1"; }
    refused() { printf '.result == "refused" and .exit_status == 2 and (.message | contains("%s"))' "$1"; }
    srow() {   # NAME STATUS JQ LOG FLASH-ARGS...
        local name=$1 want=$2 check=$3 log=$4; shift 4
        start_sim
        flash "$name" --wait 5 --tag "run=$name" --report "$out/$name.jsonl" "$@"
        stop_sim
        expect_status "$want" "$name"
        jq -e --arg kid "$kid" --arg comment "$comment" "$check" "$out/$name.jsonl" >/dev/null ||
            fail "$name: the record is not as expected ($check): $(cat "$out/$name.jsonl")"
        [ "$log" != none ] || [ "$(frames_received)" = 0 ] || fail "$name: the device received frames"
        rm -f "$out/sim.log"
    }
    srow prehashed 0 "$(signed_as ED)" update --require-signature "$keys/release.pub" "$fw"
    expect_in prehashed.err "signed by key $kid, trusted comment: $comment"
    srow legacy 0 "$(signed_as Ed)" update --require-signature "$keys/release.pub" "$legacy"
    srow bare-key 0 "$signed_ok" update --require-signature "$(tail -n 1 "$keys/release.pub")" "$fw"
    srow second-key 0 "$signed_ok" update --require-signature "$keys/other.pub" --require-signature "$keys/release.pub" "$fw"
    srow tampered 2 "$(refused "changed after signing")" none --require-signature "$keys/release.pub" "$tampered"
    srow forced 2 "$(refused "changed after signing")" none --force --require-signature "$keys/release.pub" "$tampered"
    srow other-key 2 "$(refused "none of the keys trusted")" none --require-signature "$keys/release.pub" "$by_other"
    srow edited 2 "$(refused "trusted comment")" none --require-signature "$keys/release.pub" "$edited"
    srow unsigned 2 "$(refused "no signature")" none --require-signature "$keys/release.pub" "$unsigned"
    srow truncated 2 "$(refused "signature")" none --require-signature "$keys/release.pub" "$truncated"
    srow huge 2 "$(refused "larger than 4096 bytes")" none --require-signature "$keys/release.pub" "$huge"
    srow bogus-key 2 "$(refused "not a minisign public key")" none --require-signature "$keys/bogus.pub" "$fw"
    srow pinned 0 '.result == "verified" and (has("signature") | not)' update --firmware-sha256 "$(sha256sum "$fw" | cut -d' ' -f1)" "$fw"
    srow not-pinned 2 "$(refused "none of the pinned ones")" none --firmware-sha256 "$(printf '%064d' 0)" "$fw"
    # From a FIFO, read once: the bytes verified are the bytes flashed.
    mkfifo "$out/fifo.hex"
    cat "$fw" >"$out/fifo.hex" &
    srow fifo 0 "$signed_ok" update --require-signature "$keys/release.pub" --signature "$fw.minisig" "$out/fifo.hex"
    # A station with a file that is not the release does not start.
    flash station --station --device "$QUARNEL_DEVICE_IP" --report "$out/station.jsonl" \
        --require-signature "$keys/release.pub" "$tampered"
    expect_status 2 station
    expect_in station.err "changed after signing"
    # --check --json names the signer, or says why the file would not be flashed.
    check_json() {   # NAME STATUS JQ FILE
        status=0
        P "$build/quarnel-flash" --check --json --require-signature "$keys/release.pub" "$4" \
            >"$out/$1.json" 2>"$out/$1.err" || status=$?
        expect_status "$2" "$1"
        jq -e --arg kid "$kid" --arg comment "$comment" "$3" "$out/$1.json" >/dev/null ||
            fail "$1: --check --json is not as expected ($3): $(cat "$out/$1.json")"
    }
    check_json check-signed 0 '.would_flash and .signature == {algorithm: "ED", key_id: $kid, trusted_comment: $comment}' "$fw"
    check_json check-legacy 0 '.would_flash and .signature == {algorithm: "Ed", key_id: $kid, trusted_comment: $comment}' "$legacy"
    check_json check-tampered 2 '(.would_flash | not) and (has("signature") | not) and .refusals[0].reason == "not_a_release"
        and (.refusals[0].message | contains("changed after signing")) and (.refusals[0].force_overrides | not)' "$tampered"
    ;;
hook-killed)
    # Killed while a hook runs: the verdict the hook was handed is in the
    # report already.
    printf '#!/bin/sh\ncat >"$1/killed.in"\necho $$ >"$1/sleeping"\nexec sleep 30\n' >"$out/sleeper"
    chmod +x "$out/sleeper"
    start_sim
    # ip netns exec execs the updater, so $! is the updater itself: killed
    # by that number, nothing else is.
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" --wait 30 --device "$QUARNEL_DEVICE_IP" \
        --tag run=hook-killed --on-result "$out/sleeper $out" --report "$out/killed.jsonl" "$firmware" \
        >"$out/killed.out" 2>"$out/killed.err" &
    flasher=$!; pids+=("$flasher")
    for i in $(seq 1200); do [ -s "$out/sleeping" ] && break; sleep 0.05; done
    [ -s "$out/sleeping" ] || fail "the hook never ran"
    [ "$(cat "/proc/$flasher/comm" 2>/dev/null)" = quarnel-flash ] || fail "$flasher is not the updater"
    kill -KILL "$flasher" || fail "no updater to kill"
    wait "$flasher" 2>/dev/null || true
    kill "$(cat "$out/sleeping")" 2>/dev/null || true
    stop_sim
    expect_record killed '.result == "verified" and .tags.run == "hook-killed"'
    cmp "$out/killed.in" "$out/killed.jsonl" || fail "the hook read another line than the report holds"
    ;;
*)
    fail "no such scenario"
    ;;
esac
validate_all
pass
