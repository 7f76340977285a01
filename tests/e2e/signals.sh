#!/usr/bin/env bash
# End-to-end tests of quarnel-flash when it is stopped by a signal or loses
# its output, against the simulated device in the two-host network of
# scripts/testnet. Each case looks at three things: what the program said,
# its exit status, and what the device saw (the frames in its log and the
# flash it dumped).
#
#   scripts/testnet tests/e2e/signals.sh SCENARIO BUILD_DIR ARTIFACT_DIR
set -euo pipefail

scenario=$1 build=$2 out=$3/signals-$1
root=$(cd "$(dirname "$0")/../.." && pwd)
firmware=$root/examples/sample-firmware.qvx
rm -rf "$out" && mkdir -p "$out/runtime" && chmod 700 "$out/runtime"
export XDG_RUNTIME_DIR="$out/runtime"
source "$root/tests/e2e/lib.sh"

PageSize=256 Pages=224


# Starts quarnel-flash in the background with its output in $out/NAME.*;
# `ip netns exec` execs, so $flash_pid is the program itself.
start_flash() {
    local name=$1; shift
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" "$@" >"$out/$name.out" 2>"$out/$name.err" &
    flash_pid=$!; pids+=("$flash_pid")
}
# Frames of one command (e1 writes, e2 reads, e5 goodbyes) the device received.
received() { awk -v c="$1" '$2 == "rx" && $3 == c' "$out/sim.log" 2>/dev/null | wc -l; }
# Waits for at least N such frames, polling within a bound of STEPS x 50 ms.
wait_frames() {
    local command=$1 n=$2 steps=${3:-400}
    for _ in $(seq "$steps"); do
        [ "$(received "$command")" -ge "$n" ] && return 0
        sleep 0.05
    done
    fail "the device received fewer than $n $command frames: $(command_sequence)"
}
# The program's exit status in $status, once it has ended within a bound of
# STEPS x 50 ms.
wait_flash() {
    local steps=${1:-400}
    for _ in $(seq "$steps"); do kill -0 "$flash_pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$flash_pid" 2>/dev/null && fail "the program did not end"
    status=0
    wait "$flash_pid" || status=$?
}

# The dumped flash: pages 0..n-1 as in the file, the rest still erased.
expect_flash_prefix() {
    local pages=$1
    for _ in $(seq 100); do [ -s "$out/flash.bin" ] && break; sleep 0.05; done
    objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/expected.bin"
    cmp -n $((pages * PageSize)) "$out/expected.bin" "$out/flash.bin" >/dev/null ||
        fail "the device's first $pages pages differ from the file"
    head -c $(((Pages - pages) * PageSize)) /dev/zero | tr '\0' '\377' >"$out/erased.bin"
    cmp -n $(((Pages - pages) * PageSize)) -i $((pages * PageSize)):0 "$out/flash.bin" "$out/erased.bin" >/dev/null ||
        fail "the device's flash after page $((pages - 1)) is not as it was"
    # The sample's last pages hold data: what was not written shows.
    ! cmp -s "$out/expected.bin" "$out/flash.bin" || fail "the whole file reached the device"
}

# A finished update as the device saw it: every page written and read (a page
# sent again right after itself, as a busy host may, counts once), goodbye.
expect_whole_update() {
    expect_log_sequence --resends-merged || fail "unexpected command sequence: $(command_sequence)"
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
}

# interrupt_run SIGNAL CODE WHERE CONSEQUENCE SEQUENCE: the signal once the
# device has received 20 frames of CODE; the program must end with 130 and
# say where it stopped and what that means, the device must have been told
# goodbye (SEQUENCE), and the page named must be one the device
# acknowledged: it received that page's frame and at most the next one,
# whose answer may still have been on its way. Leaves the count in $count.
interrupt_run() {
    local signal=$1 code=$2 where=$3 consequence=$4 sequence=$5 page
    start_sim --latency 20
    start_flash run --retries 0 "$firmware"
    wait_frames "$code" 20
    kill "-$signal" "$flash_pid"
    wait_flash
    stop_sim
    expect_status 130 run
    grep -E "^interrupted $where after page [0-9]+ of 0-223: $consequence\$" "$out/run.err" >/dev/null ||
        fail "no interruption line $where: $(tail -n 3 "$out/run.err")"
    [ ! -s "$out/run.out" ] || fail "a verdict on standard output: $(cat "$out/run.out")"
    page=$(sed -n "s/^interrupted $where after page \([0-9]*\) .*/\1/p" "$out/run.err")
    count=$(received "$code")
    ((page >= 18 && page < 223)) || fail "interrupted after page $page"
    ((count >= page + 1 && count <= page + 2)) || fail "interrupted after page $page, the device received $count"
    command_sequence | grep -Eq "$sequence" || fail "unexpected command sequence: $(command_sequence)"
}

