#!/usr/bin/env bash
# The Windows ZIP holds what vorelin.exe needs, and vorelin.exe opens its window from the unpacked folder
# alone, with no other DLLs on the search path. Run by scripts/build-windows --test.
set -euo pipefail
zip=$(realpath "$1")
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -E chdir "$scratch" cmake -E tar xf "$zip"
dir=$(echo "$scratch"/vorelin-*)
fail() { echo "check_windows_zip: $*" >&2; exit 1; }

for f in vorelin.exe icon.ico LICENSE README.txt THIRD-PARTY-NOTICES.txt qt.conf Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll plugins/platforms/qwindows.dll \
         plugins/imageformats/qico.dll translations/qtbase_ar.qm libstdc++-6.dll libgcc_s_seh-1.dll \
         libwinpthread-1.dll; do
    [ -f "$dir/$f" ] || fail "$f missing"
done
# The licences: Vorelin's own, and a notice for every component the ZIP carries, naming the very versions
# that were built in and where their source is, with the texts of their licences.
source=$(cd "$(dirname "$0")/../.." && pwd)
tr -d '\r' <"$dir/LICENSE" | cmp -s - "$source/LICENSE" || fail "LICENSE is not the project's licence"
grep -q 'Apache License' "$dir/LICENSE" || fail "LICENSE is not the Apache License"
grep -q 'A lost key cannot be recovered' "$dir/README.txt" || fail "README.txt does not say that a lost key is lost"
grep -q 'vorelin.exe' "$dir/README.txt" || fail "README.txt does not say how to start"
notices=$scratch/notices
tr -d '\r' <"$dir/THIRD-PARTY-NOTICES.txt" >"$notices"
(cd "$dir" && find . -type f \( -name '*.dll' -o -name '*.qm' \) | sed 's|^\./||; s|/|\\|g') >"$scratch/components"
while read -r component; do
    grep -qF "$component" "$notices" || fail "THIRD-PARTY-NOTICES.txt does not name $component"
done <"$scratch/components"
built() { sed -n "s/^$1=\([^ ]*\).*/\1/p" "$source/scripts/build-windows"; }
for versioned in "qt6-base, version $(built qt_version)" "openssl, version $(built openssl_version)" \
                 "$(dpkg-query -W -f='${source:Package}, version ${source:Version}' gcc-mingw-w64-base)" \
                 "$(dpkg-query -W -f='${source:Package}, version ${source:Version}' mingw-w64-x86-64-dev)"; do
    grep -qF "$versioned" "$notices" || fail "THIRD-PARTY-NOTICES.txt does not name the source package $versioned"
done
for text in 'GNU LESSER GENERAL PUBLIC LICENSE' 'GNU GENERAL PUBLIC LICENSE' 'Version 3, 29 June 2007' \
            'GCC RUNTIME LIBRARY EXCEPTION' 'The FreeType Project LICENSE' 'Zope Public License' \
            'Apache License, Version 2.0'; do
    grep -qF "$text" "$notices" || fail "THIRD-PARTY-NOTICES.txt lacks the text: $text"
done

# The manifest is stored as it is written; the version block in UTF-16.
strings -a "$dir/vorelin.exe" >"$scratch/strings"
strings -a -el "$dir/vorelin.exe" >"$scratch/strings16"
for text in PerMonitorV2 '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8' \
            Microsoft.Windows.Common-Controls longPathAware; do
    grep -qF "$text" "$scratch/strings" || fail "the manifest lacks $text"
done
grep -qx "$version" "$scratch/strings16" || fail "no version $version in the version block"

# Started with only the folder's own DLLs, on Qt's Windows platform plugin under Xvfb, in a Wine prefix of
# its own ($VORELIN_WINDOW_PREFIX, with Wine's X11 driver): its 540x520 main window must appear.
log=$scratch/wine.log
export WINEPREFIX=$VORELIN_WINDOW_PREFIX WINEPATH= WINEDEBUG=err+module
cd "$dir"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "${VORELIN_WINE:-wine64}" vorelin.exe >"$1" 2>&1 &
    for _ in $(seq 1 240); do
        sleep 0.5
        if xwininfo -root -tree 2>/dev/null | grep "\"Vorelin - " | grep -q " 540x520+"; then
            status=0
            break
        fi
        kill -0 $! 2>/dev/null || break
    done
    kill $! 2>/dev/null
    wineserver -k 2>/dev/null
    exit ${status:-1}' window-check "$log" ||
    { cat "$log" >&2; fail "vorelin.exe did not open its window"; }
if grep -q 'err:module' "$log"; then cat "$log" >&2; fail "a DLL did not load"; fi
echo "Windows ZIP: complete, and vorelin.exe opens its window from it ($(du -k "$zip" | cut -f1) KiB)"
