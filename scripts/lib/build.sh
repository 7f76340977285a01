# Configures and builds into $build; sourced by the scripts.
build_quarnel() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUARNEL_CMAKE_ARGS:-} >/dev/null
    cmake --build "$build"
}
