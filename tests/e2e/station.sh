#!/usr/bin/env bash
# End-to-end tests of quarnel-flash --station: slots whose boards come and
# go, on the links of scripts/testnet-many (4 or more).
#
#   scripts/testnet-many links 4 tests/e2e/station.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
#   replaced-while-slow  slot 3's device writes slowly while slot 0's board is
#                        replaced three times: three verified records of slot
#                        0 (sequence 1, 2, 3) before slot 3's verdict
#   left-attached        a board left attached after its verdict is updated
#                        exactly once
#   fail-then-good       a board that fails on read-back, then a good one on
#                        the same slot: failed, then verified
#   returning-board      a board that goes and comes back on the same flash
#                        is read, never written, and not recorded again
#   sigterm              SIGTERM in a write run: an interrupted record with
#                        its run and page, goodbye sent, exit 130, summary
#   count                --count 2 with two devices: exit 0 after two records
#   rotated              the report and events renamed away, SIGHUP: the next
#                        records and events go to new files, nothing lost
#   replugged            a slot's adapter deleted and made anew (a new index):
#                        the slot says it cannot send, then updates the next board
#   missing-interface    a slot whose interface is not there waits for it while
#                        the others work, and updates a board once it is
#   full-disk            a record that does not fit is held: nothing shown as
#                        verified (standard output, the events), no new board
#                        begun, written once there is room; stopped while
#                        held, the verdict is said as held, exit 1
#   lot                  a lot of two labelled boards through a FIFO scanner and
#                        a gate: the lot's record, its yields, exit 0; a board
#                        past its retest limit and one the gate refuses get no frame
#   retest-rotated       one label scanned onto two slots: the second refused
#                        and said, its board gets no frame; the report renamed,
#                        SIGHUP, a restart: a board at its retest limit, its
#                        tries in the renamed file, is refused, gets no frame;
#                        a rename the station was not told of is said
#   restarted            a station restarted with its boards still attached
#                        records none of them again: a summary counts each once
#   bad-config           a configuration file with an unknown option or a bad
#                        value: exit 2, its file and line named, nothing sent
#
# Every check waits on a condition (a record, a log line) up to a generous
# bound; nothing depends on how fast the machine is.
set -euo pipefail

