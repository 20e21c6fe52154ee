#!/usr/bin/env bash
# wine-prefix.sh PREFIX [win32|win64|win64-only]: creates (once) a Wine
# prefix for the tests under the build folder and applies the test settings to
# its registry every time. win32 (the default) is a 32-bit Windows; win64 a
# 64-bit Windows where the 32-bit programs run under WOW64; win64-only a
# 64-bit Windows for 64-bit programs alone (the win64 build), made and
# run with Wine's 64-bit loader so that it works where no 32-bit code can run.
# The prefix remembers its architecture in .lumora-ready; one made for another
# architecture is made again.
#
# A prefix is judged by what it holds, not by Wine's exit status alone: the
# system files and registry it must have, and Wine's own word that the
# configuration was made. Every step writes to one log beside the prefix
# (wine-prefix-<name>.log, Wine's errors included); a step that fails prints
# the command, its exit status and the tail of that log.
#
# LUMORA_FORCE_NO32=1 makes a win64-only prefix as a machine that runs no
# 32-bit code leaves it: its SysWOW64 empty.
set -uo pipefail
prefix=${1:?usage: wine-prefix.sh PREFIX [win32|win64|win64-only]}
arch=${2:-win32}
case $arch in
  win32|win64) wine=wine ;;
  # /usr/bin/wine would pick the 32-bit loader whenever wine32 is installed.
  win64-only) wine=/usr/lib/wine/wine64 ;;
  *) echo "wine-prefix.sh: unknown architecture '$arch' (win32, win64 or win64-only)" >&2; exit 2 ;;
esac
export WINEPREFIX=$prefix WINEARCH=${arch%-only}
# Errors only: enough to say why a step failed (a boot that timed out says
# so), little enough to keep the log short.
export WINEDEBUG=-all,err+all
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
unset DISPLAY

ready=$prefix/.lumora-ready
# Wine's start-up bounds, scaled where everything runs slower (the emulated
# guest of scripts/vm32 sets LUMORA_WINE_TIME_FACTOR).
factor=${LUMORA_WINE_TIME_FACTOR:-1}
mkdir -p "$(dirname "$prefix")" || exit 1
log=$(dirname "$prefix")/wine-prefix-$(basename "$prefix").log

fail() {
  echo "wine-prefix.sh: $prefix: $*" >&2
  echo "--- the last lines of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
}

# step SECONDS COMMAND...: runs COMMAND into the log within SECONDS; on
# failure says which command it was and how it ended. Returns its status.
step() {
  local seconds=$1 status
  shift
  printf '+ %s  (within %d s)\n' "$*" "$seconds" >>"$log"
  timeout -k 10 "$seconds" "$@" >>"$log" 2>&1 </dev/null
  status=$?
  printf '= exit %d\n' "$status" >>"$log"
  if [ "$status" -ne 0 ]; then
    local how="exited with $status"
    [ "$status" -eq 124 ] && how="ran out of its $seconds s"
    echo "wine-prefix.sh: '$*' $how" >&2
  fi
  return "$status"
}

# The files a made prefix must hold, and Wine's word that wineboot finished
# making its configuration; prints what is missing.
missing_parts() {
  local need=(system.reg user.reg userdef.reg drive_c/windows/regedit.exe
              drive_c/windows/system32/kernel32.dll drive_c/windows/system32/msiexec.exe
              drive_c/windows/system32/wineboot.exe)
  if [ "$arch" = win64 ]; then
    need+=(drive_c/windows/syswow64/kernel32.dll drive_c/windows/syswow64/msiexec.exe)
  fi
  local file
  for file in "${need[@]}"; do
    [ -s "$prefix/$file" ] || echo "  $file"
  done
  grep -q 'configuration in .* has been updated' "$log" || echo "  Wine's word that the configuration was made"
}

