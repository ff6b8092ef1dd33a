#!/usr/bin/env bash
# The guard's event messages under wine: cross-builds kiv-guard.exe (scripts/build-guard-windows,
# in the build folder it shares with the guard's smoke test) and a test program over the event
# source's registration, then reads the error event's text out of kiv-guard.exe as Event Viewer does.
#   wine_guard_events.sh <source dir> <guard build dir> <work dir>
# Exit codes: 0 ok, 1 failure, 77 skipped (no MinGW-w64 or no wine).
set -euo pipefail
src="$1"
build="$2"
work="$3"
cxx="$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)"
[ -n "$cxx" ] || { echo "SKIP: MinGW-w64 is not installed" >&2; exit 77; }
command -v wine >/dev/null 2>&1 || { echo "SKIP: wine is not installed" >&2; exit 77; }
mkdir -p "$work"
guard="$("$src/scripts/build-guard-windows" "$build" | tail -n1)"
exe="$work/guard-events-test.exe"
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -municode -static -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 \
  -I "$src/guard" "$src/tests/windows/win32/guard_events_test.cpp" "$src/guard/platform/win32/event_source.cpp" \
  -o "$exe" -ladvapi32

prefix="$(mktemp -d /tmp/kivg-events-XXXXXX)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { timeout 20 wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"; }
trap cleanup EXIT
timeout 150 wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
timeout 60 wineserver -w || true
set +e
timeout 120 wine "$exe" "$(winepath -w "$guard")" | tr -d '\r'
rc=${PIPESTATUS[0]}
set -e
[ "$rc" = 0 ] || exit 1