scenario=$1 build=$2 out=$3/station-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/devicelog.sh"
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out"
read -r -a devices <<<"$QUARNEL_NS_DEVICES"
read -r -a ips <<<"$QUARNEL_DEVICE_IPS"
read -r -a links <<<"${QUARNEL_LINKS:-}"
[ "$QUARNEL_LAYOUT" = links ] && [ ${#devices[@]} -ge 4 ] || { echo "station.sh needs testnet-many links 4" >&2; exit 2; }
report=$out/report.jsonl

fail() {
    echo "FAIL [station $scenario]: $*" >&2
    tail -n 30 "$out/station.out" "$out/station.err" >&2 2>/dev/null || true
    echo "--- records:" >&2; cat "$report" >&2 2>/dev/null || true
    exit 1
}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/expected.bin"
# A board's flash before its update: nothing in it can pass for the file.
perl -0777 -pe '$_ = ~$_' "$out/expected.bin" >"$out/inverted.bin"

slot() { echo "${ips[$1]}%${links[$1]}"; }

# start_board SLOT NAME [SIMULATOR OPTION...]: a board on the slot's link,
# from the inverted image unless an --image is given; logged to NAME.log,
# dumped to NAME.bin when stopped.
declare -A board_pid
start_board() {
    local i=$1 name=$2
    shift 2
    local image=(--image "$out/inverted.bin")
    [[ " $* " == *" --image "* ]] && image=()
    ip netns exec "${devices[i]}" "$build/quarnel-devicesim" --address "${ips[i]}" "${image[@]}" \
        --log "$out/$name.log" --dump "$out/$name.bin" "$@" 2>"$out/$name.err" &
    board_pid[$name]=$!
    pids+=($!)
    local _
    for _ in $(seq 100); do grep -q listening "$out/$name.err" 2>/dev/null && return 0; sleep 0.05; done
    fail "board $name did not start: $(cat "$out/$name.err")"
}
# Stops a board's simulator: it writes its dump as it goes.
stop_board() {
    kill "${board_pid[$1]}" 2>/dev/null || true
    wait "${board_pid[$1]}" 2>/dev/null || true
    [ -s "$out/$1.bin" ] || fail "board $1 left no dump"
}

# The station, its output piped; its pid (the program itself) in $station.
start_station() {
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" --station --report "$report" "$@" \
        >"$out/station.out" 2>"$out/station.err" &
    station=$!
    pids+=($!)
}
# Its exit status in $status, once it has ended of itself within SECONDS.
station_ended() {
    local _
    for _ in $(seq $(($1 * 10))); do kill -0 "$station" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$station" 2>/dev/null && fail "the station is still running after $1 s"
    status=0
    wait "$station" || status=$?
}

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds.
wait_for() {
    local seconds=$1 what=$2 _
    shift 2
    for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
    fail "no $what within $seconds s"
}
records() { [ -s "$report" ] && wc -l <"$report" || echo 0; }
has_records() { [ "$(records)" -ge "$1" ]; }
# Records of a slot: "sequence result" a line, in the file's order.
slot_records() { jq -r --arg s "$(slot "$1")" 'select(.slot == $s) | "\(.sequence) \(.result)"' "$report"; }
slot_has_records() { [ "$(slot_records "$1" | wc -l)" -ge "$2" ]; }
# Lines of the station's output about a slot that say TEXT.
said_count() { grep -cF -- "$(slot "$1"): $2" "$out/station.out" "$out/station.err" | awk -F: '{ n += $NF } END { print n }'; }
said_times() { [ "$(said_count "$1" "$2")" -ge "$3" ]; }
received() { awk -v c="$2" '$2 == "rx" && $3 == c' "$out/$1.log" | wc -l; }
logged() { [ "$(received "$1" "$2")" -ge "$3" ]; }
# Page frames of one command a board was sent, a resend right after itself
# counted once (requests_logged).
pages_sent() { requests_logged "$out/$1.log" --resends-merged | awk -v c="$2" '$1 == c' | wc -l; }
pages_logged() { [ "$(pages_sent "$1" "$2")" -ge "$3" ]; }
flash_is_file() { cmp -s -n 57344 "$out/expected.bin" "$out/$1.bin"; }
# Every record names its slot and this station's run.
records_well_formed() {
    jq -se 'all(.slot != null and .sequence >= 1 and (.station_run | type == "string" and length > 0))
            and (map(.station_run) | unique | length == 1)' "$report" >/dev/null ||
        fail "records without slot, sequence or one station_run"
}

case $scenario in
replaced-while-slow)
    # 224 writes of 100 ms: slot 3 is busy for over 22 s, long after slot 0
    # has seen three boards.
    start_board 3 slow --write-latency 100
    start_board 0 board1
    start_station --gone-after 0.5 --device "$(slot 0)" --device "$(slot 3)" "$firmware"
    for n in 1 2 3; do
        wait_for 60 "record of board $n on slot 0" slot_has_records 0 "$n"
        stop_board "board$n"
        flash_is_file "board$n" || fail "board $n verified, but its flash differs from the file"
        # The next board only once the slot has seen this one go: a board
        # swapped faster than --gone-after is the same board to it.
        wait_for 30 "removal of board $n" said_times 0 "device removed" "$n"
        [ "$n" -lt 3 ] && start_board 0 "board$((n + 1))"
    done
    wait_for 120 "record of slot 3" slot_has_records 3 1
    [ "$(slot_records 0 | tr '\n' ' ')" = "1 verified 2 verified 3 verified " ] ||
        fail "slot 0's records: $(slot_records 0 | tr '\n' ' ')"
    [ "$(slot_records 3)" = "1 verified" ] || fail "slot 3's record: $(slot_records 3)"
    # Slot 0's three come first in the file, and finished first.
    jq -se --arg a "$(slot 0)" --arg b "$(slot 3)" '
        (map(.slot) == [$a, $a, $a, $b])
        and ([.[0:3][] | .finished] | max) < .[3].finished' "$report" >/dev/null ||
        fail "slot 3's verdict is not after slot 0's three"
    records_well_formed
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 0 ] || fail "the station did not exit 0 when stopped between runs"
    ;;
