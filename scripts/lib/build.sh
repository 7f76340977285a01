# Configures and builds into $build; sourced by the scripts.
#
#   build_quarnel              configures, then builds everything
#   build_quarnel TARGET...    configures, then builds only the targets named
#   configure_quarnel, compile_quarnel [TARGET...]   the two steps apart
#
# The configure step's own report goes to $build/configure.log and is shown
# when the step fails; its warnings and errors show as they come. The build
# shows its progress.
configure_quarnel() {
    mkdir -p "$build"
    if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUARNEL_CMAKE_ARGS:-} \
            >"$build/configure.log"; then
        cat "$build/configure.log" >&2
        return 1
    fi
}
compile_quarnel() { cmake --build "$build" ${1:+--target "$@"}; }
build_quarnel() { configure_quarnel && compile_quarnel "$@"; }
