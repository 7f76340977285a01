#!/usr/bin/env bash
# End-to-end tests of quarnel-flash against the simulated device, in the
# two-host network of scripts/testnet.
#
#   scripts/testnet tests/e2e/flash.sh SCENARIO BUILD_DIR ARTIFACT_DIR
set -euo pipefail

scenario=$1 build=$2 out=$3/flash-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out/runtime" && chmod 700 "$out/runtime"
export XDG_RUNTIME_DIR="$out/runtime"
source "$root/tests/e2e/lib.sh"


case $scenario in
good)
    start_sim
    flash run --trace "$out/trace.pcap" --report "$out/report.jsonl" "$firmware"
    expect_status 0 run
    expect_in run.err "Flash Loader v2.01"
    expect_in run.out "Verify successful"
    [ "$(cat "$out/run.out")" = "Verify successful" ] || fail "standard output holds more than the verdict"
    stop_sim
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    expect_log_sequence --resends-merged || fail "unexpected command sequence: $(command_sequence)"
    # The trace: a capture that tshark reads, one packet per frame the device saw or sent.
    tshark -r "$out/trace.pcap" >"$out/tshark.out" 2>"$out/tshark.err" || fail "tshark cannot read the trace"
    ! grep -v "Running as user" "$out/tshark.err" | grep -q . || fail "tshark warns: $(cat "$out/tshark.err")"
    frames=$(awk '$3 != "bad"' "$out/sim.log" | wc -l)
    [ "$(wc -l <"$out/tshark.out")" = "$frames" ] || fail "$(wc -l <"$out/tshark.out") packets traced, $frames frames logged"
    # The report: one line, the right result and hash; a second run appends.
    jq -e --arg h "$(sha256sum "$firmware" | cut -d' ' -f1)" \
        '.result == "verified" and .exit_status == 0 and .file_sha256 == $h and .loader_version == "2.01"' \
        "$out/report.jsonl" >/dev/null || fail "report line wrong: $(cat "$out/report.jsonl")"
    start_sim --corrupt-page 7
    flash again --report "$out/report.jsonl" "$firmware"
    expect_status 1 again
    [ "$(wc -l <"$out/report.jsonl")" = 2 ] || fail "the second run did not append"
    jq -se '.[1].result == "failed" and .[1].differences[0].page == 7 and .[0].result == "verified"' \
        "$out/report.jsonl" >/dev/null || fail "second report line wrong"
    stop_sim
    # A firmware file from a pipe is read to its end, not to the first pause.
    start_sim
    status=0
    cat "$firmware" | P timeout 120 "$build/quarnel-flash" /dev/stdin >"$out/pipe.out" 2>"$out/pipe.err" || status=$?
    expect_status 0 pipe
    stop_sim
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file read through a pipe"
    ;;
readback-fault)
    start_sim --corrupt-page 100
    flash run "$firmware"
    expect_status 1 run
    expect_in run.err "Verify Failed"
    expect_in run.err "pages that differ: 100 at"
    ;;
stop-after-write)
    start_sim --stop-after-write 10
    flash run --retries 0 "$firmware"
    expect_status 1 run
    expect_in run.err "No data from device"
    expect_in run.err "Verify Failed"
    ;;
no-device)
    flash run --wait 1 --report "$out/report.jsonl" "$firmware"
    expect_status 3 run
    expect_in run.err "no device answered"
    jq -e '.result == "no_device" and .exit_status == 3 and .loader_version == null' "$out/report.jsonl" >/dev/null ||
        fail "report line wrong: $(cat "$out/report.jsonl")"
    ;;
bad-input)
    start_sim
    # The station's link under a second name: the same device twice.
    link=$(ip -n "$QUARNEL_NS_PROGRAM" -o -4 addr show | awk -v ip="$QUARNEL_PROGRAM_IP/" 'index($4, ip) == 1 { print $2 }')
    ip -n "$QUARNEL_NS_PROGRAM" link property add dev "$link" altname qnalt0
    echo 192.168.1.200 >"$out/list.txt"
    for args in "--frobnicate $firmware" "--device 192.168.1 $firmware" "--device example.com $firmware" \
                "--port 0 $firmware" "--port 65536 $firmware" "--local-port -1 $firmware" \
                "--wait zero $firmware" "--wait nan $firmware" "--wait inf $firmware" "--timeout 0 $firmware" \
                "--retries many $firmware" "$root/no/such/file.qvx" "" \
                "--trace $firmware $firmware" "--report $firmware $firmware" "--report /no/such/dir/r.jsonl $firmware" \
                "--device 127.0.0.1 $firmware" "--device 192.168.1.200 --device 192.168.1.200 $firmware" \
                "--device 192.168.1.200%nosuchif0 $firmware" "-q -v $firmware" \
                "--device 192.168.1.255 $firmware" "--device 224.0.0.1 $firmware" "--device 0.0.0.0 $firmware" \
                "--device 192.168.1.200%$link --device 192.168.1.200%qnalt0 $firmware" \
                "--devices $out/list.txt --report $out/list.txt $firmware" "--trace /dev/stdout $firmware" \
                "$root/tests/data/checksum_error.hex" "$root/tests/data/no_eof.hex" "$root/tests/data/empty.hex"; do
        # shellcheck disable=SC2086
        flash bad $args
        expect_status 2 bad
        [ "$(wc -l <"$out/bad.err")" = 1 ] || fail "not a one-line message for '$args': $(cat "$out/bad.err")"
    done
    [ "$(frames_received)" = 0 ] || fail "the device received frames from bad input"
    cmp -s "$firmware" "$root/examples/sample-firmware.qvx" || fail "an output overwrote the firmware file"
    [ "$(cat "$out/list.txt")" = 192.168.1.200 ] || fail "an output overwrote the device list"
    # Help and version print and end, whatever else the line holds.
    for args in "--help $firmware" "--version $firmware" "-h $firmware"; do
        # shellcheck disable=SC2086
        flash help $args
        expect_status 0 help
        [ -s "$out/help.out" ] || fail "'$args' printed nothing"
    done
    [ "$(frames_received)" = 0 ] || fail "the device received frames from a help request"
    ;;
second-copy)
    start_sim
    mkfifo "$out/hold"
    # The lock is one per network namespace: the holder shares the updater's.
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/tests/lockholder" <"$out/hold" >"$out/holder.out" &
    pids+=($!)
    exec 5>"$out/hold"   # the holder keeps the lock while this stays open
    for i in $(seq 100); do grep -q acquired "$out/holder.out" && break; sleep 0.05; done
    flash run "$firmware"
    expect_status 4 run
    expect_in run.err "Enable only 1 copy of sensor program at a time"
    [ "$(frames_received)" = 0 ] || fail "the refused copy sent frames"
    ;;
retries)
    start_sim --drop 5 --seed 11
    flash plain --retries 0 "$firmware"
    expect_status 1 plain
    expect_in plain.err "No data from device"
    stop_sim
    start_sim --drop 5 --seed 11
    flash retried --retries 3 "$firmware"
    expect_status 0 retried
    expect_in retried.out "Verify successful"
    stop_sim
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    ;;
*)
    fail "no such scenario"
    ;;
esac
pass
