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

for f in vorelin.exe icon.ico qt.conf Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll plugins/platforms/qwindows.dll \
         plugins/imageformats/qico.dll translations/qtbase_ar.qm libstdc++-6.dll libgcc_s_seh-1.dll \
         libwinpthread-1.dll; do
    [ -f "$dir/$f" ] || fail "$f missing"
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