# The system binaries of the prefixes under the project's build folder are
# one file each (they take 0.6 to 1.3 GiB per prefix).
share_system_files() {
  local build
  build=$(cd "$(dirname "$0")/.." && pwd)/build
  case $(realpath -m "$prefix") in
    "$build"/*) python3 "$(dirname "$0")/share-prefix-files.py" "$prefix" "$build" ;;
  esac
}

make_prefix() {
  rm -rf "$prefix"
  : >"$log"
  local started boot=0
  started=$(date +%s)
  # Wine makes the prefix on the first start, runs wineboot for it, and waits
  # (five minutes at most) for its end before our command runs. On a slow
  # machine that wait can run out: our wineboot then runs beside the first
  # one and may fail while the first goes on. So its status alone decides
  # nothing; the end of every Wine process and the prefix's content do.
  step $((240 * factor)) "$wine" wineboot.exe -i || boot=$?
  step $((240 * factor)) wineserver -w || fail "Wine's processes did not end (wineboot exited with $boot)"
  local missing
  missing=$(missing_parts)
  if [ -n "$missing" ]; then
    # Without a working 32-bit Wine (wine32), or on a kernel that runs no
    # 32-bit code, a 64-bit prefix comes out without its 32-bit half.
    local hint=""
    [ "$arch" = win64 ] && hint=" (a 64-bit prefix with WOW64 needs wine32 and a machine that runs 32-bit programs)"
    rm -rf "$prefix"
    fail "the new prefix lacks, after wineboot exited with $boot$hint:"$'\n'"$missing"
  fi
  [ "$boot" -eq 0 ] || echo "wine-prefix.sh: wineboot exited with $boot, yet the prefix holds all it must: taken"
  echo "$arch prefix made in $(( $(date +%s) - started )) s: $prefix"
  echo "$arch" >"$ready"
  share_system_files || fail "sharing its system files failed"
}

made=
if [ -f "$ready" ]; then
  # A prefix made before the architecture was recorded is a 32-bit one.
  made=$(cat "$ready"); made=${made:-win32}
fi
[ "$made" = "$arch" ] || make_prefix

if [ "$arch" = win64-only ] && [ "${LUMORA_FORCE_NO32:-}" = 1 ] && [ -d "$prefix/drive_c/windows/syswow64" ]; then
  # Links into the shared system files: removing them changes no other prefix.
  find "$prefix/drive_c/windows/syswow64" -mindepth 1 -delete || fail "cannot empty its SysWOW64"
fi

# No crash may wait for a debugger: Wine's automatic debugger is turned off.
# A 64-bit Windows keeps this setting once per registry view; the 32-bit
# programs read the one under Wow6432Node.
settings=$(mktemp --suffix=.reg)
trap 'rm -f "$settings"' EXIT
{
  echo 'REGEDIT4'
  aedebug_keys=('HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug')
  if [ "$arch" != win32 ]; then
    aedebug_keys+=('HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug')
  fi
  for key in "${aedebug_keys[@]}"; do
    printf '\n[%s]\n"Auto"="0"\n"Debugger"=-\n' "$key"
  done
  printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\n"ShowCrashDialog"=dword:00000000\n'
} >"$settings"

# Whether the registry, as the server saved it, holds the settings: every
# AeDebug key with "Auto"="0" and no debugger, and no crash dialog.
settings_applied() {
  grep -q '^"ShowCrashDialog"=dword:00000000' "$prefix/user.reg" 2>/dev/null || return 1
  awk -v want="${#aedebug_keys[@]}" '
    /^\[/ { inside = ($0 ~ /AeDebug\] /); if (inside) keys++ }
    inside && /^"Auto"="0"$/ { off++ }
    inside && /^"Debugger"=/ { debugger++ }
    END { exit !(keys == want && off == want && !debugger) }' "$prefix/system.reg"
}

# A Wine process that starts while the previous server is shutting down can
# end at once without a word; the settings are judged by the saved registry
# and applied once more when they are not there.
#
# In a session that wine-session.sh keeps on a display, regedit joins it with
# that display, and waits for its end, not for the session's.
settings_path=Z:${settings//\//\\}
session_display=$("$(dirname "$0")/wine-session.sh" display "$prefix")
[ -z "$session_display" ] || export DISPLAY=$session_display
if [ -n "$session_display" ] && settings_applied; then exit 0; fi
for attempt in 1 2 3; do
  step $((60 * factor)) "$wine" regedit.exe /S "$settings_path"
  step $((60 * factor)) "$(dirname "$0")/wine-session.sh" idle "$prefix" $((60 * factor)) ||
    fail "Wine's processes did not end after regedit"
  settings_applied && exit 0
  if [ -n "$session_display" ]; then
    # The running server writes the registry to disk on its own schedule.
    for _ in $(seq 1 $((60 * factor))); do sleep 1; settings_applied && exit 0; done
  fi
  echo "wine-prefix.sh: attempt $attempt: the registry does not hold the test settings yet" >&2
done
fail "the test settings did not reach the registry in three attempts"