left-attached)
    start_board 0 board
    start_station --gone-after 0.5 --device "$(slot 0)" "$firmware"
    wait_for 60 "verdict" has_records 1
    # Left attached: the slot watches it, ten probes long, six times
    # --gone-after, and neither writes nor records it again.
    probes=$(( $(received board e6) + $(received board e7) ))
    probes_since() { [ $(( $(received board e6) + $(received board e7) )) -ge $((probes + $1)) ]; }
    wait_for 30 "ten probes answered after the verdict" probes_since 10
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 0 ] || fail "the station did not exit 0"
    [ "$(records)" = 1 ] || fail "$(records) records of one board"
    [ "$(slot_records 0)" = "1 verified" ] || fail "record: $(slot_records 0)"
    [ "$(pages_sent board e1)" = 224 ] || fail "the board was sent $(pages_sent board e1) page writes, not 224"
    # One read of what it holds, one write run, one read-back.
    [ "$(received board e3)" = 3 ] || fail "the board received $(received board e3) run starts (E3), not 3"
    [ "$(pages_sent board e2)" = 448 ] || fail "the board was sent $(pages_sent board e2) page reads, not 448"
    said_times 0 "device removed" 1 && fail "the slot took the attached board for gone"
    stop_board board
    flash_is_file board || fail "the board's flash differs from the file"
    ;;
fail-then-good)
    start_board 0 faulty --corrupt-page 100
    start_station --gone-after 0.5 --device "$(slot 0)" "$firmware"
    wait_for 60 "verdict of the faulty board" slot_has_records 0 1
    stop_board faulty
    wait_for 30 "removal of the faulty board" said_times 0 "device removed" 1
    start_board 0 good
    wait_for 60 "verdict of the good board" slot_has_records 0 2
    [ "$(slot_records 0 | tr '\n' ' ')" = "1 failed 2 verified " ] || fail "records: $(slot_records 0 | tr '\n' ' ')"
    jq -se '.[0].differences | map(.page) == [100]' "$report" >/dev/null || fail "the failed record does not name page 100"
    said_times 0 "FAILED: verify failed, remove the device" 1 || fail "no FAILED line for the faulty board"
    records_well_formed
    stop_board good
    flash_is_file good || fail "the good board verified, but its flash differs from the file"
    ;;
returning-board)
    start_board 0 first
    start_station --gone-after 0.5 --device "$(slot 0)" "$firmware"
    wait_for 60 "verdict" has_records 1
    stop_board first
    wait_for 30 "removal" said_times 0 "device removed" 1
    # The same board again: its flash as it went.
    start_board 0 again --image "$out/first.bin"
    wait_for 60 "the board taken for the one come back" said_times 0 "the same board again" 1
    wait_for 30 "goodbye to the returning board" logged again e5 1
    [ "$(received again e1)" = 0 ] || fail "the returning board received $(received again e1) page writes"
    [ "$(pages_sent again e2)" = 224 ] || fail "the returning board was read $(pages_sent again e2) pages, not 224"
    # It stays attached: still nothing written, nothing recorded.
    stop_board again
    wait_for 30 "second removal" said_times 0 "device removed" 2
    [ "$(records)" = 1 ] || fail "$(records) records, the returning board was recorded again"
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 0 ] || fail "the station did not exit 0"
    grep -qxF "$(slot 0): 1 verified, 0 already current, 0 failed, 0 no data, 0 interrupted, 0 refused" \
        "$out/station.out" || fail "slot 0's summary does not count one board"
    ;;