# Standard error into a FIFO that is already full and that nobody reads, as
# a pipe to a hung program or a terminal stopped with Ctrl-S: fd 7 holds it
# open for reading and reads nothing. The fill is NUL bytes, which the
# program never writes, so they are told apart when it is read at last.
stall_stderr() {
    mkfifo "$out/stderr.fifo"
    exec 7<>"$out/stderr.fifo"
    # Written without waiting until the pipe takes no more.
    dd if=/dev/zero of="$out/stderr.fifo" bs=4096 count=1024 oflag=nonblock status=none 2>/dev/null || true
}
# start_stalled NAME ARGS: quarnel-flash with standard error into that FIFO.
start_stalled() {
    local name=$1; shift
    ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" "$@" >"$out/$name.out" 2>"$out/stderr.fifo" 7>&- &
    flash_pid=$!; pids+=("$flash_pid")
}
# The reader comes at last: what the program says lands in $out/NAME.err.
read_stalled() {
    tr -d '\0' <"$out/stderr.fifo" >"$out/$1.err" 7>&- &
    reader_pid=$!; pids+=("$reader_pid")
    exec 7>&-
}
# Waits, within a generous bound, until the device has been told goodbye.
wait_goodbye() { wait_frames e5 1 1200; }
# The program's exit status in $status, once it and the reader have ended.
wait_stalled() {
    wait_flash 1200
    wait "$reader_pid" || true
}
expect_dropped_note() {
    grep -Eq '^quarnel-flash: [0-9]+ progress lines? dropped: standard error was not read fast enough$' "$out/$1.err" ||
        fail "no word of dropped lines: $(tail -n 3 "$out/$1.err")"
}

case $scenario in
sighup-write)
    # 20 ms an answer: a write run of some 4.5 s, the signal well inside it.
    interrupt_run HUP e1 "in the write run" "the device's firmware is now incomplete" \
        '^e6(x[0-9]+)? e7(x[0-9]+)? e3 e1x[0-9]+ e5$'
    # Told goodbye after the last write, and never asked to read.
    expect_flash_prefix "$count"
    ;;
sigterm-read)
    interrupt_run TERM e2 "in the read-back" "the firmware was written but not verified" \
        '^e6(x[0-9]+)? e7(x[0-9]+)? e3 e1x224 e3 e2x[0-9]+ e5$'
    # The write run was whole: only its check is missing.
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    ;;
broken-pipe)
    # A reader that leaves after its first bytes: every later write fails
    # with EPIPE, which must not end the update. 5 ms an answer keeps the
    # run going for seconds after the reader has gone.
    start_sim --latency 5
    set +e
    P timeout 120 "$build/quarnel-flash" --retries 0 "$firmware" 2>&1 | head -c 1 >"$out/both.head"
    status=${PIPESTATUS[0]}
    set -e
    stop_sim
    [ "$status" != 141 ] || fail "killed by SIGPIPE"
    expect_status 1 both
    [ "$(cat "$out/both.head")" = F ] || fail "the reader got \"$(cat "$out/both.head")\""
    expect_whole_update

    # Progress into a pipe that closes after two lines; the verdict, on
    # standard output, still arrives.
    start_sim --latency 5
    set +e
    P timeout 120 "$build/quarnel-flash" --retries 0 "$firmware" 2>&1 >"$out/err-pipe.out" | head -n 2 >"$out/err-pipe.head"
    status=${PIPESTATUS[0]}
    set -e
    stop_sim
    expect_status 1 err-pipe
    [ "$(wc -l <"$out/err-pipe.head")" = 2 ] || fail "the reader got: $(cat "$out/err-pipe.head")"
    expect_in err-pipe.head "Flash Loader v2.01"
    [ "$(cat "$out/err-pipe.out")" = "Verify successful" ] || fail "standard output: $(cat "$out/err-pipe.out")"
    expect_whole_update

    # A pipe whose reader is gone before the program starts: a FIFO opened
    # both ways, written through a second descriptor, its reading side closed.
    start_sim
    mkfifo "$out/fifo"
    # shellcheck disable=SC2094 # both ends of one FIFO, on purpose
    exec 8<>"$out/fifo" 9>"$out/fifo"
    exec 8<&-
    status=0
    P timeout 120 "$build/quarnel-flash" --retries 0 "$firmware" >&9 2>"$out/no-reader.err" || status=$?
    exec 9>&-
    stop_sim
    [ "$status" != 141 ] || fail "killed by SIGPIPE"
    expect_status 1 no-reader
    expect_in no-reader.err "quarnel-flash: output lost: standard output could not be written"
    expect_in no-reader.err "Flash Loader v2.01"
    expect_whole_update
    ;;
