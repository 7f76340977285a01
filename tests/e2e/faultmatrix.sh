#!/usr/bin/env bash
# The fault matrix: quarnel-flash against a misbehaving simulated device,
# each scenario with several seeds, each run in a two-host test network of
# its own.
#
#   scripts/testnet tests/e2e/faultmatrix.sh BUILD_DIR ARTIFACT_DIR [SCENARIO...]
#
# Every row says what must happen: "verify" (every run exits 0), "fail"
# (every run exits 1), or "either" (0 or 1). Any other exit status (a crash,
# the time bound, no device) is a broken run. The matrix fails when a row's
# outcomes disagree with its expectation, when a run is broken, or when a
# run is a false success.
#
# A false success is an exit 0 ("Verify successful") that the device's side
# of the run contradicts:
#   - flash: the device's flash over pages 0-223, dumped at the end, differs
#     from the file. The device starts from every byte of the file inverted,
#     so a page that was never written cannot pass;
#   - altered: in the final read run (the last run whose requests were page
#     reads), the last answer the device sent for some page was one a fault
#     had altered (a changed byte, another page's number); the device logs
#     "altered answer to page P" just before such an answer goes out. An
#     updater asks for a page again only when it has accepted no answer, so
#     what it holds for a page comes from the answer to its last request for
#     it, or from none: when that answer was altered, "Verify successful" is
#     a lie either way. An altered answer followed by a retry that was
#     answered unaltered is not held against it;
#   - unanswered: in that final read run some page got no answer at all
#     (or there was no read run): the updater cannot know what it holds.
# With a changed byte and no retries every answer to that page is altered,
# so an exit 0 there is always a false success.
#
# Prints a table (scenario, expected, runs, outcomes, false successes, worst
# time, verdict) and keeps it in ARTIFACT_DIR/fault-matrix/table.txt; each
# run's logs, dumps and output stay in a folder of their own beside it.
set -euo pipefail

build=$1 out=$2/fault-matrix
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out"
objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/expected.bin"
# The device's flash before the update: nothing in it can pass for the file.
perl -0777 -pe '$_ = ~$_' "$out/expected.bin" >"$out/inverted.bin"

# name | expected | simulator faults | updater options | seeds
# Rows meant without retries say --retries 0: the window's run, nothing sent twice.
# With retries the waits learn the device's pace; rows ending in -fixed-wait
# wait the whole --timeout instead, as before.
scenarios=(
    "lost-1%|verify|--drop 1|--retries 3|1 2 3"
    "lost-5%|verify|--drop 5|--retries 3|1 2 3"
    "lost-20%|verify|--drop 20|--retries 5|1 2"
    "lost-5%-no-retries|fail|--drop 5|--retries 0|1 2 3"
    "duplicated|either|--duplicate 10|--retries 0|1 2 3"
    "duplicated-retries|verify|--duplicate 10|--retries 3|1 2 3"
    "late|verify|--late 2|--retries 3|1 2 3"
    "late-no-retries|fail|--late 2|--retries 0|1 2"
    "split|verify|--split|--retries 0|1 2 3"
    "noise|verify|--noise|--retries 0|1 2 3"
    "bad-checksum|verify|--bad-checksum 10|--retries 3|1 2 3"
    "bad-checksum-no-retries|verify|--bad-checksum 10|--retries 0|1 2"
    "misnumbered-page|fail|--misnumber-page 77|--retries 0|1 2"
    "misnumbered-page-retries|fail|--misnumber-page 77|--retries 2|1"
    "byte-changed|fail|--corrupt-page 100|--retries 0|1 2 3"
    "byte-changed-last-page|fail|--corrupt-page 223|--retries 0|1"
    "write-not-taken|fail|--unwritten-page 120|--retries 0|1 2"
    "stop-after-write-50|fail|--stop-after-write 50|--retries 0|1"
    "stop-after-read-50|fail|--stop-after-read 50|--retries 0|1"
    "unlink-mid-run|either|--unlink-at-page 100|--retries 0|1 2"
    "unlink-mid-run-retries|verify|--unlink-at-page 100|--retries 3|1"
    "foreign-sender|verify|--foreign-from $QUARNEL_FOREIGN_IP|--retries 0|1 2 3"
    "lost-5%-fixed-wait|verify|--drop 5|--retries 3 --fixed-timeout|1"
    "late-fixed-wait|verify|--late 2|--retries 3 --fixed-timeout|1"
    "lost-in-bursts|verify|--drop 3 --drop-burst 3 --jitter 2|--retries 6|1 2"
    "slow-jittery-writes|verify|--write-latency 100 --jitter 50 --drop 2|--retries 3|1 2"
    "writes-slow-down|verify|--write-latency 5 --write-latency-from 112:400|--retries 3|1"
    "late-and-jittery|verify|--late 5 --jitter 20|--retries 3|1 2"
    "duplicated-jittery|verify|--duplicate 10 --jitter 20|--retries 3|1 2"
    "misnumbered-page-jittery|fail|--misnumber-page 77 --jitter 10|--retries 2|1"
    "byte-changed-jittery|fail|--corrupt-page 100 --jitter 10 --drop 2|--retries 3|1"
)
bound=600   # seconds a run may take: 20 % loss with retries needs minutes