sigterm)
    # 20 ms a page write: a write run of over 4 s to stop in.
    start_board 0 board --write-latency 20
    start_station --device "$(slot 0)" --device "$(slot 1)" "$firmware"
    # Page 49 sent: page 48's answer was taken.
    wait_for 60 "write run under way" pages_logged board e1 50
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 130 ] || fail "exit status $status after a run was cut short, expected 130"
    [ "$(records)" = 1 ] || fail "$(records) records, expected one"
    # The page named may be the one before the last write received: its
    # answer may still have been on its way.
    jq -e --arg s "$(slot 0)" '.slot == $s and .sequence == 1 and .result == "interrupted"
        and .last_run == "write" and (.last_page | type == "number") and .last_page >= 48' "$report" >/dev/null ||
        fail "no interrupted record with its write run and page"
    logged board e5 1 || fail "the board got no goodbye (E5)"
    [ "$(awk '$2 == "rx" { c = $3 } END { print c }' "$out/board.log")" = e5 ] ||
        fail "the board received frames after its goodbye"
    grep -qF "interrupted in the write run after page" "$out/station.err" || fail "the page reached was not said"
    grep -qxF "$(slot 0): 0 verified, 0 already current, 0 failed, 0 no data, 1 interrupted, 0 refused" \
        "$out/station.out" || fail "no summary of slot 0 on stdout"
    grep -qxF "$(slot 1): 0 verified, 0 already current, 0 failed, 0 no data, 0 interrupted, 0 refused" \
        "$out/station.out" || fail "no summary of slot 1 on stdout"
    grep -qxF "station: 0 of 1 devices verified, yield 0.0 %" "$out/station.out" || fail "no yield on stdout"
    ;;
count)
    start_board 0 a
    start_board 1 b
    start_station --count 2 --device "$(slot 0)" --device "$(slot 1)" "$firmware"
    station_ended 90
    [ "$status" = 0 ] || fail "exit status $status after --count 2"
    [ "$(records)" = 2 ] || fail "$(records) records after --count 2"
    jq -se 'map(.result) == ["verified", "verified"] and (map(.slot) | unique | length == 2)' "$report" >/dev/null ||
        fail "not one verified record per slot"
    grep -qxF "station: 2 of 2 devices verified, yield 100.0 %" "$out/station.out" || fail "no yield on stdout"
    ;;
rotated)
    start_board 0 board1
    start_station --gone-after 0.5 --events "$out/events.jsonl" --device "$(slot 0)" "$firmware"
    wait_for 60 "the first record" has_records 1
    mv "$report" "$out/report.1"
    mv "$out/events.jsonl" "$out/events.1"
    kill -HUP "$station"
    wait_for 30 "the files opened again" grep -q "opened again" "$out/station.err"
    stop_board board1
    wait_for 30 "removal of board 1" said_times 0 "device removed" 1
    start_board 0 board2
    wait_for 60 "the second record, in the new report" has_records 1
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 0 ] || fail "the station did not exit 0 after SIGHUP and SIGTERM"
    [ "$(wc -l <"$out/report.1")" = 1 ] && [ "$(records)" = 1 ] || fail "records not one in each file"
    jq -e '.sequence == 2 and .result == "verified"' "$report" >/dev/null || fail "the new report's record: $(cat "$report")"
    grep -q '"event":"verdict"' "$out/events.1" && grep -q '"event":"verdict"' "$out/events.jsonl" ||
        fail "a verdict event missing from one of the events files"
    ;;
replugged)
    start_board 1 board1
    start_station --gone-after 0.5 --device "$(slot 1)" "$firmware"
    wait_for 60 "the first record" has_records 1
    # The adapter out and in again: the same name, a new index.
    peer=$(ip -n "${devices[1]}" -o link show type veth | awk -F': ' '{print $2}' | cut -d@ -f1)
    ip -n "$QUARNEL_NS_PROGRAM" link del "${links[1]}"
    wait_for 30 "the slot to say it cannot send" said_times 1 "cannot send to" 1
    stop_board board1
    ip link add "${links[1]}" netns "$QUARNEL_NS_PROGRAM" type veth peer name "$peer" netns "${devices[1]}"
    ip -n "$QUARNEL_NS_PROGRAM" addr add "$QUARNEL_PROGRAM_IP/24" dev "${links[1]}"
    ip -n "$QUARNEL_NS_PROGRAM" link set "${links[1]}" up
    ip -n "${devices[1]}" addr add "${ips[1]}/24" dev "$peer"
    ip -n "${devices[1]}" link set "$peer" up
    start_board 1 board2
    wait_for 60 "a record of the board after the adapter came back" has_records 2
    jq -se '.[1].result == "verified" and .[1].sequence == 2' "$report" >/dev/null ||
        fail "the second board's record: $(cat "$report")"
    kill -TERM "$station"
    station_ended 30
    ;;