full-output)
    # Standard output refuses every write (/dev/full), or is closed: the
    # update is done all the same and the loss told on standard error.
    for case in full closed; do
        start_sim
        status=0
        if [ "$case" = full ]; then
            P timeout 120 "$build/quarnel-flash" "$firmware" >/dev/full 2>"$out/$case.err" || status=$?
        else
            P timeout 120 "$build/quarnel-flash" "$firmware" >&- 2>"$out/$case.err" || status=$?
        fi
        stop_sim
        expect_status 1 "$case"
        expect_in "$case.err" "Flash Loader v2.01"
        [ "$(tail -n 1 "$out/$case.err")" = "quarnel-flash: output lost: standard output could not be written" ] ||
            fail "$case: last line on standard error: $(tail -n 1 "$out/$case.err")"
        expect_whole_update
    done
    # Standard error closed: nothing to tell the loss on but the status.
    start_sim
    status=0
    P timeout 120 "$build/quarnel-flash" "$firmware" >"$out/closed-err.out" 2>&- || status=$?
    stop_sim
    expect_status 1 closed-err
    [ "$(cat "$out/closed-err.out")" = "Verify successful" ] || fail "standard output: $(cat "$out/closed-err.out")"
    expect_whole_update
    ;;
sim-help)
    # Help prints and ends before the simulator binds or says it listens.
    for option in --help -h --version; do
        status=0
        ip netns exec "$QUARNEL_NS_DEVICE" timeout 10 "$build/quarnel-devicesim" --address "$QUARNEL_DEVICE_IP" "$option" \
            >"$out/help.out" 2>"$out/help.err" || status=$?
        expect_status 0 help
        case $option in
            --version) expect_in help.out "quarnel-devicesim " ;;
            *) expect_in help.out "--stop-after-write" ;;
        esac
        ! grep -q listening "$out/help.err" "$out/help.out" || fail "'$option' started the simulator"
    done
    ;;
write-incomplete)
    # The device holds the file already and stops answering after page 10
    # of the write run: without retries the write run fails, the read-back
    # matches. A match does not make up for pages never acknowledged.
    objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$firmware" "$out/image.bin"
    start_sim --image "$out/image.bin" --stop-after-write 10
    status=0
    P timeout 120 "$build/quarnel-flash" --retries 0 "$firmware" >"$out/run.out" 2>"$out/run.err" || status=$?
    stop_sim
    expect_status 1 run
    expect_in run.err "No data from device"
    expect_in run.err "the write run did not complete, although the read-back matched"
    ! grep -q "output lost" "$out/run.err" || fail "output lost: $(cat "$out/run.err")"
    [ ! -s "$out/run.out" ] || fail "standard output claims a result: $(cat "$out/run.out")"
    # Pages 0-10 answered, page 11 sent once and never answered, then every
    # page read back.
    command_sequence | grep -Eq '^e6(x[0-9]+)? e7(x[0-9]+)? e3 e1x12 e3 e2x224( e7(x[0-9]+)?)? e5$' ||
        fail "unexpected command sequence: $(command_sequence)"
    [ "$(awk '$2 == "tx" && $3 == "e1"' "$out/sim.log" | wc -l)" = 11 ] || fail "not 11 write answers"
    expect_flash_matches "$firmware" || fail "the device's flash differs from the file"
    ;;
stalled-stderr)
    # -v says something about every frame, and nobody takes it: the update
    # goes on at its own pace all the same, its progress is dropped, and the
    # verdict is not.
    start_sim
    stall_stderr
    start_stalled run -v --retries 0 "$firmware"
    wait_goodbye
    expect_whole_update
    read_stalled run
    wait_stalled
    stop_sim
    expect_status 0 run
    [ "$(cat "$out/run.out")" = "Verify successful" ] || fail "standard output: $(cat "$out/run.out")"
    expect_dropped_note run
    ! grep -q "output lost" "$out/run.err" || fail "output lost: $(tail -n 3 "$out/run.err")"
    ;;
stalled-stderr-sigterm)
    # A signal while nobody reads standard error is acted on at once: the
    # device is told goodbye long before the write run could have ended
    # (224 pages at 20 ms each), and what the program says of it waits for
    # the reader.
    start_sim --latency 20
    stall_stderr
    start_stalled run -v --retries 0 "$firmware"
    wait_frames e1 20
    kill -TERM "$flash_pid"
    wait_goodbye
    count=$(received e1)
    ((count < 200)) || fail "the write run went on after the signal: $count pages"
    command_sequence | grep -Eq '^e6(x[0-9]+)? e7(x[0-9]+)? e3 e1x[0-9]+ e5$' ||
        fail "unexpected command sequence: $(command_sequence)"
    read_stalled run
    wait_stalled
    stop_sim
    expect_status 130 run
    grep -Eq "^interrupted in the write run after page [0-9]+ of 0-223: the device's firmware is now incomplete\$" \
        "$out/run.err" || fail "no interruption line: $(tail -n 3 "$out/run.err")"
    expect_dropped_note run
    ;;
*)
    fail "no such scenario"
    ;;
esac
pass
