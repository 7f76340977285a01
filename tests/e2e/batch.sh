#!/usr/bin/env bash
# End-to-end tests of quarnel-flash updating many devices at once, in the
# networks of scripts/testnet-many.
#
#   scripts/testnet-many lan|links N tests/e2e/batch.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
#   good      every device is good: each verifies, each flash equals the file
#   mixed     one silent device, one that changes a byte on read-back, one
#             losing 5 % of its answers, the rest good: exactly the faulty
#             ones fail, each with its row and status
#   stranger  (links) a stranger on the last link forges answers from the
#             devices' own address: never counted for any device
#   crowd     (lan) every device is good, and 400 more targets with no host
#             behind them are probed all along: each present device still
#             verifies, each absent one is "no device"
#   trace     (links) every device is good, each with a loader version of
#             its own, and the run is traced: each link's packets in the
#             trace, picked by its interface index, are exactly the frames
#             its device logged, each way, and carry its version
set -euo pipefail

scenario=$1 build=$2 out=$3/batch-$1-$QUARNEL_LAYOUT
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out"
read -r -a devices <<<"$QUARNEL_NS_DEVICES"
read -r -a ips <<<"$QUARNEL_DEVICE_IPS"
read -r -a links <<<"${QUARNEL_LINKS:-}"
count=${#devices[@]}

fail() { echo "FAIL [batch $scenario]: $*" >&2; tail -n 40 "$out/run.err" "$out/run.out" >&2 2>/dev/null || true; exit 1; }
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

target() { if [ ${#links[@]} -gt 0 ]; then echo "${ips[$1]}%${links[$1]}"; else echo "${ips[$1]}"; fi; }

# Faults per device index, by scenario.
faults() {
    case $scenario:$1 in
    mixed:0) echo "--mute-pages" ;;
    mixed:1) echo "--corrupt-page 100" ;;
    mixed:2) echo "--drop 5 --seed 4" ;;
    *) echo "" ;;
    esac
}

# Tells the devices of the trace scenario apart: 0x30, 0x31, ...
version_of() { printf '0x%02x' $((0x30 + $1)); }

# A stranger's host on the last link holds the devices' address too and
# floods the station with well-formed answers of every kind: probe, version,
# unlink, write acknowledgements, and read answers full of zeros.
stranger() {
    python3 - "$QUARNEL_PROGRAM_IP" <<'PY'
import socket, sys
def frame(payload):
    body = bytearray()
    for b in payload:
        body += bytes([4, b + 8]) if 4 <= b <= 11 else bytes([b])
    n = len(payload)
    head = bytes([(n & 0x7F) | 0x80, ((n >> 7) & 0x7F) | 0x80])
    c = (0x10000 - (sum(head) + sum(body))) & 0xFFFF
    return b"\x05\x05" + head + bytes(body) + bytes([(c & 0x7F) | 0x80, ((c >> 7) & 0x7F) | 0x80]) + b"\x06\x06"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.1.200", 3000))
forged = [frame(b"\xe6"), frame(b"\xe7\x21"), frame(b"\xe4")]
forged += [frame(bytes([0xE1, p >> 8, p & 0xFF])) for p in range(224)]
forged += [frame(bytes([0xE2, p >> 8, p & 0xFF]) + bytes(256)) for p in range(224)]
import itertools, time
# A steady stream, not a flood: the point is what is counted, not the load.
for f in itertools.cycle(forged):
    s.sendto(f, (sys.argv[1], 3000))
    time.sleep(0.0005)
PY
}

targets=$count
[ "$scenario" = stranger ] && targets=$((count - 1))
args=()
for ((i = 0; i < count; i++)); do
    if [ "$i" -ge "$targets" ]; then
        ip netns exec "${devices[i]}" bash -c "$(declare -f stranger); stranger" 2>"$out/stranger.err" &
        pids+=($!)
        continue
    fi
    # shellcheck disable=SC2046
    set -- $(faults "$i")
    [ "$scenario" = trace ] && set -- "$@" --log "$out/sim-$i.log" --loader-version "$(version_of "$i")"
    ip netns exec "${devices[i]}" "$build/quarnel-devicesim" --address "${ips[i]}" --latency 2 \
        --dump "$out/flash-$i.bin" "$@" 2>"$out/sim-$i.err" &
    pids+=($!)
    args+=(--device "$(target "$i")")
done
for ((i = 0; i < targets; i++)); do
    for _ in $(seq 100); do grep -q listening "$out/sim-$i.err" 2>/dev/null && break; sleep 0.05; done
    grep -q listening "$out/sim-$i.err" || fail "simulated device $i did not start: $(cat "$out/sim-$i.err")"
done

[ "$scenario" = trace ] && args+=(--trace "$out/trace.pcap")
absent=0
if [ "$scenario" = crowd ]; then
    # Addresses of the LAN's /16 that no host holds: their probes wait for
    # neighbour resolution that never comes, next to the present devices'.
    for ((i = 0; i < 400; i++)); do args+=(--device "192.168.$((3 + i / 250)).$((1 + i % 250))"); done
    absent=400