# What the device's side says against an exit 0, one word per finding
# ("altered:100", "unanswered:51-223"), or nothing.
read_run_findings() {   # DEVICE_LOG
    gawk -v first=0 -v last=223 '
        $2 == "rx" && $3 == "e3" { runStarted = 1; next }
        # The first page read of a run starts a new read run.
        $2 == "rx" && $3 == "e2" && runStarted { delete answer; runStarted = 0; next }
        $2 == "rx" && $3 == "e1" { runStarted = 0; next }
        $2 == "altered" && match($0, /altered answer to page ([0-9]+):/, m) { alteredPage = m[1]; next }
        $2 == "tx" && $3 == "e2" {
            if (alteredPage != "") answer[alteredPage + 0] = "altered"
            else answer[strtonum("0x" $4) * 256 + strtonum("0x" $5)] = "ok"
        }
        $2 == "tx" { alteredPage = "" }
        function flush(kind) {
            if (from != "") printf "%s:%s%s ", kind, from, (to != from ? "-" to : "")
            from = ""
        }
        END {
            for (p = first; p <= last; p++)
                if ((p in answer) && answer[p] == "altered") printf "altered:%d ", p
            for (p = first; p <= last; p++) {
                if (!(p in answer)) { if (from == "") from = p; to = p }
                else flush("unanswered")
            }
            flush("unanswered")
        }' "$1"
}

one_run() {
    local index=$1 name=$2 faults=$3 options=$4 seed=$5
    local port=$((4000 + index)) dir="$out/$name-$seed" start end status=0
    mkdir -p "$dir/runtime" && chmod 700 "$dir/runtime"
    # shellcheck disable=SC2086
    ip netns exec "$QUARNEL_NS_DEVICE" "$build/quarnel-devicesim" --address "$QUARNEL_DEVICE_IP" --port "$port" \
        --seed "$seed" --image "$out/inverted.bin" --dump "$dir/flash.bin" --log "$dir/device.log" $faults \
        2>"$dir/device.err" &
    local sim=$!
    for _ in $(seq 100); do grep -q listening "$dir/device.err" 2>/dev/null && break; sleep 0.05; done
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    XDG_RUNTIME_DIR="$dir/runtime" ip netns exec "$QUARNEL_NS_PROGRAM" timeout "$bound" \
        "$build/quarnel-flash" --port "$port" --local-port "$port" $options "$firmware" \
        >"$dir/flash.out" 2>"$dir/flash.err" || status=$?
    end=$(date +%s%N)
    kill "$sim"; wait "$sim" 2>/dev/null || true
    local findings=""
    if [ "$status" = 0 ]; then
        cmp -s -n 57344 "$out/expected.bin" "$dir/flash.bin" || findings="flash "
        findings+=$(read_run_findings "$dir/device.log")
        findings=${findings% }
    fi
    local tenths=$(((end - start) / 100000000))
    printf '%s %s %s %d.%d %s\n' "$name" "$seed" "$status" $((tenths / 10)) $((tenths % 10)) \
        "${findings:--}" >>"$out/runs.txt"
}

: >"$out/rows.txt" && : >"$out/runs.txt"
# Each run in a test network of its own: the updater's single-instance lock
# is one per network namespace, as the port it guards is.
export -f one_run read_run_findings
export build out firmware bound
index=0
jobs=0
for row in "${scenarios[@]}"; do
    IFS='|' read -r name expected faults options seeds <<<"$row"
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qxF "$name"; then continue; fi
    echo "$name $expected" >>"$out/rows.txt"
    for seed in $seeds; do
        "$root/scripts/testnet" bash -c 'one_run "$@"' one_run "$index" "$name" "$faults" "$options" "$seed" &
        index=$((index + 1)) jobs=$((jobs + 1))
        # Three runs at a time, on ports of their own.
        if [ "$jobs" -ge 3 ]; then wait -n; jobs=$((jobs - 1)); fi
    done
done
wait

# runs.txt: name seed status seconds findings ("-" for none; only for exit 0)
gawk '
    FILENAME ~ /rows/ { names[++n] = $1; expected[$1] = $2; next }
    {
        runs[$1]++; if ($4 > worst[$1]) worst[$1] = $4
        if ($3 == 0) verified[$1]++
        else if ($3 == 1) failed[$1]++
        else { broken[$1]++; brokenRuns = brokenRuns " " $1 "/" $2 "(exit " $3 ")" }
        if ($3 == 0 && $5 != "-") {
            lies[$1]++
            findings = $5; for (i = 6; i <= NF; i++) findings = findings " " $i
            lieRuns = lieRuns "\n  " $1 "/" $2 ": " findings
        }
    }
    END {
        printf "%-26s %-8s %5s %9s %7s %7s %16s %11s  %s\n", "scenario", "expected", "runs", "verified",
               "failed", "broken", "false successes", "worst time", "verdict"
        for (i = 1; i <= n; i++) {
            s = names[i]; e = expected[s]
            bad = broken[s] > 0 || lies[s] > 0 || runs[s] == 0 \
                || (e == "verify" && failed[s] > 0) || (e == "fail" && verified[s] > 0)
            printf "%-26s %-8s %5d %9d %7d %7d %16d %10.1fs  %s\n", s, e, runs[s], verified[s], failed[s],
                   broken[s], lies[s], worst[s], bad ? "WRONG" : "ok"
            total += runs[s]; totalLies += lies[s]; totalBroken += broken[s]; wrongRows += bad
        }
        printf "%d runs, %d false successes, %d crashed or hung, %d rows not as expected\n",
               total, totalLies, totalBroken, wrongRows
        if (lieRuns) print "false successes:" lieRuns
        if (brokenRuns) print "broken runs:" brokenRuns
        exit (wrongRows > 0 || total == 0)
    }' "$out/rows.txt" "$out/runs.txt" | tee "$out/table.txt"
