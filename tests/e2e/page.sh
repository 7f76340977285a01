#!/usr/bin/env bash
# End-to-end tests of the station's page: a real quarnel-flash --station
# --http with simulated devices on the links of scripts/testnet-many (4),
# asked with curl from the station's host and from a device's host on its
# link (as a tablet on the line would), and watched by a real browser.
#
#   scripts/testnet-many links 4 tests/e2e/page.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
#   api         the API as the line uses it: slots and their states as boards
#               come and go, the report's records after N, pause and resume
#               with the token (a paused slot's board is sent nothing),
#               refusals without it and from another site (a slot's name in
#               the path said escaped), reads under another
#               name refused, 404 and 405
#   lan-address (testnet-many lan 2) the page on the station's address on
#               the line's LAN: another host there (a tablet's place) opens it
#               and pauses a slot with the token
#   port-taken  a page port another program has: the station is refused at
#               start, exit 2, said and recorded, nothing sent
#   browser     chromium headless (python3-selenium and chromium-driver) in
#               the station's host: tiles change live as boards are attached,
#               verified, failed and removed; a tag holding markup shows as
#               text; under another name that resolves to the station the
#               browser reads nothing; the page reconnects by itself across a
#               restart;
#               screenshots in ARTIFACT_DIR/page-browser
#
# Every check waits on a condition up to a generous bound.
set -euo pipefail