missing-interface)
    start_board 0 board0
    start_station --gone-after 0.5 --device "$(slot 0)" --device "${ips[2]}%qnlx" "$firmware"
    wait_for 60 "slot 0's record" slot_has_records 0 1
    wait_for 30 "the missing interface said" grep -qF "${ips[2]}%qnlx: interface qnlx is not on this host: waiting for it" "$out/station.err"
    kill -0 "$station" 2>/dev/null || fail "the station did not wait for its missing interface"
    # The interface appears: its slot goes to work.
    ip -n "$QUARNEL_NS_PROGRAM" link set "${links[2]}" down
    ip -n "$QUARNEL_NS_PROGRAM" link set "${links[2]}" name qnlx
    ip -n "$QUARNEL_NS_PROGRAM" link set qnlx up
    start_board 2 board2
    missing_slot_recorded() { jq -se --arg s "${ips[2]}%qnlx" 'map(select(.slot == $s and .result == "verified")) | length == 1' "$report" >/dev/null; }
    wait_for 60 "a record of the slot whose interface came" missing_slot_recorded
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 0 ] || fail "exit status $status"
    ;;
full-disk)
    # The report on a file system of its own, full before the board's
    # verdict and emptied later, in a mount namespace of the station's own.
    start_board 0 board0
    events=$out/events.jsonl
    start_full_station() {
        mkdir -p "$out/disk"
        ip netns exec "$QUARNEL_NS_PROGRAM" unshare -m bash -c '
            mount -t tmpfs -o size=64k,mode=755 tmpfs "$1/disk" || exit 3
            head -c 65536 /dev/zero >"$1/disk/filler" 2>/dev/null
            exec "$2" --station --report "$1/disk/report.jsonl" --events "$1/events.jsonl" --gone-after 0.5 \
                --device "$3" "$4" >"$1/station.out" 2>"$1/station.err"' held "$out" "$build/quarnel-flash" "$(slot 0)" "$firmware" &
        station=$!; pids+=($!)   # the program itself: every step execs the next
    }
    start_full_station
    wait_for 60 "the held verdict said" grep -qs "verdict held" "$out/station.err"
    # Nothing hears of it meanwhile: not the slot's line, not standard
    # output's verdict line, not the events.
    ! grep -q "verified, remove the device" "$out/station.err" || fail "a verdict shown that is not recorded"
    ! grep -q "Verify successful" "$out/station.out" || fail "standard output told a verdict that is not recorded"
    ! grep -q '"event":"verdict"' "$events" || fail "a verdict event before its record: $(cat "$events")"
    # Room again: the record goes in, and only then is the verdict shown.
    nsenter -t "$station" -m rm -f "$out/disk/filler"
    wait_for 30 "the verdict shown once recorded" grep -q "verified, remove the device" "$out/station.err"
    grep -q "$(slot 0): Verify successful" "$out/station.out" || fail "standard output did not tell the recorded verdict"
    jq -se 'map(select(.event == "verdict")) | length == 1' "$events" >/dev/null || fail "no verdict event: $(cat "$events")"
    nsenter -t "$station" -m cat "$out/disk/report.jsonl" >"$out/disk-report.jsonl"
    jq -se 'length == 1 and .[0].result == "verified"' "$out/disk-report.jsonl" >/dev/null ||
        fail "the held record: $(cat "$out/disk-report.jsonl")"
    kill -TERM "$station"
    station_ended 30
    # A station on a full disk again, stopped while the verdict of the board
    # still attached is held: said as held, in no report, never as a verdict.
    for f in station.out station.err events.jsonl; do mv "$out/$f" "$out/first-$f"; done
    start_full_station
    wait_for 60 "the held verdict said" grep -qs "verdict held" "$out/station.err"
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 1 ] || fail "stopped with a verdict unrecorded: exit status $status, expected 1"
    ! grep -Eq "Verify successful|Already current|devices verified" "$out/station.out" ||
        fail "the held verdict was told as a verdict: $(cat "$out/station.out")"
    grep -F "$(slot 0): Verdict held, not recorded: " "$out/station.out" | grep -qF "No space left on device" ||
        fail "standard output did not say the verdict was held: $(cat "$out/station.out")"
    grep -qF "station: 1 verdict held at the stop, in no report" "$out/station.out" ||
        fail "the summary does not say the held verdict: $(cat "$out/station.out")"
    jq -se 'map(select(.event == "verdict")) == []
        and (map(select(.event == "verdict_held")) | length == 1 and (.[0].reason | contains("No space left"))
             and (.[0] | has("record_id") | not))' "$events" >/dev/null || fail "the events: $(cat "$events")"
    "$root/tests/e2e/validate-jsonl" "$root/docs/events.schema.json" "$events" || fail "events against the schema"
    ;;
