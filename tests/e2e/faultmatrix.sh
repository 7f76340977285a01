#!/usr/bin/env bash
# The fault matrix: quarnel-flash against a misbehaving simulated device,
# each scenario with several seeds, in the two-host test network. For every
# run: it ends within its bound, it never crashes, and it exits 0
# ("Verify successful") only when the device's flash over pages 0-223
# equals the file; otherwise it exits 1.
#
#   scripts/testnet tests/e2e/faultmatrix.sh BUILD_DIR ARTIFACT_DIR [SCENARIO...]
#
# Prints a table (scenario, runs, successes, failures, false successes,
# worst time) and keeps it in ARTIFACT_DIR/fault-matrix/table.txt.
set -euo pipefail

build=$1 out=$2/fault-matrix
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out"
objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/expected.bin"

# name | simulator faults | updater options | seeds
scenarios=(
    "lost-1%|--drop 1|--retries 3|1 2 3"
    "lost-5%|--drop 5|--retries 3|1 2 3"
    "lost-20%|--drop 20|--retries 5|1 2"
    "lost-5%-no-retries|--drop 5||1 2 3"
    "duplicated|--duplicate 10||1 2 3"
    "duplicated-retries|--duplicate 10|--retries 3|1 2 3"
    "late|--late 2|--retries 3|1 2 3"
    "late-no-retries|--late 2||1 2"
    "split|--split||1 2 3"
    "noise|--noise||1 2 3"
    "bad-checksum|--bad-checksum 10|--retries 3|1 2 3"
    "misnumbered-page|--misnumber-page 77||1 2"
    "misnumbered-page-retries|--misnumber-page 77|--retries 2|1"
    "byte-changed|--corrupt-page 100||1 2 3"
    "stop-after-write-50|--stop-after-write 50||1"
    "stop-after-read-50|--stop-after-read 50||1"
    "unlink-mid-run|--unlink-at-page 100||1 2"
    "unlink-mid-run-retries|--unlink-at-page 100|--retries 3|1"
    "foreign-sender|--foreign-from $QUARNEL_FOREIGN_IP||1 2 3"
)
bound=600   # seconds a run may take: 20 % loss with retries needs minutes

one_run() {
    local index=$1 name=$2 faults=$3 options=$4 seed=$5
    local port=$((4000 + index)) dir="$out/$name-$seed" start end status=0
    mkdir -p "$dir/runtime" && chmod 700 "$dir/runtime"
    # shellcheck disable=SC2086
    ip netns exec "$QUARNEL_NS_DEVICE" "$build/quarnel-devicesim" --address "$QUARNEL_DEVICE_IP" --port "$port" \
        --seed "$seed" --dump "$dir/flash.bin" --log "$dir/device.log" $faults 2>"$dir/device.err" &
    local sim=$!
    for _ in $(seq 100); do grep -q listening "$dir/device.err" 2>/dev/null && break; sleep 0.05; done
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    XDG_RUNTIME_DIR="$dir/runtime" ip netns exec "$QUARNEL_NS_PROGRAM" timeout "$bound" \
        "$build/quarnel-flash" --port "$port" --local-port "$port" $options "$firmware" \
        >"$dir/flash.out" 2>"$dir/flash.err" || status=$?
    end=$(date +%s%N)
    kill "$sim"; wait "$sim" 2>/dev/null || true
    local matches=no
    cmp -s -n 57344 "$out/expected.bin" "$dir/flash.bin" && matches=yes
    local tenths=$(((end - start) / 100000000))
    printf '%s %s %s %s %d.%d\n' "$name" "$seed" "$status" "$matches" $((tenths / 10)) $((tenths % 10)) >>"$out/runs.txt"
}

# Each run in a test network of its own: the updater's single-instance lock
# is one per network namespace, as the port it guards is.
export -f one_run
export build out firmware bound
index=0
jobs=0
for row in "${scenarios[@]}"; do
    IFS='|' read -r name faults options seeds <<<"$row"
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qxF "$name"; then continue; fi
    echo "$name" >>"$out/order.txt"
    for seed in $seeds; do
        "$root/scripts/testnet" bash -c 'one_run "$@"' one_run "$index" "$name" "$faults" "$options" "$seed" &
        index=$((index + 1)) jobs=$((jobs + 1))
        # Three runs at a time, on ports of their own.
        if [ "$jobs" -ge 3 ]; then wait -n; jobs=$((jobs - 1)); fi
    done
done
wait

# A run is sound when it exited 0 with the right flash, or exited 1.
gawk '
    FILENAME ~ /order/ { names[++n] = $1; next }
    { runs[$1]++; if ($5 > worst[$1]) worst[$1] = $5 }
    $3 == 0 && $4 == "yes" { ok[$1]++ }
    $3 == 0 && $4 != "yes" { lie[$1]++ }
    $3 == 1 { failed[$1]++ }
    $3 != 0 && $3 != 1 { broken[$1]++; brokenRuns = brokenRuns " " $1 "/" $2 "(exit " $3 ")" }
    END {
        printf "%-26s %5s %10s %9s %16s %7s %11s\n", "scenario", "runs", "successes", "failures", "false successes", "broken", "worst time"
        for (i = 1; i <= n; i++) {
            s = names[i]
            printf "%-26s %5d %10d %9d %16d %7d %10.1fs\n", s, runs[s], ok[s], failed[s], lie[s], broken[s], worst[s]
            totalLies += lie[s]; totalBroken += broken[s]; total += runs[s]
        }
        printf "%d runs, %d false successes, %d crashed or hung\n", total, totalLies, totalBroken
        if (brokenRuns) print "broken runs:" brokenRuns
        exit (totalLies + totalBroken > 0 || total == 0)
    }' "$out/order.txt" "$out/runs.txt" | tee "$out/table.txt"
