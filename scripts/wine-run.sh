#!/usr/bin/env bash
# Runs a Windows program under Wine in a test prefix ($WINEPREFIX, made by
# wine-prefix.sh). The architecture is $WINEARCH (win32 or win64) when set,
# else the one the prefix was made for; a win64-only prefix runs its 64-bit
# programs with Wine's 64-bit loader. Without LUMORA_XVFB_DIR it runs
# headless; with it, on the display of the Xvfb that xvfb.sh started there.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
made=win32
if [ -s "$WINEPREFIX/.lumora-ready" ]; then
  made=$(cat "$WINEPREFIX/.lumora-ready")
fi
arch=${WINEARCH:-$made}
wine=wine
if [ "$made" = win64-only ] && [ "$arch" = win64 ]; then
  arch=win64-only
fi
case $arch in
  win32|win64) ;;
  # /usr/bin/wine would pick the 32-bit loader whenever wine32 is installed.
  win64-only) wine=/usr/lib/wine/wine64 ;;
  *) echo "wine-run.sh: unknown architecture '$arch' (win32, win64 or win64-only)" >&2; exit 2 ;;
esac
if [ -f "$WINEPREFIX/.lumora-ready" ] && [ "$arch" != "$made" ]; then
  echo "wine-run.sh: $WINEPREFIX is a $made prefix, not $arch" >&2; exit 2
fi
export WINEPREFIX WINEARCH=${arch%-only} WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=,winemenubuilder.exe=d}
# A Wine session started without a display keeps its desktop without one: a
# program that joins it, display or not, makes no window at all. So a run on
# the display first waits for a headless session of the prefix to end (a
# headless case before it, or the trust of the test CA in a prefix that the
# smoke shares), which on a busy machine takes a while.
#
# A session kept on a display by wine-session.sh gives every program of the
# prefix that display, headless or not.
headless_mark=$WINEPREFIX/.lumora-headless-session
session_display=$("$(dirname "$0")/wine-session.sh" display "$WINEPREFIX")
if [ -n "$session_display" ]; then
  export DISPLAY=$session_display
elif [ -n "${LUMORA_XVFB_DIR:-}" ]; then
  export DISPLAY=$(cat "$LUMORA_XVFB_DIR/display")
  if [ -e "$headless_mark" ]; then
    bound=$(awk -v f="${LUMORA_WINE_TIME_FACTOR:-1}" 'BEGIN { print int(120 * f) }')
    waited=0
    timeout "$bound" wineserver -w || waited=$?
    if [ "$waited" -ne 0 ]; then
      echo "wine-run.sh: a headless Wine session of $WINEPREFIX did not end within $bound s" \
        "(wineserver -w exit $waited); windows made now would have no display" >&2
    else
      rm -f "$headless_mark"
    fi
  fi
else
  unset DISPLAY
  touch "$headless_mark" 2>/dev/null || true
fi
exec "$wine" "$@"
