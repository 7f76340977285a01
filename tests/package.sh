#!/usr/bin/env bash
# What a user gets from the Debian packages, checked on the packages:
#
#   tests/package.sh packages BUILD_DIR   build both .debs with cpack and check them
#   tests/package.sh usage BUILD_DIR      every option the tools' --help lists is
#                                         in README.md, their manual pages and
#                                         their completion
#
# Each check is a function in the table at the end; all of them run, and each
# failure says what is wrong. Running the tools for --help is safe: they print
# it and exit before they open a socket.
set -uo pipefail

mode=${1:?mode: packages or usage}
build=$(cd "${2:?build folder}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$build/$mode-check
export LC_ALL=C.UTF-8 LANG=C.UTF-8

failures=0 passed=0
fail() { echo "  FAIL: $*"; failed=1; }
need() {
    local tool
    for tool; do
        command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/test installs it (scripts/lib/packages.sh)"; exit 1; }
    done
}

# The long options of a tool's --help, without the three every Qt program has.
long_options() {
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$build/$1" --help | awk '
        /^Options:/ { on = 1; next }
        /^[^ ]/     { on = 0 }
        on && /^  -/ && !/Displays (help on commandline options|help including Qt specific options|version information)\./ {
            if (match($0, /--[A-Za-z0-9][A-Za-z0-9-]*/)) print substr($0, RSTART, RLENGTH)
        }'
}
# Whether FILE names OPTION as a word of its own (--port is not in --local-port).
names_option() { grep -qE -- "(^|[^A-Za-z0-9-])$2([^A-Za-z0-9-]|\$)" "$1"; }

# ---- packages -------------------------------------------------------------

window_deb="" tools_deb=""
contents() { dpkg-deb -c "$1" | awk '{ print substr($6, 2) }' | sed 's,/$,,'; }
field() { dpkg-deb -f "$1" "$2"; }

check_packages_build() {
    rm -rf "$work" && mkdir -p "$work/debs"
    if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log"
        fail "cpack did not build the packages"
        return
    fi
    local debs
    debs=$(cd "$work/debs" && ls ./*.deb | sed 's,^\./,,')
    echo "$debs" | sed 's/^/  built /'
    window_deb=$(ls "$work"/debs/quarnel_*.deb 2>/dev/null)
    tools_deb=$(ls "$work"/debs/quarnel-tools_*.deb 2>/dev/null)
    [ -n "$window_deb" ] || fail "no quarnel package"
    [ -n "$tools_deb" ] || fail "no quarnel-tools package"
    [ "$(echo "$debs" | wc -l)" -eq 2 ] || fail "expected two packages, got: $debs"
    local deb
    for deb in $window_deb $tools_deb; do
        mkdir -p "$work/root/$(field "$deb" Package)"
        dpkg-deb -x "$deb" "$work/root/$(field "$deb" Package)"
    done
}

check_lintian() {
    lintian --fail-on error --display-info "$window_deb" "$tools_deb" >"$work/lintian.txt" 2>&1
    local status=$?
    sed 's/^/  /' "$work/lintian.txt"
    [ $status -eq 0 ] || fail "lintian reports errors (exit $status)"
    # Every warning that remains is one packaging/README.md explains.
    local tag
    for tag in $(awk '/^W: / { print $3 }' "$work/lintian.txt" | sort -u); do
        grep -q -- "$tag" "$source_dir/packaging/README.md" || fail "lintian warning $tag is not explained in packaging/README.md"
    done
}

check_split() {
    local completions window tools path
    completions=$(pkg-config --variable=completionsdir bash-completion)
    window=$(contents "$window_deb")
    tools=$(contents "$tools_deb")
    for path in /usr/bin/quarnel /usr/share/applications/quarnel.desktop \
                /usr/share/icons/hicolor/scalable/apps/quarnel.svg /usr/share/man/man1/quarnel.1.gz \
                /usr/share/doc/quarnel/copyright /usr/share/doc/quarnel/changelog.Debian.gz; do
        grep -qxF "$path" <<<"$window" || fail "quarnel lacks $path"
        grep -qxF "$path" <<<"$tools" && fail "quarnel-tools holds $path"
    done
    for path in /usr/bin/quarnel-flash /usr/bin/quarnel-devicesim \
                /usr/share/man/man1/quarnel-flash.1.gz /usr/share/man/man1/quarnel-devicesim.1.gz \
                "$completions/quarnel-flash" "$completions/quarnel-devicesim" \
                /usr/share/doc/quarnel-tools/copyright /usr/share/doc/quarnel-tools/changelog.Debian.gz \
                /usr/share/doc/quarnel-tools/examples/sample-firmware.qvx \
                /usr/share/doc/quarnel-tools/docs/report.md /usr/share/doc/quarnel-tools/docs/factory.md \
                /usr/share/doc/quarnel-tools/docs/station-page.md \
                /usr/share/doc/quarnel-tools/docs/report.schema.json /usr/share/doc/quarnel-tools/docs/events.schema.json; do
        grep -qxF "$path" <<<"$tools" || fail "quarnel-tools lacks $path"
        grep -qxF "$path" <<<"$window" && fail "quarnel holds $path"
    done
    if [ -e "$source_dir/packaging/wireshark/quarnel.lua" ]; then
        grep -q '/wireshark/plugins/quarnel\.lua$' <<<"$tools" || fail "quarnel-tools lacks the Wireshark dissector"
        grep -q 'quarnel\.lua$' <<<"$window" && fail "quarnel holds the Wireshark dissector"
    fi
    # dpkg refuses to install two packages that hold the same file.
    local shared
    shared=$(comm -12 <(cd "$work/root/quarnel" && find . ! -type d | sort) \
                      <(cd "$work/root/quarnel-tools" && find . ! -type d | sort))
    [ -z "$shared" ] || fail "files in both packages: $shared"
    # Each package's documents are in /usr/share/doc/<package>, spelt as the package.
    local docs
    docs=$(sed -n 's,^\(/usr/share/doc/[^/]*\).*,\1,p' <<<"$window" | sort -u)
    [ "$docs" = /usr/share/doc/quarnel ] || fail "quarnel's documents in: $docs"
    docs=$(sed -n 's,^\(/usr/share/doc/[^/]*\).*,\1,p' <<<"$tools" | sort -u)
    [ "$docs" = /usr/share/doc/quarnel-tools ] || fail "quarnel-tools' documents in: $docs"
}

# The record's and the events' schemas as shipped: the source's own, and
# schemas Debian's python3-jsonschema takes.
check_schemas() {
    local name shipped
    for name in report.schema.json events.schema.json; do
        shipped=$work/root/quarnel-tools/usr/share/doc/quarnel-tools/docs/$name
        cmp -s "$shipped" "$source_dir/docs/$name" || { fail "quarnel-tools' $name is not docs/$name"; continue; }
        /usr/bin/python3 -c 'import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.validators.validator_for(schema).check_schema(schema)' "$shipped" 2>&1 ||
            fail "$name is not a JSON Schema"
    done
}

# What the installed README.md points at (docs/..., packaging/README.md) is
# beside it, under the name it uses, in each package that holds it.
check_readme_pointers() {
    local package name names
    names=$(grep -o '`\(docs/[A-Za-z0-9_.-]\+\|packaging/README\.md\)`' "$source_dir/README.md" | tr -d '`' | sort -u)
    [ -n "$names" ] || fail "README.md points at no document"
    for package in quarnel quarnel-tools; do
        for name in $names; do
            cmp -s "$work/root/$package/usr/share/doc/$package/$name" "$source_dir/$name" ||
                fail "$package: README.md points at $name, which /usr/share/doc/$package does not hold as it is"
        done
    done
}

check_control_fields() {
    local deb package depends version changelog_version
    for deb in "$window_deb" "$tools_deb"; do
        package=$(field "$deb" Package)
        [ "$(field "$deb" Section)" = electronics ] || fail "$package: Section is $(field "$deb" Section)"
        [ "$(field "$deb" Priority)" = optional ] || fail "$package: Priority is $(field "$deb" Priority)"
        [ -n "$(field "$deb" Maintainer)" ] || fail "$package: no Maintainer"
        [ "$(field "$deb" Description | wc -l)" -ge 3 ] || fail "$package: no long description"
        version=$(field "$deb" Version)
        zcat "$work/root/$package/usr/share/doc/$package/changelog.Debian.gz" >"$work/changelog.$package"
        changelog_version=$(dpkg-parsechangelog -l "$work/changelog.$package" -S Version)
        [ "$changelog_version" = "$version" ] || fail "$package $version, its changelog at $changelog_version"
    done
    depends=$(field "$tools_deb" Depends)
    echo "  quarnel-tools Depends: $depends"
    grep -qE 'libqt6widgets|libqt6gui|qt6-qpa-plugins' <<<"$depends" && fail "quarnel-tools depends on the GUI: $depends"
    grep -q libqt6core6 <<<"$depends" || fail "quarnel-tools does not depend on Qt Core"
    grep -q libqt6network6 <<<"$depends" || fail "quarnel-tools does not depend on Qt Network"
    # The broker (and its TLS), the signatures, the trace and the station's
    # page (and its plot): packaging/README.md names them.
    local library
    for library in libmosquitto1 libsodium23 libssl libpcap0.8 libqt6httpserver6 libqt6websockets6 libjs-chart.js; do
        grep -q "$library" <<<"$depends" || fail "quarnel-tools does not depend on $library"
    done
    depends=$(field "$window_deb" Depends)
    echo "  quarnel Depends: $depends"
    grep -q qt6-qpa-plugins <<<"$depends" || fail "quarnel does not depend on a platform plugin"
    grep -q libqt6widgets6 <<<"$depends" || fail "quarnel's dependencies miss Qt Widgets"
    grep -q quarnel-tools <<<"$depends" && fail "quarnel depends on quarnel-tools"
    return 0
}

check_binaries_stripped() {
    local binary
    for binary in "$work"/root/quarnel/usr/bin/* "$work"/root/quarnel-tools/usr/bin/*; do
        file -b "$binary" | grep -q ', stripped' || fail "not stripped: ${binary#"$work"/root/}"
    done
}

check_desktop_entry() {
    local entry=$work/root/quarnel/usr/share/applications/quarnel.desktop output
    # It exits 0 on hints and warnings: anything it says is a failure.
    output=$(desktop-file-validate "$entry" 2>&1 && echo ok)
    [ "$output" = ok ] || fail "desktop-file-validate: $output"
    local icon
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -e "$work/root/quarnel/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon.svg"
}

check_manual_pages() {
    local page warnings text address
    address=$(sed -n 's/^#define QUARNEL_DEVICE_ADDRESS "\(.*\)"$/\1/p' "$build/generated/quarnel/config.h")
    for page in "$work"/root/quarnel/usr/share/man/man1/*.1.gz "$work"/root/quarnel-tools/usr/share/man/man1/*.1.gz; do
        warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
        text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
        for section in "EXIT STATUS" "NETWORK SAFETY" EXAMPLES "SEE ALSO"; do
            grep -q "^$section" <<<"$text" || fail "$(basename "$page") has no $section"
        done
        case $(basename "$page") in
            quarnel.1.gz | quarnel-flash.1.gz)
                grep -q "^SINGLE-INSTANCE LOCK" <<<"$text" || fail "$(basename "$page") has no SINGLE-INSTANCE LOCK" ;;
        esac
        grep -qF "$address" <<<"$text" || fail "$(basename "$page") does not name the device address $address"
    done
}

# Completes the words given, the last one being completed, with the packaged
# completion loaded as bash-completion loads it; prints the candidates.
complete_words() {
    local program=$1
    shift
    (cd "$work/files" && bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"; shift
        spec=$(complete -p "$1") || exit 1
        function=$(sed -n "s/.*-F \([^ ]*\) .*/\1/p" <<<"$spec")
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' \
        completion "$work/root/quarnel-tools$(pkg-config --variable=completionsdir bash-completion)/$program" \
        "$program" "$@")
}

check_completion() {
    mkdir -p "$work/files" && : >"$work/files/firmware.qvx"
    local got expected words
    # words to complete | what they complete to, in sorted order
    while IFS='|' read -r words expected; do
        got=$(eval "complete_words $words" | paste -sd' ')
        [ "$got" = "$expected" ] || fail "completing '$words': '$got', expected '$expected'"
    done <<'EOF'
quarnel-flash --ve|--verbose --verify-only --version
quarnel-flash --tr|--trace
quarnel-flash --trace ''|firmware.qvx
quarnel-flash --trace = fi|firmware.qvx
quarnel-flash --device ''|
quarnel-flash --check ''|firmware.qvx
quarnel-flash ''|firmware.qvx
quarnel-devicesim --stop|--stop-after-read --stop-after-write
quarnel-devicesim --image ''|firmware.qvx
quarnel-devicesim --seed ''|
EOF
    # After ADDRESS%, the interfaces of this host (its network namespace's),
    # the address kept.
    local offered name
    offered=$(complete_words quarnel-flash --device 10.0.0.1%)
    grep -qx '10.0.0.1%lo' <<<"$offered" || fail "completing '--device 10.0.0.1%': no 10.0.0.1%lo in '$offered'"
    for name in $offered; do
        ip link show "${name#10.0.0.1%}" >/dev/null 2>&1 || fail "completing '--device 10.0.0.1%': $name is no interface here"
    done
    offered=$(complete_words quarnel-flash --device 10.0.0.1%l)
    grep -qx '10.0.0.1%lo' <<<"$offered" && ! grep -qv '^10\.0\.0\.1%l' <<<"$offered" ||
        fail "completing '--device 10.0.0.1%l': '$offered'"
}

# The station service: in quarnel-tools, loadable by systemd as it stands
# (systemd-analyze wants its program to exist: it checks a copy that runs
# the packaged one, with the packaged manual page for Documentation=), and
# its sandbox as tight as systemd's own score says.
check_station_service() {
    local unit=/usr/lib/systemd/system/quarnel-station@.service example=/usr/share/doc/quarnel-tools/examples/station.conf
    local scanner=/usr/share/doc/quarnel-tools/examples/station-scanner.conf
    local tools window path
    tools=$(contents "$tools_deb")
    window=$(contents "$window_deb")
    for path in "$unit" "$example" "$scanner"; do
        grep -qxF "$path" <<<"$tools" || fail "quarnel-tools lacks $path"
        grep -qxF "$path" <<<"$window" && fail "quarnel holds $path"
    done
    local root=$work/root/quarnel-tools
    [ -f "$root$unit" ] || return 0
    grep -qxF 'ExecStart=/usr/bin/quarnel-flash --station --config /etc/quarnel/%i.conf' "$root$unit" ||
        fail "the unit's ExecStart is $(grep '^ExecStart=' "$root$unit")"
    [ -x "$root/usr/bin/quarnel-flash" ] || fail "no /usr/bin/quarnel-flash for the unit to run"
    mkdir -p "$work/systemd"
    sed "s,^ExecStart=/usr/bin/,ExecStart=$root/usr/bin/," "$root$unit" >"$work/systemd/quarnel-station@.service"
    local output
    # It exits 0 on some complaints (a setting it ignores): anything it says is a failure.
    output=$(cd "$work/systemd" &&
        MANPATH=$root/usr/share/man systemd-analyze verify ./quarnel-station@line3.service 2>&1 && echo ok)
    [ "$output" = ok ] || fail "systemd-analyze verify: $output"
    # Exposure from 0 (tight) to 10; it is 1.9 with systemd 252: above 2.0, a
    # setting was lost or loosened.
    output=$(cd "$work/systemd" &&
        systemd-analyze security --offline=yes --threshold=20 ./quarnel-station@line3.service 2>&1)
    local status=$?
    echo "  $(grep 'Overall exposure level' <<<"$output")"
    [ $status -eq 0 ] || fail "the station's sandbox scores above 2.0: $(grep 'Overall exposure' <<<"$output")"

    # With the scanner's drop-in, as packaging/README.md installs it: still
    # loadable, the serial devices allowed and nothing else opened up.
    mkdir -p "$work/systemd/quarnel-station@.service.d"
    cp "$root$scanner" "$work/systemd/quarnel-station@.service.d/scanner.conf"
    output=$(cd "$work/systemd" &&
        MANPATH=$root/usr/share/man systemd-analyze verify ./quarnel-station@line3.service 2>&1 && echo ok)
    [ "$output" = ok ] || fail "systemd-analyze verify with the scanner's drop-in: $output"
    output=$(cd "$work/systemd" &&
        systemd-analyze security --offline=yes --threshold=25 ./quarnel-station@line3.service 2>&1)
    status=$?
    echo "  with the scanner's drop-in: $(grep 'Overall exposure level' <<<"$output")"
    grep -q 'char-ttyACM:rw' <<<"$output" && grep -q 'runs with supplementary groups' <<<"$output" ||
        fail "the scanner's drop-in was not applied: $output"
    [ $status -eq 0 ] || fail "with the scanner's drop-in the sandbox scores above 2.5: $(grep 'Overall exposure' <<<"$output")"
    rm -r "$work/systemd/quarnel-station@.service.d"
}

# ---- usage ----------------------------------------------------------------

check_usage_documented() {
    local program option missing
    mkdir -p "$work"
    for program in quarnel-flash quarnel-devicesim; do
        missing=()
        # The page's source without its font changes and with plain hyphens.
        sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' "$build/packaging/man/$program.1" >"$work/$program.1.txt"
        for option in $(long_options "$program"); do
            names_option "$source_dir/README.md" "$option" || missing+=("$option")
            names_option "$work/$program.1.txt" "$option" ||
                fail "$program's manual page lacks $option"
            names_option "$build/packaging/completion/$program" "$option" ||
                fail "$program's completion lacks $option"
        done
        [ ${#missing[@]} -eq 0 ] || fail "README.md does not name these options of $program: ${missing[*]}"
    done
}

# Every option the example station config sets, and those its service's
# ExecStart gives, are quarnel-flash's. Until quarnel-flash reads configs
# there is nothing to compare with.
check_station_config_documented() {
    local options option
    options=$(long_options quarnel-flash)
    for option in --station --config $(sed -n 's/^[[:space:]]*\([A-Za-z0-9][A-Za-z0-9-]*\).*/--\1/p' \
                                              "$source_dir/packaging/systemd/example.conf" | sort -u); do
        grep -qx -- "$option" <<<"$options" || fail "the station's example config or unit names $option, which quarnel-flash lacks"
    done
}

# ---- the table --------------------------------------------------------------

case $mode in
    packages)
        need cpack dpkg-deb dpkg-parsechangelog lintian desktop-file-validate man file pkg-config systemd-analyze
        [ -f /usr/share/bash-completion/bash_completion ] || need bash-completion
        checks=(packages_build lintian split schemas readme_pointers control_fields binaries_stripped desktop_entry
                manual_pages completion station_service) ;;
    usage)
        checks=(usage_documented station_config_documented) ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

for check in "${checks[@]}"; do
    failed=0
    echo "== $check"
    "check_$check"
    if [ $failed -eq 0 ]; then
        passed=$((passed + 1))
    else
        failures=$((failures + 1))
        # Without packages the checks after the first have nothing to look at.
        [ "$check" = packages_build ] && break
    fi
done
echo "$mode: $passed passed, $failures failed"
[ $failures -eq 0 ]
