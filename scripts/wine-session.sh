#!/usr/bin/env bash
# wine-session.sh: a Wine session of one test prefix kept on an Xvfb display
# for a run of GUI tests.
#   start PREFIX XVFB_DIR PROBE  starts the session on the display of XVFB_DIR
#                                and returns once a program can make a window
#                                in it (PROBE: display_probe.exe of the build)
#   stop PREFIX                  ends every Wine process of the prefix
#   display PREFIX               prints the display of the prefix's running
#                                session; nothing when it has none
#   idle PREFIX SECONDS          waits, within SECONDS, until the prefix runs
#                                no program but the session's own
#
# Why: the first program of a session that needs a window starts explorer.exe
# for the desktop and waits a fixed ten seconds for it. On the emulated
# machine of scripts/vm32 under load the session's first start (its services,
# then explorer) takes longer: that program gets no window at all ("The
# explorer process failed to start."), and the services that timed out are
# not started again. Here display_probe.exe --hold is started until it gets a
# window (a session that stays without one for a while is ended and started
# afresh), and it then runs on: the session, its services and its desktop
# stay up for the programs that follow, each of which finds them ready.
#
# While a session runs, wine-run.sh gives every program of the prefix its
# display (one started without a display would join a desktop whose driver it
# cannot load), and "wineserver -w" would wait for the session's end: waits
# for a prefix's programs go through "idle", which outside a session is
# "wineserver -w".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: wine-session.sh start PREFIX XVFB_DIR PROBE | stop PREFIX | display PREFIX | idle PREFIX SECONDS"
action=${1:?$usage}
prefix=${2:?$usage}
marker=$prefix/.lumora-display-session
factor=${LUMORA_WINE_TIME_FACTOR:-1}

# The display of the running session, from the marker that start leaves; a
# marker whose Xvfb has ended (a run that was cut off) names no session.
session_display() {
  local xvfb pid
  [ -s "$marker" ] || return 0
  xvfb=$(cat "$marker")
  pid=$(cat "$xvfb/pid" 2>/dev/null) || return 0
  kill -0 "$pid" 2>/dev/null && cat "$xvfb/display" 2>/dev/null
  return 0
}

# The prefix's programs other than the session's own, one "pid name" a line.
# A Wine process carries the WINEPREFIX it was started with, the link to the
# prefix or the prefix itself: both are compared by where they lead.
programs() {
  local real file pid name own
  real=$(realpath -m "$prefix")
  for file in $(grep -lzs '^WINEPREFIX=' /proc/[0-9]*/environ); do
    pid=${file#/proc/}; pid=${pid%/environ}
    # A process may end while it is read.
    own=$({ tr '\0' '\n' <"$file"; } 2>/dev/null | sed -n 's/^WINEPREFIX=//p' | head -n 1)
    [ -n "$own" ] && [ "$(realpath -m "$own")" = "$real" ] || continue
    name=$({ tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null | head -n 1)
    name=${name##*[/\\]}; name=${name,,}
    case $name in
      *.exe) ;;
      *) continue ;;  # wineserver, and the loader before it names its program
    esac
    case $name in
      services.exe|explorer.exe|winedevice.exe|plugplay.exe|svchost.exe|rpcss.exe|display_probe.exe) ;;
      *) echo "$pid $name" ;;
    esac
  done
}

case $action in
  display)
    session_display ;;

  idle)
    seconds=${3:?$usage}
    if [ -z "$(session_display)" ]; then
      WINEPREFIX=$prefix timeout "$seconds" wineserver -w
      exit $?
    fi
    deadline=$(( $(date +%s) + seconds ))
    while left=$(programs) && [ -n "$left" ]; do
      if [ "$(date +%s)" -ge "$deadline" ]; then
        echo "wine-session.sh: $prefix still runs after $seconds s:" $left >&2
        exit 124
      fi
      sleep 0.5
    done ;;

  stop)
    rm -f "$marker"
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$prefix timeout $((30 * factor)) wineserver -w || true ;;

  start)
    xvfb=${3:?$usage}
    probe=${4:?$usage}
    [ -f "$probe" ] || { echo "wine-session.sh: no probe program at $probe" >&2; exit 2; }
    rm -f "$marker"
    bound=$(( ${LUMORA_WINE_SESSION_SECONDS:-150} * factor ))
    # A session that gives no window for this long is ended: its services
    # that timed out at its start stay down.
    fresh_after=$(( 60 * factor ))
    log=$(dirname "$prefix")/wine-session-$(basename "$prefix").log
    attempt_out=$log.attempt
    : >"$log"
    export WINEPREFIX=$prefix LUMORA_XVFB_DIR=$xvfb WINEDEBUG=-all,err+all
    started=$(date +%s)
    session_began=$started
    attempt=0
    while :; do
      attempt=$((attempt + 1))
      : >"$attempt_out"
      "$here/wine-run.sh" "$probe" --hold >"$attempt_out" 2>&1 </dev/null &
      holder=$!
      while kill -0 "$holder" 2>/dev/null && ! grep -q 'window was made' "$attempt_out" &&
            [ "$(date +%s)" -lt $((started + bound)) ]; do
        sleep 0.5
      done
      { echo "--- attempt $attempt after $(( $(date +%s) - started )) s"; cat "$attempt_out"; } >>"$log"
      if grep -q 'window was made' "$attempt_out"; then
        echo "$xvfb" >"$marker"
        echo "Wine session of $prefix on display $(cat "$xvfb/display"): ready in" \
          "$(( $(date +%s) - started )) s, attempt $attempt"
        exit 0
      fi
      kill "$holder" 2>/dev/null
      wait "$holder" 2>/dev/null
      now=$(date +%s)
      if [ "$now" -ge $((started + bound)) ]; then
        WINEPREFIX=$prefix wineserver -k 2>/dev/null
        echo "wine-session.sh: no program of $prefix could make a window within $bound s" \
          "($attempt attempts); the last lines of $log:" >&2
        tail -n 25 "$log" >&2
        exit 1
      fi
      if [ $((now - session_began)) -ge "$fresh_after" ]; then
        echo "--- the session is ended and started afresh" >>"$log"
        wineserver -k 2>/dev/null
        timeout $((30 * factor)) wineserver -w
        session_began=$(date +%s)
      fi
      sleep 2
    done ;;

  *)
    echo "$usage" >&2; exit 2 ;;
esac
