# Helpers for the end-to-end scripts; sourced with $build, $out set.

source "$(dirname "${BASH_SOURCE[0]}")/devicelog.sh"

# Run in the program's or the device's host. Background jobs call
# `ip netns exec` directly so that $! is the program itself (it execs).
P() { ip netns exec "$QUARNEL_NS_PROGRAM" "$@"; }

# Runs quarnel-flash in the program host with piped output; its status in
# $status, its output in $out/NAME.out and $out/NAME.err.
flash() {
    local name=$1; shift
    status=0
    P timeout 120 "$build/quarnel-flash" "$@" >"$out/$name.out" 2>"$out/$name.err" || status=$?
}
# expect_status STATUS NAME: NAME is an artefact, or NAME.err is.
expect_status() {
    local file=$out/$2
    [ -e "$file" ] || file=$out/$2.err
    [ "$status" = "$1" ] ||
        fail "$2: exit status $status, expected $1 ($(tail -n 3 "$file" 2>/dev/null | tr '\r' '\n' | tail -n 3))"
}
expect_in() { grep -qF -- "$2" "$out/$1" || fail "\"$2\" missing from $1: $(tail -n 3 "$out/$1")"; }
# Frames the device received, from its log.
frames_received() { awk '$2 == "rx"' "$out/sim.log" | wc -l; }

pids=()
cleanup_e2e() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup_e2e EXIT

fail() {
    echo "FAIL [$scenario]: $*" >&2
    echo "--- simulator log tail:" >&2; tail -n 5 "$out/sim.log" >&2 2>/dev/null || true
    for f in "$out"/*.err; do [ -s "$f" ] && { echo "--- $f:" >&2; tail -n 20 "$f" >&2; }; done
    shot failure 2>/dev/null || true
    if [ -n "${DISPLAY:-}" ]; then
        echo "--- windows on $DISPLAY:" >&2
        P xwininfo -root -tree 2>&1 | grep -E '"' | head -n 15 >&2 || true
    fi
    local name pid
    for name in "${!program_pid[@]}"; do
        pid=$(pgrep -P "${program_pid[$name]}" 2>/dev/null || echo "${program_pid[$name]}")
        echo "--- $name (pid $pid): $(tr '\0' ' ' <"/proc/$pid/environ" 2>/dev/null | grep -o 'DISPLAY=[^ ]*\|QT_[A-Z_]*=[^ ]*' | tr '\n' ' ')" >&2
        ls -l "/proc/$pid/fd" 2>/dev/null | grep -c socket >&2 || true
    done
    exit 1
}
pass() { echo "PASS [$scenario] (artefacts in $out)"; exit 0; }

start_sim() {
    ip netns exec "$QUARNEL_NS_DEVICE" "$build/quarnel-devicesim" --address "$QUARNEL_DEVICE_IP" --log "$out/sim.log" --dump "$out/flash.bin" "$@" \
        2>"$out/sim.err" &
    sim_pid=$!; pids+=("$sim_pid")
    local i
    for i in $(seq 100); do grep -q listening "$out/sim.err" 2>/dev/null && return 0; sleep 0.05; done
    fail "the simulator did not start"
}
stop_sim() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }

# Xvfb, with -noreset: an X server resets when its last client leaves, and a
# client that connects just then (the program, after a readiness check) loses
# its connection. No window manager: Qt centres its own windows, and focus
# is set directly.
start_display() {
    exec 4>"$out/display"
    ip netns exec "$QUARNEL_NS_PROGRAM" Xvfb -displayfd 4 -screen 0 800x600x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    pids+=($!)
    local i
    for i in $(seq 200); do [ -s "$out/display" ] && break; sleep 0.05; done
    exec 4>&-
    export DISPLAY=":$(cat "$out/display")"
    for i in $(seq 100); do P xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.05; done
    fail "no X display"
}

declare -A program_pid
start_quarnel() {
    XDG_RUNTIME_DIR="$out/runtime" QT_LOGGING_RULES="quarnel.dialogs.info=true" \
        ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel" >"$out/$1.out" 2>"$out/$1.err" &
    program_pid[$1]=$!; pids+=($!)
}
alive() { kill -0 "${program_pid[$1]}" 2>/dev/null; }
wait_exit() {
    local i
    for i in $(seq $(($2 * 20))); do alive "$1" || return 0; sleep 0.05; done
    return 1
}
exit_code() { local rc=0; wait "${program_pid[$1]}" || rc=$?; echo "$rc"; }
said() { grep -qF "$2" "$out/$1.err"; }
expect_said() { said "$1" "$2" || fail "expected the program to show \"$2\""; }

# The id of the first window whose name matches, within a time limit.
wait_window() {
    local i id
    for i in $(seq $(($2 * 10))); do
        id=$(P xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

# Typing and keys go through XTEST to the focused window: events sent to a
# window directly can leak a stray Return into the next modal box.
focus() { P xdotool windowfocus --sync "$1" >/dev/null 2>&1 || true; }
key() { focus "$1"; P xdotool key "$2"; }
type_into() {
    focus "$1"
    P xdotool type --delay 5 "$2"
    P xdotool key Return
}
click() { P xdotool mousemove --window "$1" "$2" "$3" click 1; }
shot() { P import -window root "$out/$1.png"; }

count_logged() { grep -c "$1" "$out/sim.log" 2>/dev/null || true; }
sleep_until_logged() {
    local i
    for i in $(seq $(($2 * 20))); do grep -q "$1" "$out/sim.log" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}
# Waits for n more version answers than there are now: by then the window
# has seen one after loading its file.
wait_version_answers() {
    local target=$(($(count_logged 'tx e7') + $1)) i
    for i in $(seq $(($2 * 20))); do [ "$(count_logged 'tx e7')" -ge "$target" ] && return 0; sleep 0.05; done
    return 1
}

# The commands the device received, runs collapsed: "e6x3 e7x9 e3 e1x224 ...";
# --resends-merged as for requests_logged.
command_sequence() {   # [--resends-merged]
    requests_logged "$out/sim.log" "$@" | awk '{ print $1 }' | uniq -c |
        awk '{ printf "%s%s%s", sep, $2, ($1 > 1 ? "x" $1 : ""); sep = " " }'
}
expect_log_sequence() {   # [--resends-merged]
    command_sequence "$@" | grep -Eq '^e6(x[0-9]+)? e7(x[0-9]+)? e3 e1x224 e3 e2x224( e7(x[0-9]+)?)? e5$'
}

# Pages 0..223 of the dumped flash against the file as binutils reads it.
expect_flash_matches() {
    local i
    for i in $(seq 100); do [ -s "$out/flash.bin" ] && break; sleep 0.05; done
    objcopy -I ihex -O binary --gap-fill 0xFF --pad-to 0xE000 "$1" "$out/expected.bin"
    cmp -n 57344 "$out/expected.bin" "$out/flash.bin" >/dev/null
}