lot)
    mkfifo "$out/scanner"
    # The gate: reads the pending record, refuses the board labelled SN-BAD.
    cat >"$out/gate" <<'SH'
#!/bin/sh
record=$(cat)
printf '%s\n' "$record" >>"$1/gate.in"
case $QUARNEL_BOARD in SN-BAD) echo "SN-BAD failed its test station"; exit 1 ;; esac
exit 0
SH
    chmod +x "$out/gate"
    # SN-OLD was tried twice before this run.
    printf '{"board":"SN-OLD","result":"failed","slot":"x"}\n{"board":"SN-OLD","result":"failed","slot":"x"}\n' >"$report"
    exec 7<>"$out/scanner"   # the scanner, held open for the test
    start_board 0 board0
    start_board 1 board1
    start_station --gone-after 0.5 --lot 2412-07 --lot-size 3 --scan --scans "$out/scanner" --board-attempts 2 \
        --before-write "$out/gate $out" --device "$(slot 0)" --device "$(slot 1)" "$firmware"
    wait_for 60 "slot 0 to ask for a label" said_times 0 "scan the board's label" 1
    wait_for 60 "slot 1 to ask for a label" said_times 1 "scan the board's label" 1
    printf '%s SN-0412\n%s SN-OLD\n' "$(slot 0)" "$(slot 1)" >&7
    wait_for 60 "the first two records" has_records 4
    stop_board board1
    wait_for 30 "removal of board 1" said_times 1 "device removed" 1
    start_board 1 board2
    wait_for 60 "slot 1 to ask for the next label" said_times 1 "scan the board's label" 2
    printf '%s SN-BAD\n' "$(slot 1)" >&7
    station_ended 60
    [ "$status" = 0 ] || fail "the lot's end did not stop the station with 0 (status $status)"
    tail -n +3 "$report" >"$out/lot.jsonl"
    jq -se '
        (map(select(.board == "SN-0412")) | length == 1 and .[0].result == "verified" and .[0].lot == "2412-07")
        and (map(select(.board == "SN-OLD")) | .[0].result == "refused" and (.[0].message | contains("retest limit")))
        and (map(select(.board == "SN-BAD")) | .[0].result == "refused" and (.[0].message | contains("failed its test station")))
        and (map(select(.record == "lot")) | length == 1 and .[0].lot == "2412-07" and .[0].boards == 3
             and .[0].verified == 1 and .[0].refused == 2 and .[0].final_yield == 1)' "$out/lot.jsonl" >/dev/null ||
        fail "the lot's records: $(cat "$out/lot.jsonl")"
    [ "$(pages_sent board1 e1)" = 0 ] && [ "$(pages_sent board2 e1)" = 0 ] ||
        fail "a refused board was written"
    # What is known before the write, and no verdict.
    jq -se 'map(select(.board == "SN-0412")) | length == 1 and .[0].record == "pending" and .[0].lot == "2412-07"
        and (.[0] | has("result") or has("exit_status") or has("finished") or has("record_id") | not)' \
        "$out/gate.in" >/dev/null || fail "the gate's pending record: $(cat "$out/gate.in")"
    grep -q "lot 2412-07: 3 boards, 1 verified, 0 failed, 2 refused" "$out/station.out" ||
        fail "the lot's end not said: $(cat "$out/station.out")"
    "$root/tests/e2e/validate-jsonl" "$root/docs/report.schema.json" "$out/lot.jsonl" || fail "records against the schema"
    ;;
