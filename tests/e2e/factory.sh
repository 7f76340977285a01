#!/usr/bin/env bash
# End-to-end tests of quarnel-flash publishing to a real MQTT broker
# (Debian's mosquitto), in the network of scripts/testnet-many links 2. The
# broker listens on 127.0.0.1 in the station's own namespace; a watcher
# (mosquitto_sub -v, QoS 1, a session kept across broker restarts) records
# what arrives.
#
#   scripts/testnet-many links 2 tests/e2e/factory.sh SCENARIO BUILD_DIR ARTIFACT_DIR
#
#   outage       a station with 2 slots and 20 boards, the broker stopped
#                after the 5th record and started again after the 12th: all
#                20 records arrive, each the report's line, the retained
#                states and status are right, the outage said once, and
#                its end
#   killed       the station killed (SIGKILL) with 3 records made while the
#                broker was down; a one-shot run on the same report, with
#                the broker back, delivers them
#   storm        killed six times while its hooks run, the report renamed away
#                in the middle, renamed again while the broker is away and the
#                station restarted before it is back, and its disk full once:
#                every verdict shown is recorded once and reaches the broker
#   tls          mqtts: a verified broker gets the record; one whose
#                certificate another CA signed, or that refuses the
#                password, is refused with its reason while the update
#                runs; a credentials file others can read stops the run
#                before anything is sent
#   unreachable  a broker with no route to it, or that never answers:
#                updates take their usual time, the exit status is the
#                devices', and the end waits no longer than --mqtt-wait
set -euo pipefail

