# Configures and builds into $build; sourced by the scripts.
#
#   build_quarnel              everything
#   build_quarnel TARGET...    only the targets named (and what they need)
#
# The configure step's own report goes to $build/configure.log and is shown
# when the step fails; its warnings and errors show as they come. The build
# shows its progress.
build_quarnel() {
    mkdir -p "$build"
    if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUARNEL_CMAKE_ARGS:-} \
            >"$build/configure.log"; then
        cat "$build/configure.log" >&2
        return 1
    fi
    cmake --build "$build" ${1:+--target "$@"}
}