retest-rotated)
    mkfifo "$out/scanner"
    # SN-OLD was tried once before this run.
    printf '{"board":"SN-OLD","result":"failed","slot":"x"}\n' >"$report"
    exec 7<>"$out/scanner"   # the scanner, held open for the test
    scan_station() {
        start_station --gone-after 0.5 --scan --scans "$out/scanner" --board-attempts 2 \
            --device "$(slot 0)" --device "$(slot 1)" "$firmware"
    }
    start_board 0 board0
    start_board 1 board1
    scan_station
    wait_for 60 "slot 0 to ask for a label" said_times 0 "scan the board's label" 1
    wait_for 60 "slot 1 to ask for a label" said_times 1 "scan the board's label" 1
    printf '%s SN-OLD\n' "$(slot 0)" >&7
    wait_for 30 "slot 0's board to take its label" said_times 0 "board SN-OLD" 1
    printf '%s SN-OLD\n' "$(slot 1)" >&7
    wait_for 30 "the same label refused on slot 1" \
        said_times 1 "scan SN-OLD refused: the board on slot $(slot 0) has this label" 1
    wait_for 60 "SN-OLD's second try" has_records 2
    # Renamed, and the station told: the tally beside the report keeps the
    # renamed file's tries.
    mv "$report" "$out/report.1"
    kill -HUP "$station"
    wait_for 30 "the files opened again" grep -q "opened again" "$out/station.err"
    wait_for 30 "the tally of the renamed report" jq -e '.tries["SN-OLD"] == 2' "$report.tries"
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 0 ] || fail "the station did not exit 0 after SIGTERM (status $status)"
    [ "$(pages_sent board1 e1)" = 0 ] || fail "the board whose label was on another slot was written"
    jq -se 'map(select(.board == "SN-OLD")) | length == 2 and .[1].result == "verified"' "$out/report.1" >/dev/null ||
        fail "SN-OLD's tries in the renamed report: $(cat "$out/report.1")"
    # Restarted: SN-OLD is at its limit, its tries all in the renamed file.
    stop_board board0
    start_board 0 board2
    scan_station
    wait_for 60 "slot 0 to ask for a label after the restart" said_times 0 "scan the board's label" 1
    printf '%s SN-OLD\n' "$(slot 0)" >&7
    wait_for 60 "the restarted station's record" has_records 1
    jq -e '.board == "SN-OLD" and .result == "refused" and (.message | contains("tried 2 times"))' "$report" \
        >/dev/null || fail "SN-OLD not refused at its limit after the restart: $(cat "$report")"
    grep -qF "$(slot 0): Refused: retest limit: board SN-OLD was tried 2 times already" "$out/station.out" ||
        fail "the refusal not on standard output: $(cat "$out/station.out")"
    [ "$(pages_sent board2 e1)" = 0 ] || fail "the board at its limit was written after the restart"
    kill -TERM "$station"
    station_ended 30
    "$root/tests/e2e/validate-jsonl" "$root/docs/report.schema.json" "$report" || fail "records against the schema"
    # Renamed while the station is not told: the next start says what it
    # cannot count.
    mv "$report" "$out/report.2"
    : >"$report"
    scan_station
    said="quarnel-flash: --board-attempts: $report is another file than the one the station last wrote"
    said+=" (renamed without SIGHUP?); the tries in the file it replaced are not counted"
    wait_for 30 "the unseen rename said" grep -qF "$said" "$out/station.err"
    kill -TERM "$station"
    station_ended 30
    ;;