scenario=$1 build=$2 out=$3/factory-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out"
read -r -a devices <<<"$QUARNEL_NS_DEVICES"
read -r -a links <<<"${QUARNEL_LINKS:-}"
[ ${#links[@]} -ge 2 ] || { echo "factory.sh: run it with scripts/testnet-many links 2" >&2; exit 2; }
for tool in mosquitto mosquitto_sub mosquitto_passwd openssl jq; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
        { [ -n "${CI:-}" ] && { echo "FAIL: $tool is missing" >&2; exit 1; }; echo "SKIP: no $tool"; exit 77; }
done
PATH=$PATH:/usr/sbin

prefix=test/line
slot_name() { echo "192.168.1.200%${links[$1]}"; }

fail() {
    echo "FAIL [factory $scenario]: $*" >&2
    local f
    for f in "$out"/*.err "$out/broker.log"; do
        [ -s "$f" ] && { echo "--- $f:" >&2; tail -n 15 "$f" >&2; }
    done
    exit 1
}
pass() { echo "PASS [factory $scenario] (artefacts in $out)"; exit 0; }

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

# wait_until SECONDS COMMAND...: polls COMMAND ten times a second.
wait_until() {
    local limit=$1 i
    shift
    for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
    return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# --- the broker and its watcher -----------------------------------------

broker_config="allow_anonymous true"   # lines beside the plain listener
broker_port=1883   # the plain listener, where the watcher is
broker_pid=""
# Sessions persist in its folder, so that a watcher misses nothing across
# a restart (the station keeps nothing there: it has no session).
broker_start() {
    mkdir -p "$out/broker"
    cat >"$out/broker.conf" <<EOF
# Started as root, mosquitto would become its own user, who cannot read here.
user root
persistence true
persistence_location $out/broker/
log_dest stderr
log_type all
listener $broker_port 127.0.0.1
$broker_config
EOF
    local before
    before=$(grep -cs ' running' "$out/broker.log" || true)
    ip netns exec "$QUARNEL_NS_PROGRAM" mosquitto -c "$out/broker.conf" 2>>"$out/broker.log" &
    broker_pid=$!; pids+=("$broker_pid")
    wait_until 10 broker_started_since "${before:-0}" || fail "the broker did not start"
}
broker_started_since() {
    local n
    n=$(grep -cs ' running' "$out/broker.log") || true
    [ "${n:-0}" -gt "$1" ]
}
broker_stop() {
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
}

watch_args=()   # how the watcher and the reader of retained messages log in
watcher_start() {
    ip netns exec "$QUARNEL_NS_PROGRAM" mosquitto_sub -v -q 1 -c -i watcher -h 127.0.0.1 -p "$broker_port" \
        "${watch_args[@]}" -t "$prefix/#" >"$out/watched.txt" 2>"$out/watcher.err" &
    pids+=($!)
    wait_until 10 grep -qs 'Sending SUBACK to watcher' "$out/broker.log" || fail "the watcher did not subscribe"
}
# The retained messages under the prefix, as a newcomer gets them, sorted.
retained() {
    ip netns exec "$QUARNEL_NS_PROGRAM" mosquitto_sub -v --retained-only -C "$1" -W 10 -h 127.0.0.1 \
        -p "$broker_port" "${watch_args[@]}" -t "$prefix/#" 2>"$out/retained.err" | sort || true
}

# "TOPIC LINE" for each line of a report, as the station should publish it.
expected_records() {
    local line
    while IFS= read -r line; do
        printf '%s/%s/record %s\n' "$prefix" "$(jq -r .slot <<<"$line" | sed 's/null//')" "$line"
    done <"$1"
}
# The records watched, duplicates dropped (a record sent again is the same
# line, byte for byte).
watched_records() { awk '$1 ~ /\/record$/' "$out/watched.txt" | sort -u; }
watched_ids() { watched_records | cut -d' ' -f2- | jq -r .record_id | sort -u; }
count_watched() { [ "$(watched_ids | wc -l)" -ge "$1" ]; }

# --- boards and the station ---------------------------------------------

# Every board starts from the same image, unlike the file.
head -c 57344 /dev/urandom >"$out/board.bin"
declare -a boards=(0 0) sim_pid=("" "")
board_start() {
    local s=$1 n=${boards[$1]}
    shift
    ip netns exec "${devices[s]}" "$build/quarnel-devicesim" --address 192.168.1.200 --image "$out/board.bin" \
        --log "$out/sim-$s-$n.log" "$@" 2>"$out/sim-$s-$n.err" &
    sim_pid[s]=$!; pids+=("${sim_pid[s]}")
    wait_until 5 grep -qs listening "$out/sim-$s-$n.err" || fail "board $n on slot $s did not start"
    boards[s]=$((n + 1))
}
board_stop() {
    [ -n "${sim_pid[$1]}" ] || return 0
    kill "${sim_pid[$1]}" 2>/dev/null || true
    wait "${sim_pid[$1]}" 2>/dev/null || true
    sim_pid[$1]=""
}

# The offset file of a publisher of REPORT to HOST:PORT under $prefix.
offset_path() { echo "$1.mqtt-offset.$2_$3_${prefix//\//%2F}"; }
# The offset an offset file holds, without the file it names.
offset_of() { cut -d' ' -f1 "$1" 2>/dev/null; }
# Whether an offset file names FILE as the one its offset is of.
offset_names() { [ "$(cut -s -d' ' -f2 "$1" 2>/dev/null)" = "$(stat -c %d:%i "$2")" ]; }
report=$out/report.jsonl
offset_file=$(offset_path "$report" 127.0.0.1 "$broker_port")
records() { [ -s "$report" ] && wc -l <"$report" || echo 0; }
records_at_least() { [ "$(records)" -ge "$1" ]; }
slot_records_at_least() { [ "$(grep -cF "\"slot\":\"$(slot_name "$1")\"" "$report" 2>/dev/null)" -ge "$2" ]; }
gone_at_least() {
    [ "$(grep -F '"event":"gone"' "$out/events.jsonl" 2>/dev/null | grep -cF "\"slot\":\"$(slot_name "$1")\"")" -ge "$2" ]
}
delivered() { [ -s "$offset_file" ] && [ "$(offset_of "$offset_file")" = "$(stat -c %s "$report")" ]; }

station_pid=""
station_start() {
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" --station --gone-after 0.5 \
        --device "$(slot_name 0)" --device "$(slot_name 1)" --report "$report" --events "$out/events.jsonl" \
        --mqtt "mqtt://127.0.0.1:$broker_port" --mqtt-topic "$prefix" --mqtt-wait 60 "$firmware" \
        >"$out/station.out" 2>"$out/station.err" &
    station_pid=$!; pids+=("$station_pid")
}

# feed FIRST LAST: boards FIRST..LAST, in turn on slot 0 and 1, each next
# one on a slot only once the slot recorded its last and saw it go. Hook
# before_board N runs before board N.
feed() {
    local k s
    for ((k = $1; k <= $2; k++)); do
        s=$((k % 2))
        if [ "${boards[s]}" -gt 0 ]; then
            wait_until 60 slot_records_at_least "$s" "${boards[s]}" || fail "slot $s made no record of board ${boards[s]}"
            board_stop "$s"
            wait_until 20 gone_at_least "$s" "${boards[s]}" || fail "slot $s did not see board ${boards[s]} go"
        fi
        before_board "$k"
        board_start "$s"
    done
}
before_board() { :; }

# Every record verified, and what was watched is the report, line for line.
expect_records_watched() {
    local bad
    bad=$(jq -r 'select(.result != "verified") | .result' "$report" | sort | uniq -c | tr '\n' ' ')
    [ -z "$bad" ] || fail "records not verified: $bad"
    expected_records "$report" | sort >"$out/expected-records.txt"
    watched_records >"$out/watched-records.txt"
    cmp -s "$out/expected-records.txt" "$out/watched-records.txt" ||
        fail "the records watched are not the report's lines: $(diff "$out/expected-records.txt" "$out/watched-records.txt" | head -n 6)"
}

case $scenario in
outage)
    broker_start
    watcher_start
    station_start
    before_board() {
        case $1 in
        5)
            wait_until 60 records_at_least 5 || fail "no 5th record"
            broker_stop
            ;;
        12)
            wait_until 60 records_at_least 12 || fail "no 12th record"
            broker_start
            ;;
        esac
    }
    feed 0 19
    wait_until 60 records_at_least 20 || fail "the report has $(records) of 20 records"
    [ "$(records)" = 20 ] || fail "the report has $(records) records for 20 boards"
    board_stop 0; board_stop 1
    wait_until 20 gone_at_least 0 10 || fail "slot 0 did not see its last board go"
    wait_until 20 gone_at_least 1 10 || fail "slot 1 did not see its last board go"
    # The back-off is 30 s at most.
    wait_until 90 count_watched 20 || fail "$(watched_ids | wc -l) of 20 records arrived"
    wait_until 30 delivered || fail "the offset file says $(offset_of "$offset_file"), the report has $(stat -c %s "$report") bytes"
    expect_records_watched
    grep -qx "$prefix/status online" "$out/watched.txt" || fail "no online status watched"

    # Each slot waits for its next board.
    both_waiting() { [ "$(retained 3 | grep -c '/state {"state":"waiting"}$')" = 2 ]; }
    wait_until 10 both_waiting ||
        fail "retained while running: $(retained 3 | tr '\n' ';')"
    # Its "offline" acknowledged, the station ends: it does not wait out
    # its --mqtt-wait of 60 s.
    started=$(now_ms)
    kill -TERM "$station_pid"
    status=0; wait "$station_pid" || status=$?
    [ "$status" = 0 ] || fail "the station stopped with status $status"
    took=$(($(now_ms) - started))
    ((took < 30000)) || fail "the station took $took ms to stop"
    printf '%s\n' "$prefix/$(slot_name 0)/state {\"state\":\"waiting\"}" \
        "$prefix/$(slot_name 1)/state {\"state\":\"waiting\"}" "$prefix/status offline" | sort >"$out/retained-expected.txt"
    retained 3 >"$out/retained.txt"
    cmp -s "$out/retained-expected.txt" "$out/retained.txt" ||
        fail "retained after the stop: $(tr '\n' ';' <"$out/retained.txt"), expected $(tr '\n' ';' <"$out/retained-expected.txt")"

    url="mqtt://127.0.0.1:$broker_port"
    away=$(grep -c "^quarnel-flash: MQTT broker $url: .*; the records wait in the report until it is back$" "$out/station.err" || true)
    [ "$away" = 1 ] || fail "the outage was said $away times"
    grep -q "^quarnel-flash: MQTT broker $url: connection lost: " "$out/station.err" ||
        fail "the outage's reason was not said: $(grep 'MQTT' "$out/station.err" | head -n 2)"
    back=$(grep -c "^quarnel-flash: MQTT broker $url is back$" "$out/station.err" || true)
    [ "$back" = 1 ] || fail "the broker's return was said $back times"
    [ "$(grep -c 'MQTT' "$out/station.err")" = 2 ] || fail "more said of the broker: $(grep MQTT "$out/station.err")"
    pass
    ;;

killed)
    broker_start
    watcher_start
    station_start
    before_board() {
        if [ "$1" = 5 ]; then
            wait_until 60 records_at_least 5 || fail "no 5th record"
            wait_until 30 delivered || fail "the first 5 records were not delivered"
            broker_stop
        fi
    }
    feed 0 7
    wait_until 60 records_at_least 8 || fail "the report has $(records) of 8 records"
    kill -KILL "$station_pid"
    wait "$station_pid" 2>/dev/null || true
    board_stop 0; board_stop 1
    [ "$(records)" = 8 ] || fail "the report has $(records) records for 8 boards"
    [ "$(offset_of "$offset_file")" = "$(head -n 5 "$report" | wc -c)" ] ||
        fail "the offset file says $(offset_of "$offset_file"), the first 5 lines end at $(head -n 5 "$report" | wc -c)"
    [ "$(watched_ids | wc -l)" = 5 ] || fail "$(watched_ids | wc -l) records arrived before the kill, expected 5"
    tail -n 3 "$report" | jq -r .record_id | sort >"$out/undelivered-ids.txt"

    broker_start
    board_start 0
    status=0 started=$(now_ms)
    ip netns exec "$QUARNEL_NS_PROGRAM" timeout 120 "$build/quarnel-flash" --device "$(slot_name 0)" \
        --report "$report" --mqtt "mqtt://127.0.0.1:$broker_port" --mqtt-topic "$prefix" --mqtt-wait 60 \
        "$firmware" >"$out/again.out" 2>"$out/again.err" || status=$?
    took=$(($(now_ms) - started))
    [ "$status" = 0 ] || fail "the run after the kill: status $status"
    # The last acknowledgement ends the run's wait of 60 s.
    ((took < 30000)) || fail "the run after the kill took $took ms"
    [ "$(records)" = 9 ] || fail "the report has $(records) records, expected 9"
    delivered || fail "the run after the kill ended with its offset at $(offset_of "$offset_file") of $(stat -c %s "$report")"
    ! grep -q MQTT "$out/again.err" || fail "the run after the kill said: $(grep MQTT "$out/again.err")"
    wait_until 20 count_watched 9 || fail "$(watched_ids | wc -l) of 9 records arrived"
    comm -23 "$out/undelivered-ids.txt" <(watched_ids) | grep -q . && fail "records made while the broker was down never arrived"
    # The last one has no slot: its topic level is its device's name.
    expected_records <(head -n 8 "$report") >"$out/expected-records.txt"
    printf '%s/%s/record %s\n' "$prefix" "$(slot_name 0)" "$(tail -n 1 "$report")" >>"$out/expected-records.txt"
    sort -o "$out/expected-records.txt" "$out/expected-records.txt"
    watched_records >"$out/watched-records.txt"
    cmp -s "$out/expected-records.txt" "$out/watched-records.txt" ||
        fail "the records watched are not the report's lines: $(diff "$out/expected-records.txt" "$out/watched-records.txt" | head -n 6)"
    pass
    ;;

storm)
    # A station killed over and over while its hooks run, its report
    # renamed away once in the middle and its disk full once: every verdict
    # it showed is recorded once, and every record reaches the broker.
    printf '#!/bin/sh\ncat >/dev/null\nexec sleep 0.3\n' >"$out/sleeper"
    chmod +x "$out/sleeper"
    # The report on a small file system of its own (the test network's
    # mount namespace is private), to be filled in one round.
    mkdir -p "$out/disk"
    mount -t tmpfs -o size=1m,mode=755 tmpfs "$out/disk" || fail "cannot mount a tmpfs for the report"
    trap 'umount "$out/disk" 2>/dev/null || true' EXIT
    report=$out/disk/report.jsonl
    offset_file=$(offset_path "$report" 127.0.0.1 "$broker_port")
    broker_start
    watcher_start
    storm_start() {
        ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" --station --gone-after 0.5 \
            --device "$(slot_name 0)" --report "$report" --events "$out/events.jsonl" --on-result "$out/sleeper" \
            --mqtt "mqtt://127.0.0.1:$broker_port" --mqtt-topic "$prefix" --mqtt-wait 30 "$firmware" \
            >>"$out/station.out" 2>>"$out/station.err" &
        station_pid=$!; pids+=("$station_pid")
    }
    verdicts() { grep -c '"event":"verdict"' "$out/events.jsonl" 2>/dev/null || echo 0; }
    verdicts_at_least() { [ "$(verdicts)" -ge "$1" ]; }
    rounds=6
    reopened() { [ "$(grep -c "opened again" "$out/station.err")" -ge "$1" ]; }
    all_delivered() {
        [ -s "$offset_file" ] && [ "$(offset_of "$offset_file")" = "$(stat -c %s "$report")" ] &&
            offset_names "$offset_file" "$report"
    }
    for ((round = 1; round <= rounds; round++)); do
        # The broker back for the last round, after a rotation and a
        # restart while it was away.
        [ "$round" = 6 ] && broker_start
        storm_start
        if [ "$round" = 4 ]; then
            # Everything so far delivered, then the broker away.
            wait_until 60 all_delivered || fail "round 4: the station did not deliver the report"
            broker_stop
        fi
        board_start 0
        if [ "$round" = 5 ]; then
            # The disk full before the verdict: held, not shown, written once
            # there is room, then shown.
            # A file's last page keeps its room on a full disk: the report is
            # brought to a page's end with blank lines, which readers skip,
            # so that the next record needs a page the disk has none of.
            size=$(stat -c %s "$report")
            head -c $(((4096 - size % 4096) % 4096)) /dev/zero | tr '\0' '\n' >>"$report"
            head -c 2M /dev/zero >"$out/disk/filler" 2>/dev/null || true
            wait_until 60 grep -q "verdict held" "$out/station.err" || fail "round 5: the verdict was not held"
            verdicts_at_least "$round" && fail "round 5: a verdict shown that is not recorded"
            rm -f "$out/disk/filler"
        fi
        wait_until 60 verdicts_at_least "$round" || fail "round $round: no verdict"
        if [ "$round" = 3 ]; then
            # Rotated while it runs: renamed, then told.
            mv "$report" "$report.1"
            kill -HUP "$station_pid"
            wait_until 20 reopened 1 || fail "the station did not reopen its report"
        fi
        if [ "$round" = 4 ]; then
            # Rotated while the broker is away, its record undelivered; the
            # next station starts before the broker is back and a board is
            # recorded in the new file.
            mv "$report" "$report.2"
            kill -HUP "$station_pid"
            wait_until 20 reopened 2 || fail "round 4: the station did not reopen its report"
        fi
        # Killed in the hook of the verdict just shown.
        kill -KILL "$station_pid"
        wait "$station_pid" 2>/dev/null || true
        board_stop 0
    done
    # Once more, to deliver what the kills left, and stopped cleanly.
    storm_start
    wait_until 60 all_delivered || fail "the last station did not deliver the report"
    kill -TERM "$station_pid"
    wait "$station_pid" 2>/dev/null || true
    cat "$report.1" "$report.2" "$report" | jq -c 'select(has("record") | not)' >"$out/all-records.jsonl"
    jq -r 'select(.event == "verdict") | .record_id' "$out/events.jsonl" | sort >"$out/verdict-ids.txt"
    jq -r .record_id "$out/all-records.jsonl" | sort >"$out/record-ids.txt"
    [ "$(wc -l <"$out/verdict-ids.txt")" = "$rounds" ] || fail "$(wc -l <"$out/verdict-ids.txt") verdicts shown in $rounds rounds"
    cmp -s "$out/verdict-ids.txt" "$out/record-ids.txt" ||
        fail "verdicts and records differ: $(diff "$out/verdict-ids.txt" "$out/record-ids.txt" | head -n 6)"
    wait_until 20 count_watched "$rounds" || fail "$(watched_ids | wc -l) of $rounds records reached the broker"
    comm -23 "$out/record-ids.txt" <(watched_ids) | grep -q . && fail "records that never reached the broker"
    pass
    ;;

tls)
    tls=$out/tls
    mkdir -p "$tls"
    echo "subjectAltName=IP:127.0.0.1" >"$tls/server.ext"
    for ca in ca other; do
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/$ca.key" \
            -out "$tls/$ca.crt" -days 2 -subj "/CN=Test CA $ca" >"$tls/openssl.log" 2>&1 || fail "openssl: $(tail -n 3 "$tls/openssl.log")"
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/$ca-server.key" \
            -out "$tls/$ca-server.csr" -subj "/CN=127.0.0.1" >>"$tls/openssl.log" 2>&1 || fail "openssl: $(tail -n 3 "$tls/openssl.log")"
        openssl x509 -req -in "$tls/$ca-server.csr" -CA "$tls/$ca.crt" -CAkey "$tls/$ca.key" -CAcreateserial \
            -out "$tls/$ca-server.crt" -days 2 -extfile "$tls/server.ext" >>"$tls/openssl.log" 2>&1 || fail "openssl: $(tail -n 3 "$tls/openssl.log")"
    done
    mosquitto_passwd -c -b "$out/passwords" station s3cret
    watch_args=(-u station -P s3cret)
    tls_broker() {
        broker_config="allow_anonymous false
password_file $out/passwords
listener 8883 127.0.0.1
cafile $tls/ca.crt
certfile $tls/$1-server.crt
keyfile $tls/$1-server.key"
        broker_start
    }
    credentials() { printf 'station\n%s\n' "$2" >"$out/$1"; chmod "${3:-600}" "$out/$1"; }
    # tls_run NAME [OPTION...]: a one-shot run on a fresh board of slot 0,
    # with a report of its own.
    tls_run() {
        local name=$1
        shift
        board_stop 0
        board_start 0
        status=0
        ip netns exec "$QUARNEL_NS_PROGRAM" timeout 120 "$build/quarnel-flash" --device "$(slot_name 0)" \
            --report "$out/$name.jsonl" --mqtt mqtts://127.0.0.1 --mqtt-topic "$prefix" "$@" "$firmware" \
            >"$out/$name.out" 2>"$out/$name.err" || status=$?
    }
    said_tls() { grep -F "quarnel-flash: MQTT broker mqtts://127.0.0.1:8883: $2" "$out/$1.err" >/dev/null; }
    expect_updated_not_sent() {
        [ "$status" = 0 ] || fail "$1: exit status $status, expected 0 (the update runs without the broker)"
        jq -e '.result == "verified"' "$out/$1.jsonl" >/dev/null || fail "$1: the update did not verify"
        local offset
        offset=$(offset_path "$out/$1.jsonl" 127.0.0.1 8883)
        [ "$(offset_of "$offset")" = 0 ] || fail "$1: the offset moved to $(offset_of "$offset")"
        ! grep -qF "$(jq -r .record_id "$out/$1.jsonl")" "$out/watched.txt" || fail "$1: the record arrived"
    }

    tls_broker ca
    watcher_start
    credentials good s3cret
    tls_run verified --mqtt-cafile "$tls/ca.crt" --mqtt-credentials "$out/good"
    [ "$status" = 0 ] || fail "verified: exit status $status"
    ! grep -q MQTT "$out/verified.err" || fail "verified: $(grep MQTT "$out/verified.err")"
    wait_until 10 grep -qF "$prefix/$(slot_name 0)/record $(cat "$out/verified.jsonl")" "$out/watched.txt" ||
        fail "the record did not arrive over TLS"
    wait_until 10 grep -qx "$prefix/status offline" "$out/watched.txt" || fail "no offline status after the run"

    credentials wrong 'not-the-password'
    tls_run wrong-password --mqtt-cafile "$tls/ca.crt" --mqtt-credentials "$out/wrong"
    expect_updated_not_sent wrong-password
    said_tls wrong-password "refused the connection: Not authorized (check the user and password); the records wait in the report until it is back" ||
        fail "wrong password: $(grep MQTT "$out/wrong-password.err")"
    ! grep -q 'not-the-password' "$out"/wrong-password.* || fail "the password was printed"

    broker_stop
    tls_broker other
    tls_run other-ca --mqtt-cafile "$tls/ca.crt" --mqtt-credentials "$out/good"
    expect_updated_not_sent other-ca
    said_tls other-ca "TLS failed: certificate verify failed (the broker's certificate is not one $tls/ca.crt vouches for); the records wait" ||
        fail "another CA: $(grep MQTT "$out/other-ca.err")"

    credentials open s3cret 644
    tls_run open-credentials --mqtt-cafile "$tls/ca.crt" --mqtt-credentials "$out/open"
    [ "$status" = 2 ] || fail "credentials readable by others: exit status $status, expected 2"
    grep -qF "$out/open" "$out/open-credentials.err" || fail "the refusal does not name the file: $(cat "$out/open-credentials.err")"
    ! grep -q s3cret "$out/open-credentials.err" || fail "the refusal quotes the password"
    [ ! -s "$out/sim-0-$((boards[0] - 1)).log" ] || fail "frames were sent: $(head -n 3 "$out/sim-0-$((boards[0] - 1)).log")"
    pass
    ;;

unreachable)
    # One good board and one that changes a byte on read-back: status 1.
    # run NAME [OPTION...]: both slots' fresh boards at once, timed.
    run() {
        local name=$1 started
        shift
        board_stop 0; board_stop 1
        board_start 0
        board_start 1 --corrupt-page 100
        started=$(now_ms)
        status=0
        ip netns exec "$QUARNEL_NS_PROGRAM" timeout 120 "$build/quarnel-flash" --device "$(slot_name 0)" \
            --device "$(slot_name 1)" --report "$out/$name.jsonl" "$@" "$firmware" \
            >"$out/$name.out" 2>"$out/$name.err" || status=$?
        took=$(($(now_ms) - started))
    }
    # The longest update in a report, in milliseconds.
    longest() {
        jq -rs 'map(((.finished | sub("\\.[0-9]+Z$"; "Z") | fromdate) * 1000 + (.finished | capture("\\.(?<ms>[0-9]{3})") .ms | tonumber))
                   - ((.started | sub("\\.[0-9]+Z$"; "Z") | fromdate) * 1000 + (.started | capture("\\.(?<ms>[0-9]{3})") .ms | tonumber)))
                | max' "$1"
    }
    run baseline
    [ "$status" = 1 ] || fail "baseline: exit status $status, expected 1"
    base_took=$took base_longest=$(longest "$out/baseline.jsonl")
    # No route at all; and an address on a link where nobody answers, so
    # that connecting hangs until the kernel gives up.
    for broker in 10.255.0.1 192.168.1.99; do
        name=unreachable-${broker//./-}
        run "$name" --mqtt "mqtt://$broker" --mqtt-topic "$prefix" --mqtt-wait 1
        [ "$status" = 1 ] || fail "$name: exit status $status, expected the devices' 1"
        jq -se 'map(.result) | sort == ["failed", "verified"]' "$out/$name.jsonl" >/dev/null ||
            fail "$name: results $(jq -r .result "$out/$name.jsonl" | tr '\n' ' ')"
        l=$(longest "$out/$name.jsonl")
        ((l < 2 * base_longest + 1000)) || fail "$name: an update took $l ms, without the broker $base_longest ms"
        # --mqtt-wait 1 at the end, and some room for a loaded machine.
        ((took < 2 * base_took + 1000 + 1000 + 2000)) || fail "$name: the run took $took ms, without --mqtt $base_took ms"
        # Connecting to a host that never answers may outlast the run: its
        # end says what was left undelivered, whatever was said before.
        if [ "$broker" = 10.255.0.1 ]; then
            grep -qF "quarnel-flash: MQTT broker mqtt://$broker:1883: cannot connect: Network is unreachable; " "$out/$name.err" ||
                fail "$name: the broker's absence was not said: $(grep MQTT "$out/$name.err")"
        fi
        grep -qxF "quarnel-flash: MQTT broker mqtt://$broker:1883: 2 records not acknowledged within 1 s; they wait in the report for the next run with --mqtt" "$out/$name.err" ||
            fail "$name: the records left undelivered were not said: $(grep MQTT "$out/$name.err")"
        offset=$(offset_path "$out/$name.jsonl" "$broker" 1883)
        [ "$(offset_of "$offset")" = 0 ] || fail "$name: the offset moved to $(offset_of "$offset")"
        echo "$name: $took ms (without --mqtt $base_took ms), longest update $l ms (without $base_longest ms)"
    done
    pass
    ;;

*) echo "factory.sh: no scenario '$scenario'" >&2; exit 2 ;;
esac