scenario=$1 build=$2 out=$3/page-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out"
read -r -a devices <<<"$QUARNEL_NS_DEVICES"
read -r -a ips <<<"$QUARNEL_DEVICE_IPS"
read -r -a links <<<"${QUARNEL_LINKS:-}"
case $scenario in
lan-address) [ "$QUARNEL_LAYOUT" = lan ] && [ ${#devices[@]} -ge 2 ] ;;
*) [ "$QUARNEL_LAYOUT" = links ] && [ ${#devices[@]} -ge 4 ] ;;
esac || { echo "page.sh $scenario: not the test network it needs (tests/CMakeLists.txt)" >&2; exit 2; }
report=$out/report.jsonl
port=8080
token=$out/page-token

fail() {
    echo "FAIL [page $scenario]: $*" >&2
    tail -n 30 "$out/station.out" "$out/station.err" >&2 2>/dev/null || true
    exit 1
}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

slot() { echo "${ips[$1]}${links[$1]:+%${links[$1]}}"; }
S() { ip netns exec "$QUARNEL_NS_PROGRAM" "$@"; }

objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/expected.bin"
perl -0777 -pe '$_ = ~$_' "$out/expected.bin" >"$out/inverted.bin"

declare -A board_pid
start_board() {
    local i=$1 name=$2
    shift 2
    ip netns exec "${devices[i]}" "$build/quarnel-devicesim" --address "${ips[i]}" --image "$out/inverted.bin" \
        --log "$out/$name.log" "$@" 2>"$out/$name.err" &
    board_pid[$name]=$!
    pids+=($!)
    local _
    for _ in $(seq 100); do grep -q listening "$out/$name.err" 2>/dev/null && return 0; sleep 0.05; done
    fail "board $name did not start: $(cat "$out/$name.err")"
}
stop_board() { kill "${board_pid[$1]}" 2>/dev/null || true; wait "${board_pid[$1]}" 2>/dev/null || true; }
frames_received() { awk '$2 == "rx"' "$out/$1.log" | wc -l; }

start_station() {
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" --station --gone-after 0.5 --report "$report" "$@" \
        >"$out/station.out" 2>"$out/station.err" &
    station=$!
    pids+=($!)
}
wait_for() {
    local seconds=$1 what=$2 _
    shift 2
    for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
    fail "no $what within $seconds s"
}
# curl in the station's host; the body on stdout, the status in $out/status.
http() { S curl -s --max-time 10 -o "$out/body" -w '%{http_code}' "$@" >"$out/status" || true; cat "$out/body"; }
status() { cat "$out/status"; }
api() { http "http://127.0.0.1:$port$1"; }
slot_state() { api /api/slots | jq -r --argjson i "$1" '.slots[$i].state'; }
in_state() { [ "$(slot_state "$1")" = "$2" ]; }
page_up() { S curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$port/api/summary"; }
said() { grep -qF -- "$1" "$out/station.err"; }

# The operator's token, readable by its owner alone.
(umask 077 && openssl rand -hex 32 >"$token")
bearer="Authorization: Bearer $(cat "$token")"
for i in "${!ips[@]}"; do echo "$(slot "$i") fixture=A$((i + 1))"; done >"$out/line.devices"

case $scenario in
api)
    start_station --http "$port" --http-token "$token" --devices "$out/line.devices" --tag line=3 "$firmware"
    wait_for 30 "page" page_up
    said "the station's page is on http://127.0.0.1:$port/" || fail "the page's address was not said"
    [ "$(api /api/slots | jq -r '[.slots[] | .slot] | join(" ")')" = "$(slot 0) $(slot 1) $(slot 2) $(slot 3)" ] ||
        fail "slots not in the targets' order: $(cat "$out/body")"
    api /api/slots | jq -e '.slots[0].tags.fixture == "A1" and all(.slots[]; .state == "waiting")' >/dev/null ||
        fail "slots before any board: $(cat "$out/body")"
    api /api/summary | jq -e --arg sha "$(sha256sum "$firmware" | cut -d' ' -f1)" '
        .firmware.sha256 == $sha and (.firmware.file | endswith("sample-firmware.qvx")) and .actions == true
        and .station.tags.line == "3" and (.station.station_run | length) == 36 and .totals.judged == 0' \
        >/dev/null || fail "summary: $(cat "$out/body")"

    # A good board and a faulty one.
    start_board 0 good
    start_board 1 faulty --corrupt-page 100
    wait_for 60 "slot 0 verified" in_state 0 verified
    wait_for 60 "slot 1 failed" in_state 1 failed
    api /api/slots | jq -e '.slots[1].last_record.differences[0].page == 100 and .slots[1].counts.bad == 1
        and .slots[0].counts.good == 1 and (.slots[0].last_board | type) == "string"' >/dev/null ||
        fail "verdicts: $(cat "$out/body")"
    stop_board good
    wait_for 30 "slot 0 waiting again" in_state 0 waiting
    api /api/summary | jq -e '.totals.judged == 2 and .totals.yield == 0.5
        and (.shift.buckets | map(.good + .bad) | add) == 2' >/dev/null || fail "totals: $(cat "$out/body")"

    # The report's records, after N.
    api "/api/records?after=0" >"$out/records"
    cmp -s "$out/records" "$report" || fail "/api/records?after=0 is not the report"
    [ "$(api "/api/records?after=1" | jq -r .record_id)" = "$(sed -n 2p "$report" | jq -r .record_id)" ] ||
        fail "/api/records?after=1 is not the report's second line"
    [ -z "$(api "/api/records?after=2")" ] || fail "records after the last"
    api "/api/records?limit=100000" >/dev/null
    [ "$(status)" = 400 ] || fail "a limit beyond the page's: $(status)"

    # Refused actions: they change nothing and are said.
    http -X POST "http://127.0.0.1:$port/api/slots/2/pause" >/dev/null
    [ "$(status)" = 401 ] || fail "pause without a token: $(status)"
    http -X POST -H "Authorization: Bearer 00000000000000000000000000000000" \
        "http://127.0.0.1:$port/api/slots/2/pause" >/dev/null
    [ "$(status)" = 401 ] || fail "pause with a wrong token: $(status)"
    http -X POST -H "$bearer" -H "Origin: http://evil.example" "http://127.0.0.1:$port/api/slots/2/pause" >/dev/null
    [ "$(status)" = 403 ] || fail "pause from another site: $(status)"
    in_state 2 waiting || fail "a refused pause paused"
    said "pause of slot 2 from 127.0.0.1 refused: wrong or missing token" || fail "the refusal was not said"
    # A slot's name in the path is said escaped: it cannot write a line of
    # the journal of its own.
    http -X POST "http://127.0.0.1:$port/api/slots/9%0Aquarnel-flash:%20page:%20slot%202%20paused%20from%2010.0.0.5/pause" \
        >/dev/null
    [ "$(status)" = 401 ] || fail "pause of a forged slot without a token: $(status)"
    grep -q '^quarnel-flash: page: slot 2 paused from 10.0.0.5' "$out/station.err" && fail "a forged line in the journal"
    said 'pause of slot 9\x0aquarnel-flash: page: slot 2 paused from 10.0.0.5 from 127.0.0.1 refused' ||
        fail "the forged slot's refusal was not said escaped"

    # Paused: its board is sent nothing, while slot 3 goes on.
    http -X POST -H "$bearer" "http://127.0.0.1:$port/api/slots/$(slot 2 | sed 's/%/%25/')/pause" | jq -e '.paused' \
        >/dev/null || fail "pause with the token: $(status) $(cat "$out/body")"
    said "slot $(slot 2) paused from 127.0.0.1" || fail "the pause was not said"
    start_board 2 held
    start_board 3 other
    wait_for 60 "slot 3 verified" in_state 3 verified
    in_state 2 paused || fail "slot 2 is $(slot_state 2), not paused"
    [ "$(frames_received held)" = 0 ] || fail "the paused slot's board received $(frames_received held) frames"
    http -X POST -H "$bearer" "http://127.0.0.1:$port/api/slots/2/resume" >/dev/null
    [ "$(status)" = 200 ] || fail "resume: $(status)"
    wait_for 60 "slot 2 verified once resumed" in_state 2 verified

    # From a device's host on its link, as a tablet there: the page listens
    # on the loopback address only, so nothing answers there.
    ip netns exec "${devices[0]}" curl -s --max-time 3 -o /dev/null "http://192.168.1.10:$port/" &&
        fail "the page answered on the link though it listens on 127.0.0.1"

    # Under a name that is not the station's (another site's, or the host's
    # name with another domain), nothing is read.
    for host in rebound.example "$(S hostname).rebound.example"; do
        http -H "Host: $host:$port" "http://127.0.0.1:$port/api/records?after=0" >/dev/null
        [ "$(status)" = 403 ] && ! grep -q record_id "$out/body" ||
            fail "/api/records under the name $host: $(status) $(cat "$out/body")"
    done
    http -H "Host: localhost:$port" "http://127.0.0.1:$port/api/records?after=0" >/dev/null
    [ "$(status)" = 200 ] || fail "/api/records under localhost: $(status)"

    # What is no page, and what is not asked so.
    api /nothing >/dev/null
    [ "$(status)" = 404 ] || fail "an unknown path: $(status)"
    http -X DELETE "http://127.0.0.1:$port/api/slots" >/dev/null
    [ "$(status)" = 405 ] || fail "DELETE /api/slots: $(status)"
    S curl -s -D "$out/headers" -o /dev/null "http://127.0.0.1:$port/"
    grep -qi "^content-security-policy: .*script-src 'self'" "$out/headers" || fail "no script policy on the page"
    grep -qi '^access-control-allow-origin' "$out/headers" && fail "the page lets other sites read it"

    kill -TERM "$station"
    wait "$station" || true
    ;;
lan-address)
    # Listening on the station's address on the line's LAN: another host
    # there (where a tablet would be) opens the page; the token's actions
    # from there are the page's own origin.
    start_station --http "192.168.1.10:$port" --http-token "$token" --device "$(slot 0)" --device "$(slot 1)" \
        "$firmware"
    wait_for 30 "page" ip netns exec "${devices[1]}" curl -s --max-time 2 -o /dev/null "http://192.168.1.10:$port/"
    ip netns exec "${devices[1]}" curl -s --max-time 10 "http://192.168.1.10:$port/" | grep -q '<main id="tiles"' ||
        fail "the page from another host on the LAN"
    code=$(ip netns exec "${devices[1]}" curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST -H "$bearer" \
        -H "Origin: http://192.168.1.10:$port" "http://192.168.1.10:$port/api/slots/1/pause")
    [ "$code" = 200 ] || fail "pause from another host on the LAN: $code"
    said "slot $(slot 1) paused from ${ips[1]}" || fail "the pause from the LAN was not said"
    S curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$port/" && fail "the page answered on 127.0.0.1"
    kill -TERM "$station"
    wait "$station" || true
    ;;
port-taken)
    start_board 0 board
    S /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("held", flush=True); time.sleep(600)' \
        "$port" >"$out/holder.out" &
    pids+=($!)
    wait_for 10 "port held" grep -q held "$out/holder.out"
    status=0
    S timeout 30 "$build/quarnel-flash" --station --http "$port" --device "$(slot 0)" --report "$report" "$firmware" \
        >"$out/station.out" 2>"$out/station.err" || status=$?
    [ "$status" = 2 ] || fail "exit status $status with the page's port taken, expected 2"
    said "cannot listen for the station page on 127.0.0.1:$port" || fail "the port was not said"
    jq -e '.result == "refused" and (.message | contains("127.0.0.1:8080"))' "$report" >/dev/null ||
        fail "no refused record: $(cat "$report")"
    [ "$(frames_received board)" = 0 ] || fail "the device received frames"
    ;;
browser)
    export QUARNEL_PAGE_OUT=$out QUARNEL_PAGE_BUILD=$build QUARNEL_PAGE_FIRMWARE=$firmware QUARNEL_PAGE_TOKEN=$token
    export QUARNEL_PAGE_IMAGE=$out/inverted.bin QUARNEL_PAGE_PORT=$port
    S /usr/bin/python3 "$root/tests/e2e/page-browser.py" || fail "the browser's checks failed (see above)"
    ;;
*)
    echo "no scenario '$scenario'" >&2
    exit 2
    ;;
esac
echo "PASS [page $scenario] (artefacts in $out)"