fi
status=0
wait=3
[ "$absent" -gt 0 ] && wait=15   # 416 targets probed in turn, 20 ms apart
ip netns exec "$QUARNEL_NS_PROGRAM" timeout 120 "$build/quarnel-flash" --wait "$wait" --report "$out/report.jsonl" \
    "${args[@]}" "$firmware" >"$out/run.out" 2>"$out/run.err" || status=$?
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/expected.bin"
row() { awk -v d="$1" '$1 == d' "$out/run.out"; }
result_of() { row "$1" | awk '{ print $3 }'; }
flash_ok() { cmp -s -n 57344 "$out/expected.bin" "$out/flash-$1.bin"; }
[ "$(wc -l <"$out/report.jsonl")" = $((targets + absent)) ] ||
    fail "the report holds $(wc -l <"$out/report.jsonl") lines for $((targets + absent)) targets"
if [ "$absent" -gt 0 ]; then
    [ "$(jq -r .result "$out/report.jsonl" | grep -c '^no_device$')" = "$absent" ] || fail "not every absent target is no_device"
fi

expected_status=0
for ((i = 0; i < targets; i++)); do
    name=$(target "$i")
    case $scenario:$i in
    mixed:0) want=no_data; expected_status=1 ;;
    mixed:1) want=failed; expected_status=1 ;;
    *) want=verified ;;
    esac
    got=$(result_of "$name")
    [ "$got" = "$want" ] || fail "device $name: result '$got', expected '$want'"
    # A record names the interface's index too, as the trace's packets carry it.
    index=0
    [ -z "${links[i]:-}" ] || index=$(ip -n "$QUARNEL_NS_PROGRAM" -o link show "${links[i]}" | cut -d: -f1)
    jq -se --arg a "${ips[i]}" --arg r "$want" --arg f "${links[i]:-}" --argjson x "$index" \
        'map(select(.device.address == $a and (.device.interface // "") == $f and (.device.interface_index // 0) == $x
                    and .result == $r)) | length == 1' \
        "$out/report.jsonl" >/dev/null || fail "device $name: no report line with result $want (interface index $index)"
    if [ "$want" = verified ]; then flash_ok "$i" || fail "device $name verified, but its flash differs from the file"; fi
done
[ "$absent" -gt 0 ] && expected_status=3
[ "$status" = "$expected_status" ] || fail "exit status $status, expected $expected_status"

# Every device has the same address: only the interface in each packet's
# cooked header tells one device's packets from another's. Sent by us (packet
# type 4) is what the device received, to us (0) what it sent.
trace_matches_logs() {
    [ ${#links[@]} -gt 0 ] || fail "the trace scenario needs the links layout"
    command -v tshark >/dev/null || { [ -n "${CI:-}" ] && fail "tshark is missing"; echo "SKIP: no tshark"; exit 77; }
    local total=0 i index sent received logged_rx logged_tx
    for ((i = 0; i < targets; i++)); do
        index=$(ip -n "$QUARNEL_NS_PROGRAM" -o link show "${links[i]}" | cut -d: -f1)
        [[ $index =~ ^[0-9]+$ ]] || fail "no interface index for ${links[i]}"
        tshark -n -X lua_script:"$root/packaging/wireshark/quarnel.lua" -r "$out/trace.pcap" -Y "sll.ifindex == $index" \
            -T fields -e sll.pkttype -e ip.src -e ip.dst -e quarnel.version >"$out/trace-$i.tsv" 2>"$out/trace-$i.err" ||
            fail "tshark cannot read the trace: $(head -n 3 "$out/trace-$i.err")"
        ! grep -v '^Running as user "root"' "$out/trace-$i.err" | grep -q . || fail "tshark warns: $(head -n 3 "$out/trace-$i.err")"
        sent=$(awk -F'\t' -v me="$QUARNEL_PROGRAM_IP" -v d="${ips[i]}" '$1 == 4 && $2 == me && $3 == d' "$out/trace-$i.tsv" | wc -l)
        received=$(awk -F'\t' -v me="$QUARNEL_PROGRAM_IP" -v d="${ips[i]}" '$1 == 0 && $2 == d && $3 == me' "$out/trace-$i.tsv" | wc -l)
        logged_rx=$(awk '$2 == "rx" && $3 != "bad"' "$out/sim-$i.log" | wc -l)
        logged_tx=$(awk '$2 == "tx"' "$out/sim-$i.log" | wc -l)
        ((logged_rx > 0 && logged_tx > 0)) || fail "device $i logged $logged_rx frames in, $logged_tx out"
        [[ $sent == "$logged_rx" && $received == "$logged_tx" ]] ||
            fail "link ${links[i]} (index $index): $sent packets sent and $received received in the trace, the device logged $logged_rx in and $logged_tx out"
        [ "$(wc -l <"$out/trace-$i.tsv")" = $((sent + received)) ] || fail "link ${links[i]}: packets of neither way in the trace"
        # The version answers on this link are this device's, none another's.
        [ "$(awk -F'\t' '$4 != "" { print $4 }' "$out/trace-$i.tsv" | sort -u)" = "$(version_of "$i")" ] ||
            fail "link ${links[i]}: version answers $(awk -F'\t' '$4 != "" { print $4 }' "$out/trace-$i.tsv" | sort -u | tr '\n' ' ')in the trace, device $i has $(version_of "$i")"
        total=$((total + sent + received))
    done
    # Nothing on no interface, or on one that is no device's.
    [ "$(tshark -n -r "$out/trace.pcap" 2>/dev/null | wc -l)" = "$total" ] || fail "the trace holds packets of no device's link"
}
[ "$scenario" = trace ] && trace_matches_logs
echo "PASS [batch $scenario] $targets devices (artefacts in $out)"
