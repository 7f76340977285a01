#!/usr/bin/env bash
# The fault matrix's control: a matrix that cannot fail proves nothing, so
# it is run against a test build whose compare is blind
# (-DQUARNEL_TEST_BLIND_COMPARE=ON: "Verify successful" whatever was read
# back), and each of its honesty checks must catch that build lying:
#
#   byte-changed, misnumbered-page   an altered answer was taken
#   write-not-taken                  the flash differs (a write acknowledged,
#                                    not programmed: the page keeps the
#                                    inverted image the device starts from)
#   stop-after-read-50               pages never read back
#
#   scripts/testnet tests/e2e/faultmatrix-control.sh BLIND_BUILD_DIR ARTIFACT_DIR
#
# Exits 0 ("control passed") only when the matrix failed and every one of
# those rows showed a false success of its kind; the matrix's own table is
# kept in ARTIFACT_DIR/control/fault-matrix/table.txt.
set -euo pipefail

build=$1 artifacts=$2/control
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$artifacts"

# row | the finding it must show
checks=(
    "byte-changed|altered:100"
    "misnumbered-page|altered:77"
    "write-not-taken|flash"
    "stop-after-read-50|unanswered:51-223"
)

version=$(ip netns exec "$QUARNEL_NS_PROGRAM" "$build/quarnel-flash" --version 2>&1 || true)
case $version in
*"blind-compare test build"*) ;;
*) echo "note: $build/quarnel-flash does not say it is a blind-compare test build ($version)" ;;
esac

rows=()
for check in "${checks[@]}"; do rows+=("${check%%|*}"); done
status=0
"$root/tests/e2e/faultmatrix.sh" "$build" "$artifacts" "${rows[@]}" || status=$?
runs=$artifacts/fault-matrix/runs.txt

# runs.txt: name seed status seconds findings...
missing=()
for check in "${checks[@]}"; do
    row=${check%%|*} finding=${check#*|}
    gawk -v row="$row" -v finding="$finding" '
        $1 == row && $3 == 0 { for (i = 5; i <= NF; i++) if ($i == finding) found = 1 }
        END { exit !found }' "$runs" || missing+=("$row ($finding)")
done

if ! grep -qE '^[^ ]+ [^ ]+ 0 [^ ]+ [^-]' "$runs"; then
    echo "control failed: no false successes seen"
    exit 1
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "control failed: no false success caught in ${missing[*]}"
    exit 1
fi
if [ "$status" = 0 ]; then
    echo "control failed: the matrix passed although it saw false successes"
    exit 1
fi
echo "control passed: every honesty check caught the blind compare"
