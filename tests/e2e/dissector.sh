#!/usr/bin/env bash
# One update of quarnel-flash against the simulated device, captured with
# tcpdump in the two-host network of scripts/testnet and read back through
# the Wireshark dissector (packaging/wireshark/quarnel.lua) with tshark; the
# program's own --trace of the run reads the same.
#
#   scripts/testnet tests/e2e/dissector.sh SCENARIO BUILD_DIR ARTIFACT_DIR
set -euo pipefail

scenario=$1 build=$2 out=$3/dissector-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
dissector=$root/packaging/wireshark/quarnel.lua
rm -rf "$out" && mkdir -p "$out/runtime" && chmod 700 "$out/runtime"
export XDG_RUNTIME_DIR="$out/runtime"
source "$root/tests/e2e/lib.sh"

for tool in tcpdump tshark; do
    command -v "$tool" >/dev/null || { [ -n "${CI:-}" ] && fail "$tool is missing"; echo "SKIP: no $tool"; exit 77; }
done

# The cases: the simulator's faults, the updater's options, and the checks
# that follow the common ones.
case $scenario in
update)       sim_args=();                           flash_args=();             checks=(status_ok names_shown whole_update no_errors trace_reads_alike) ;;
bad-checksum) sim_args=(--bad-checksum 30 --seed 1); flash_args=(--retries 3);  checks=(bad_checksum_flagged) ;;
split)        sim_args=(--split --seed 1);           flash_args=();             checks=(status_ok whole_update incomplete_flagged no_errors trace_reads_alike) ;;
noise)        sim_args=(--noise --seed 1);           flash_args=();             checks=(status_ok names_shown whole_update noise_flagged no_errors trace_reads_alike) ;;
unlink)       sim_args=(--unlink-at-page 5);         flash_args=(--retries 3);  checks=(unlink_shown) ;;
*)            fail "no such scenario" ;;
esac

# --- the capture -------------------------------------------------------------

veth=$(ip -n "$QUARNEL_NS_PROGRAM" -o link show type veth | awk -F': ' '{ sub(/@.*/, "", $2); print $2; exit }')
[ -n "$veth" ] || fail "no veth in the program's host"
capture=$out/capture.pcap

# -U writes each packet through, so the file can be watched; -Z root keeps
# the writer able to write where the artefacts go.
ip netns exec "$QUARNEL_NS_PROGRAM" tcpdump -i "$veth" -n -U -Z root -w "$capture" udp port 3000 \
    2>"$out/tcpdump.err" &
tcpdump_pid=$!; pids+=("$tcpdump_pid")
for i in $(seq 100); do grep -q "listening on" "$out/tcpdump.err" 2>/dev/null && break; sleep 0.05; done
grep -q "listening on" "$out/tcpdump.err" || fail "tcpdump did not start"

start_sim "${sim_args[@]}"
status=0
P timeout 120 "$build/quarnel-flash" --trace "$out/trace.pcap" "${flash_args[@]}" "$firmware" \
    >"$out/flash.out" 2>"$out/flash.err" || status=$?

# The leave command is the updater's last word; once it is in the file,
# nothing more is coming.
leave=$'\x05\x05\x81\x80\xe5\x9a\xfc\x06\x06'
for i in $(seq 100); do LC_ALL=C grep -qaF "$leave" "$capture" 2>/dev/null && break; sleep 0.05; done
kill -INT "$tcpdump_pid"; wait "$tcpdump_pid" 2>/dev/null || true
stop_sim
LC_ALL=C grep -qaF "$leave" "$capture" || fail "the capture has no leave command"

# --- reading it back ----------------------------------------------------------

# Root's tshark says so on every run; anything else on its error output is
# a warning about the capture or the dissector.
decode() {
    local name=$1; shift
    tshark -n -X lua_script:"$dissector" -r "${from:-$capture}" "$@" >"$out/$name" 2>"$out/$name.err" ||
        fail "tshark $* failed: $(head -n 3 "$out/$name.err")"
    if grep -v '^Running as user "root"' "$out/$name.err" | grep -q .; then
        fail "tshark warned: $(head -n 3 "$out/$name.err")"
    fi
}
decode decoded.txt -O quarnel
decode verbose.txt -V
decode fields.tsv -T fields -e frame.number -e ip.src -e quarnel.command -e quarnel.direction -e quarnel.page \
    -e quarnel.loader_version -e quarnel.checksum.status -e _ws.expert.severity
count() { decode count.txt -Y "$1"; wc -l <"$out/count.txt"; }

! grep -q "Malformed" "$out/verbose.txt" || fail "malformed packets: $(grep -m 3 Malformed "$out/verbose.txt")"
! grep -q "Lua Error" "$out/verbose.txt" || fail "the dissector failed: $(grep -m 3 'Lua Error' "$out/verbose.txt")"
[ "$(count quarnel)" -gt 0 ] || fail "no packet was decoded as quarnel"

