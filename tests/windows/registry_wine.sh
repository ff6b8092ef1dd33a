#!/usr/bin/env bash
# The client's registry layer built with MinGW and run under wine in a throw-away prefix: the
# policy key's values of each type (and bad ones) written with `reg add`, read by the client's
# reader; the start at login registered and removed as a scheduled task, and the Run entry of an
# earlier version removed.
#   registry_wine.sh SOURCE_DIR WORK_DIR
# Exit codes: 0 ok, 1 failure, 77 skipped (no MinGW or no wine).
set -uo pipefail
src="$1"
work="$2"
gxx="$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)"
if [ -z "$gxx" ] || ! command -v wine >/dev/null 2>&1; then
  echo "SKIP: MinGW-w64 or wine is not installed" >&2
  exit 77
fi
mkdir -p "$work"
exe="$work/registry_probe.exe"
"$gxx" -std=c++20 -O1 -Wall -Wextra -Werror -static -I"$src/client" \
  "$src/tests/windows/registry_probe.cpp" "$src/client/core/win_registry.cpp" "$src/client/core/login_task.cpp" \
  -lole32 -loleaut32 -lwtsapi32 -lshell32 -luuid -o "$exe" || exit 1

prefix="$(mktemp -d /tmp/kivr-wine-XXXXXX)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8 LC_ALL=C.UTF-8
cleanup() { timeout 20 wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"; }
trap cleanup EXIT
timeout 150 wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
timeout 60 wineserver -w || true
wineserver -p 60

fail=0
check() {  # name, expected, actual
  if [ "$2" = "$3" ]; then echo "ok   $1" >&2; else printf 'FAIL %s:\n  expected [%s]\n  got      [%s]\n' "$1" "$2" "$3" >&2; fail=1; fi
}
w() { timeout 60 wine "$exe" "$@" 2>/dev/null | tr -d '\r'; }
reg() { timeout 60 wine reg "$@" >/dev/null 2>&1; }
policy='HKLM\SOFTWARE\Policies\Kiv B2B'
run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

check "no key: no policy" "key absent" "$(w read)"

# name | type | data | what the reader takes
cases=(
  "enrollment_code|REG_SZ|ABC-123|text ABC-123"
  "subscription_url|REG_EXPAND_SZ|https://%HOST%/s|refused has registry type REG_EXPAND_SZ; only REG_SZ, REG_DWORD and REG_MULTI_SZ are read"
  "kill_switch|REG_DWORD|1|flag true"
  "ad_block|REG_DWORD|0|flag false"
  "ru_bypass|REG_DWORD|2|number 2"
  "ai_bypass|REG_BINARY|01|refused has registry type REG_BINARY; only REG_SZ, REG_DWORD and REG_MULTI_SZ are read"
  "hide_reset|REG_QWORD|1|refused has registry type REG_QWORD; only REG_SZ, REG_DWORD and REG_MULTI_SZ are read"
  "privacy_notice_accepted|REG_NONE||refused has registry type REG_NONE; only REG_SZ, REG_DWORD and REG_MULTI_SZ are read"
  "methods|REG_MULTI_SZ|direct\\0xhttp|list [direct] [xhttp]"
  "bypass_domains|REG_MULTI_SZ|corp.example\\0пример.рф|list [corp.example] [пример.рф]"
  "locked|REG_SZ|kill_switch|text kill_switch"
  "Unknown Member|REG_SZ|x|text x"
)
expected="key present"
for c in "${cases[@]}"; do
  IFS='|' read -r name type data _ <<<"$c"
  if [ "$type" = REG_NONE ]; then reg add "$policy" /v "$name" /t "$type" /f
  else reg add "$policy" /v "$name" /t "$type" /d "$data" /f; fi
done
sorted="$(for c in "${cases[@]}"; do IFS='|' read -r name _ _ shown <<<"$c"; printf '%s: %s\n' "$name" "$shown"; done | LC_ALL=C sort)"
check "each type as the reader takes it" "$expected"$'\n'"$sorted" "$(w read)"

# Over the limit: nothing of the key is taken.
w big >/dev/null
check "values over 64 KiB: none taken" "key too-large" "$(w read)"
reg delete "$policy" /f

# The start at login: a scheduled task "Kiv B2B". Wine 8 registers, keeps and deletes it through
# the Task Scheduler's COM interface and checks that its XML is well formed, but keeps only the
# registration and settings of what it is given (the log on trigger, the principal and the action
# are dropped, and nothing runs at a log on): those are checked on the build host.
app='C:\Program Files\Kiv B2B\kivvpn.exe'
task="$prefix/drive_c/windows/system32/tasks/Kiv B2B"
has_task() { if [ -f "$task" ]; then echo yes; else echo no; fi; }
entry() { timeout 60 wine reg query "$run" /v "Kiv B2B" 2>/dev/null | tr -d '\r' | sed -n 's/^ *Kiv B2B *REG_SZ *//p'; }
# What an earlier version left in the Run key, beside another program's entry.
reg add "$run" /v "Kiv B2B" /t REG_SZ /d "\"$app\" --login" /f
reg add "$run" /v "Other" /t REG_SZ /d 'C:\other.exe' /f
check "the session's user" "$(timeout 60 wine cmd /c 'echo %USERDOMAIN%\%USERNAME%' 2>/dev/null </dev/null | tr -d '\r')" "$(w session-user)"
# A stored account may be a SID: compared by name.
check "a SID's account" 'BUILTIN\Administrators' "$(w account S-1-5-32-544)"
check "a name as it is" 'CORP\ivan' "$(w account 'CORP\ivan')"
check "registered" "login registered 0" "$(w login 1 "$app")"
check "registered as a scheduled task" "yes" "$(has_task)"
check "the earlier version's Run entry removed" "" "$(entry)"
other="$(timeout 60 wine reg query "$run" /v Other 2>/dev/null | tr -d '\r' | grep -c 'other.exe')"
check "another program's entry untouched" "1" "$other"
check "its settings as given" "enabled true|time limit PT0S" "$(w task | grep -E '^(enabled|time limit)' | paste -sd'|')"
check "removed when the policy no longer asks" "login removed 0" "$(w login 0 "$app")"
check "no task left" "no" "$(has_task)"
check "removed again: nothing to do" "login absent 0" "$(w login 0 "$app")"
# A program outside Program Files (this probe's own path, in the build folder) could be replaced by
# the user's own programs, and the task would run it elevated: not registered, an earlier one removed.
w login 1 "$app" >/dev/null
check "outside Program Files: refused" \
  "login removed 0 refused: the program is not installed under Program Files, where only administrators write" \
  "$(w login-self)"
check "outside Program Files: no task" "no" "$(has_task)"
check "a path the Task Scheduler would expand: refused" \
  "login absent 0 refused: the program's path holds '%', which the Task Scheduler would expand" \
  "$(w login 1 'C:\Program Files\%APPDATA%\kivvpn.exe')"
exit "$fail"
