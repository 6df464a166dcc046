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
for lib in libqt6widgets6 libssl3 qt6-translations-l10n; do
    grep -qw "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qw qt6-wayland <<<"$recommends" || fail "Recommends lacks qt6-wayland: $recommends"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$root/usr/share/applications/vorelin.desktop"; fi
[ -e "$root/usr/share/man/man1/vorelin.1.gz" ] || fail "the manual page vorelin.1 is missing"
[ -e "$root/usr/share/doc/vorelin/changelog.gz" ] || fail "the changelog is missing"
# The metainfo's newest release is the package's version.
version=$(dpkg-deb -f "$deb" Version)
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.vorelin.Vorelin.metainfo.xml" ||
    fail "the metainfo has no release $version"

# The licence, as Debian reads it: the machine-readable copyright file names Apache-2.0 for every file, as
# the metainfo does.
copyright=$root/usr/share/doc/vorelin/copyright
[ -f "$copyright" ] || fail "usr/share/doc/vorelin/copyright is missing"
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Apache-2.0' "$copyright" || fail "the copyright file does not name Apache-2.0"
grep -q '<project_license>Apache-2.0</project_license>' "$root/usr/share/metainfo/org.vorelin.Vorelin.metainfo.xml" ||
    fail "the metainfo does not name the project's licence"

# What a distribution checks: lintian reports no error at all.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup --test installs it)"
command -v appstreamcli >/dev/null || fail "appstreamcli is not installed (scripts/setup --test installs it)"
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
errors=$(grep '^E: ' <<<"$lintian_out" || true)
[ -z "$errors" ] || fail "lintian reports errors: $errors"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.vorelin.Vorelin.metainfo.xml" ||
    fail "appstreamcli does not validate the metainfo"

# The program has no command line; seeing its top-level window on the X server is the proof it started. It
# starts in Arabic and then holds Qt's Arabic texts (the boxes' OK, Yes and No) mapped: the file it mapped is
# told on the way out.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$1" & pid=$!
    for _ in $(seq 100); do
        if xwininfo -root -tree 2>/dev/null | grep -q "Vorelin"; then
            grep -o "/[^ ]*/qtbase_ar\.qm$" /proc/$pid/maps | head -n1 >"$2"
            kill $pid; wait $pid 2>/dev/null; exit 0
        fi
        kill -0 $pid 2>/dev/null || { echo "FAIL: the program exited" >&2; exit 1; }
        sleep 0.1
    done
    kill $pid; echo "FAIL: no window within 10 s" >&2; exit 1' _ "$root/usr/bin/vorelin" "$scratch/qt_arabic"
qt_arabic=$(cat "$scratch/qt_arabic")
[ -n "$qt_arabic" ] || fail "the Arabic window holds no Arabic texts of Qt: its box buttons would be English"
owner=$(dpkg -S "$qt_arabic" 2>/dev/null | cut -d: -f1)
[ "$owner" = qt6-translations-l10n ] ||
    fail "the Arabic box buttons come from $qt_arabic, not from the package Depends names ($owner)"
echo "package: $(basename "$deb"), Depends: $depends; Recommends: $recommends; Arabic buttons from $qt_arabic"
