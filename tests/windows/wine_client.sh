#!/usr/bin/env bash
# Builds the client's plain-Win32 pieces with MinGW-w64 into one test program and runs it under
# wine in a throw-away prefix.
#   wine_client.sh <source dir> <work dir>
# Exit codes: 0 ok, 1 failure, 77 skipped (no MinGW-w64 or no wine).
set -euo pipefail
src="$1"
work="$2"
cxx="$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)"
[ -n "$cxx" ] || { echo "SKIP: MinGW-w64 is not installed" >&2; exit 77; }
command -v wine >/dev/null 2>&1 || { echo "SKIP: wine is not installed" >&2; exit 77; }
mkdir -p "$work"
exe="$work/client-platform-test.exe"
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -municode -static -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 \
  -I "$src/client" \
  "$src/tests/windows/win32/client_platform_test.cpp" \
  "$src/client/engines/engine_job_win32.cpp" \
  "$src/client/core/single_instance_win32.cpp" \
  -o "$exe" -ladvapi32 -luser32

prefix="$(mktemp -d /tmp/kivc-wine-XXXXXX)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { timeout 20 wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"; }
trap cleanup EXIT
timeout 150 wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
timeout 60 wineserver -w || true
set +e
timeout 120 wine "$exe" | tr -d '\r'
rc=${PIPESTATUS[0]}
set -e
[ "$rc" = 0 ] || exit 1