# The program's requests, one per line: "e1 12".
requests() {
    awk -F'\t' -v me="$QUARNEL_PROGRAM_IP" '$2 == me {
        n = split($3, codes, ","); split($5, pages, ",")
        for (i = 1; i <= n; i++) print substr(codes[i], 3), pages[i]
    }' "$out/fields.tsv"
}
# A page sent again right after itself counts once: with retries, a loaded
# host may resend a page whose answer came late.
pages_of() { requests | uniq | awk -v c="$1" '$1 == c { print $2 }'; }

status_ok() { [ "$status" = 0 ] || fail "quarnel-flash exited with $status: $(tail -n 2 "$out/flash.err")"; }

# Every command the updater sends or the device answers, by name, and the
# loader's version as the window shows it.
names_shown() {
    local names=("Write page (0xe1)" "Read page (0xe2)" "Start run (0xe3)" "Leave (0xe5)" "Probe (0xe6)"
                 "Version (0xe7)" "Loader version: 2.01" "Write page 0 acknowledged" "Read page 223 contents")
    local name
    for name in "${names[@]}"; do grep -qF "$name" "$out/decoded.txt" || fail "\"$name\" is not in the decoded capture"; done
}

# The write run's pages 0-223 and then the read run's, in order, each once
# (a resend right after itself aside).
whole_update() {
    local sequence
    sequence=$(requests | uniq | awk '{ print $1 }' | uniq -c | awk '{ printf "%s%s%s", sep, $2, ($1 > 1 ? "x" $1 : ""); sep = " " }')
    echo "$sequence" | grep -Eq '^e6(x[0-9]+)? e7(x[0-9]+)? e3 e1x224 e3 e2x224( e7(x[0-9]+)?)? e5$' ||
        fail "unexpected requests in the capture: $sequence"
    [ "$(pages_of e1 | tr '\n' ' ')" = "$(seq -s ' ' 0 223) " ] || fail "write pages out of order: $(pages_of e1 | tr '\n' ' ')"
    [ "$(pages_of e2 | tr '\n' ' ')" = "$(seq -s ' ' 0 223) " ] || fail "read pages out of order: $(pages_of e2 | tr '\n' ' ')"
}

no_errors() {
    local errors
    errors=$(count '_ws.expert.severity == error')
    [ "$errors" = 0 ] || fail "$errors packets with errors: $(head -n 3 "$out/count.txt")"
}

bad_checksum_flagged() {
    [ "$(count quarnel.checksum.bad)" -gt 0 ] || fail "no frame flagged with a bad checksum"
    # A flagged frame is shown, not decoded: never a command of its own.
    [ "$(count 'quarnel.checksum.status == 0 && quarnel.unverified')" -gt 0 ] || fail "no unverified payload shown"
    grep -q "Bad checksum: check value" "$out/decoded.txt" || fail "no bad-checksum expert info in the text"
}

incomplete_flagged() {
    [ "$(count quarnel.incomplete)" -gt 0 ] || fail "no frame flagged as incomplete"
    [ "$(count quarnel.checksum.bad)" = 0 ] || fail "pieces of split frames taken for bad frames"
    grep -q "Incomplete frame" "$out/decoded.txt" || fail "no incomplete frame in the text"
}

noise_flagged() { [ "$(count quarnel.noise)" -gt 0 ] || fail "no noise shown"; }

# The program's trace (cooked headers, not Ethernet) decodes to the same
# frames as the wire: the same datagrams each way, the same commands, pages
# and checksum verdicts, and none broken.
trace_reads_alike() {
    local fields=(-T fields -e ip.src -e ip.dst -e quarnel.command -e quarnel.direction -e quarnel.page
                  -e quarnel.checksum.status -e _ws.expert.severity)
    decode wire.tsv "${fields[@]}"
    from=$out/trace.pcap decode trace.tsv "${fields[@]}"
    from=$out/trace.pcap decode trace-verbose.txt -V
    ! grep -qE "Malformed|Lua Error" "$out/trace-verbose.txt" ||
        fail "the trace does not decode: $(grep -m 3 -E 'Malformed|Lua Error' "$out/trace-verbose.txt")"
    [ "$(wc -l <"$out/trace.tsv")" -gt 0 ] || fail "the trace is empty"
    # Order aside (the trace stamps a datagram when the program handles it),
    # every datagram up to the leave command is in both; an answer still on
    # its way when the program left may be on the wire alone.
    sort "$out/wire.tsv" >"$out/wire.sorted"
    sort "$out/trace.tsv" >"$out/trace.sorted"
    awk -F'\t' '{ print } $3 == "0xe5" && $4 == "request" { exit }' "$out/wire.tsv" | sort >"$out/wire-to-leave.sorted"
    local missing extra
    missing=$(comm -23 "$out/wire-to-leave.sorted" "$out/trace.sorted")
    extra=$(comm -13 "$out/wire.sorted" "$out/trace.sorted")
    [ -z "$missing" ] || fail "datagrams on the wire, not in the trace: $(head -n 3 <<<"$missing")"
    [ -z "$extra" ] || fail "datagrams in the trace, not on the wire: $(head -n 3 <<<"$extra")"
}

unlink_shown() { grep -qF "Unlink (0xe4)" "$out/decoded.txt" || fail "the unlink answer is not shown"; }

for check in "${checks[@]}"; do "$check"; done
pass
