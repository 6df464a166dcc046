#!/usr/bin/env bash
# Builds the .deb from a finished build, unpacks it into a scratch root, checks its contents and
# dependencies, and starts the unpacked program under a virtual X server until its window appears.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/*.deb)
root=$scratch/root
dpkg-deb -x "$deb" "$root"

fail() { echo "FAIL: $*" >&2; exit 1; }
for f in usr/bin/vorelin usr/share/applications/vorelin.desktop usr/share/metainfo/org.vorelin.Vorelin.metainfo.xml \
         usr/share/icons/hicolor/48x48/apps/vorelin.png usr/share/icons/hicolor/256x256/apps/vorelin.png; do
    [ -e "$root/$f" ] || fail "$f missing from the package"
done
exe=$(readlink -f "$root/usr/bin/vorelin")
[ -x "$exe" ] || fail "usr/bin/vorelin does not lead to an executable"
[ -f "$(dirname "$exe")/icon.ico" ] || fail "icon.ico is not beside the executable"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libssl3; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$root/usr/share/applications/vorelin.desktop"; fi

# The program has no command line; seeing its top-level window on the X server is the proof it started.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$1" & pid=$!
    for _ in $(seq 100); do
        if xwininfo -root -tree 2>/dev/null | grep -q "Vorelin"; then kill $pid; wait $pid 2>/dev/null; exit 0; fi
        kill -0 $pid 2>/dev/null || { echo "FAIL: the program exited" >&2; exit 1; }
        sleep 0.1
    done
    kill $pid; echo "FAIL: no window within 10 s" >&2; exit 1' _ "$root/usr/bin/vorelin"
echo "package: $(basename "$deb"), Depends: $depends"
