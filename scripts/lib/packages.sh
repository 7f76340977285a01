# The Debian packages the build, the demo and the tests need; sourced by
# the scripts. install_missing_packages [PACKAGE...] runs apt-get only when
# one of them (by default, of all the lists) is missing.

# To configure and build the programs (and the tests, which build with them).
build_packages=(
    cmake ninja-build g++ pkgconf
    qt6-base-dev qt6-base-dev-tools
    libpcap-dev libmosquitto-dev libsodium-dev libssl-dev
    qt6-httpserver-dev qt6-websockets-dev
    help2man dpkg-dev
)

# To run the demo's update in a test network of its own; the window under
# Xvfb (scripts/demo --xvfb) needs the second list too.
demo_packages=(iproute2 util-linux x11-utils)
demo_xvfb_packages=(xvfb xdotool imagemagick fonts-liberation2 binutils procps)

# To run the whole suite, CI's sanitizer and fuzz builds and its checks.
test_packages=(
    clang libclang-rt-dev binutils file
    python3 python3-intelhex python3-jsonschema jq gawk
    iproute2 util-linux procps
    libjs-chart.js curl chromium chromium-driver python3-selenium
    xvfb xdotool x11-utils imagemagick fonts-liberation2
    clang-format openssl
    tshark tcpdump
    man-db bash-completion desktop-file-utils lintian systemd
    mosquitto mosquitto-clients
    minisign
)

install_missing_packages() {
    local missing=() p
    [ $# -gt 0 ] || set -- "${build_packages[@]}" "${demo_packages[@]}" "${demo_xvfb_packages[@]}" "${test_packages[@]}"
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}
