# The Debian packages the build, the tests and the demo need; sourced by
# the scripts. install_missing_packages runs apt-get only when one is missing.

quarnel_packages=(
    cmake ninja-build g++ clang libclang-rt-dev binutils dpkg-dev file
    python3-intelhex
    qt6-base-dev qt6-base-dev-tools
    iproute2 util-linux procps gawk
    xvfb xdotool x11-utils imagemagick fonts-liberation2
    jq python3 python3-jsonschema clang-format openssl
    pkgconf
    libpcap-dev
    tshark
    tcpdump
    help2man
    man-db
    bash-completion
    desktop-file-utils
    lintian
    systemd
    mosquitto mosquitto-clients libmosquitto-dev
    libsodium-dev minisign
)

install_missing_packages() {
    local missing=() p
    for p in "${quarnel_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}
