#!/usr/bin/env bash
# The Windows ZIP holds what vorelin.exe needs, and vorelin.exe starts from the unpacked folder alone, with
# no other DLLs on the search path, and keeps running. Run by scripts/build-windows --test, under its Wine.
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

# Started with only the folder's own DLLs: a missing DLL or plugin ends the program at once.
log=$scratch/wine.log
(cd "$dir" && WINEPATH= WINEDEBUG=err+module exec "${VORELIN_WINE:-wine64}" vorelin.exe >"$log" 2>&1) &
pid=$!
for _ in $(seq 1 20); do
    sleep 0.5
    kill -0 $pid 2>/dev/null || { cat "$log" >&2; fail "vorelin.exe ended at start"; }
done
kill $pid
wait $pid 2>/dev/null || true
if grep -q 'err:module' "$log"; then cat "$log" >&2; fail "a DLL did not load"; fi
echo "Windows ZIP: complete, and vorelin.exe starts from it ($(du -k "$zip" | cut -f1) KiB)"