restarted)
    start_board 0 board0
    start_board 1 board1
    start_station --gone-after 0.5 --events "$out/events.jsonl" --device "$(slot 0)" --device "$(slot 1)" "$firmware"
    wait_for 60 "both boards' records" has_records 2
    kill -TERM "$station"
    station_ended 30
    # Restarted, the boards still on their fixtures: read, left alone, not
    # recorded again. A third board on another slot is recorded.
    for f in station.out station.err events.jsonl; do mv "$out/$f" "$out/first-$f"; done
    start_board 2 board2
    start_station --gone-after 0.5 --events "$out/events.jsonl" --device "$(slot 0)" --device "$(slot 1)" \
        --device "$(slot 2)" "$firmware"
    wait_for 60 "the new board's record" has_records 3
    wait_for 30 "slot 0's board taken for the one before" said_times 0 "the same board again" 1
    wait_for 30 "slot 1's board taken for the one before" said_times 1 "the same board again" 1
    kill -TERM "$station"
    station_ended 30
    [ "$status" = 0 ] || fail "exit status $status"
    [ "$(records)" = 3 ] || fail "$(records) records of three boards"
    [ "$(slot_records 2)" = "1 verified" ] || fail "the new board's record: $(slot_records 2)"
    [ "$(pages_sent board0 e1)" = 224 ] && [ "$(pages_sent board1 e1)" = 224 ] ||
        fail "a board left attached was written again"
    jq -se 'map(select(.event == "verdict")) | length == 1' "$out/events.jsonl" >/dev/null ||
        fail "the restart told verdicts of the boards left attached: $(cat "$out/events.jsonl")"
    ! grep -Eq "^$(slot 0): (Verify successful|Already current)" "$out/station.out" ||
        fail "standard output told a verdict of a board left attached: $(cat "$out/station.out")"
    grep -qxF "station: 1 of 1 devices verified, yield 100.0 %" "$out/station.out" ||
        fail "the restart's summary: $(cat "$out/station.out")"
    "$build/quarnel-flash" --summarize "$report" >"$out/summary.out" 2>&1 || fail "summary: $(cat "$out/summary.out")"
    ;;
bad-config)
    start_board 0 board
    # name | file contents | line the message must name | what it must say
    cases=(
        "unknown|# line 3 is wrong\nstation\nfrobnicate = 1\nfirmware = $firmware|3|frobnicate"
        "bad-value|station\ngone-after = -1\nfirmware = $firmware|2|gone-after"
        "bad-count|station\nfirmware = $firmware\n\ncount = many|4|count"
    )
    for row in "${cases[@]}"; do
        IFS='|' read -r name contents line word <<<"$row"
        printf '%b\n' "$contents" >"$out/$name.conf"
        status=0
        ip netns exec "$QUARNEL_NS_PROGRAM" timeout 30 "$build/quarnel-flash" --config "$out/$name.conf" \
            --device "$(slot 0)" --report "$report" >"$out/$name.out" 2>"$out/$name.err" || status=$?
        [ "$status" = 2 ] || fail "$name: exit status $status, expected 2"
        grep -qF "$out/$name.conf, line $line:" "$out/$name.err" ||
            fail "$name: the message does not name $name.conf, line $line: $(head -n 3 "$out/$name.err")"
        grep -qF -- "$word" "$out/$name.err" || fail "$name: the message does not name $word"
    done
    [ "$(awk '$2 == "rx"' "$out/board.log" | wc -l)" = 0 ] || fail "the device received frames"
    [ ! -s "$report" ] || fail "a record was written"
    ;;
*)
    echo "no scenario '$scenario'" >&2
    exit 2
    ;;
esac
echo "PASS [station $scenario] (artefacts in $out)"
