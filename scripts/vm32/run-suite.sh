#!/usr/bin/env bash
# run-suite.sh [--one-prefix] [BUILD] [CTEST ARGUMENTS...]: the 32-bit
# program's whole test suite (BUILD, default build/win, built beforehand) in
# the emulated machine, for machines that run no 32-bit code. ctest's time limits are multiplied by
# LUMORA_VM32_TEST_FACTOR (12: the guest runs code about twelve times slower)
# in a copy of the build's test files (scaled-tests.py); the waits of Wine's
# start-up and of the end-to-end driver are scaled by LUMORA_WINE_TIME_FACTOR
# there (run-in-guest.sh). Extra arguments go to ctest, e.g. -R or -L to run
# a part. Exits with ctest's status (124 when the guest ran out of time).
#
# The guest makes the build's Wine prefixes first, one at a time, before any
# test: made side by side there, each takes minutes and may outlast Wine's own
# wait for a new prefix. With --one-prefix it makes one 32-bit prefix and the
# end-to-end cases use it too (their prefix is a link to it for the run): for
# a few cases that do not need a prefix of their own (the smoke). They then
# run one at a time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
one_prefix=
if [ "${1:-}" = --one-prefix ]; then one_prefix=1; shift; fi
build=$(cd "${1:-$checkout/build/win}" && pwd)
shift || true
factor=${LUMORA_VM32_TEST_FACTOR:-12}
limit=${LUMORA_VM32_SUITE_SECONDS:-14400}
scaled=$build/vm32-tests
rm -rf "$scaled"
python3 "$here/scaled-tests.py" "$build" "$scaled" "$factor"
cd "$checkout"
prefix_script=$checkout/scripts/wine-prefix.sh
e2e_prefix=$build/setup-e2e/wineprefix
# A link left by an earlier run with --one-prefix goes; a prefix of its own
# stays for the whole suite.
[ -L "$e2e_prefix" ] && rm -f "$e2e_prefix"
if [ -n "$one_prefix" ]; then
  rm -rf "$e2e_prefix" && mkdir -p "$(dirname "$e2e_prefix")"
  prefixes=$(printf '%q ' "$prefix_script" "$build/wineprefix" win32)
  prefixes+="&& ln -s ../wineprefix $(printf '%q' "$e2e_prefix")"
else
  prefixes=$(printf '%q ' "$prefix_script" "$build/wineprefix" win32)
  prefixes+="&& $(printf '%q ' "$prefix_script" "$build/wineprefix64" win64)"
  prefixes+="&& $(printf '%q ' "$prefix_script" "$e2e_prefix" win32)"
fi
# With one prefix for all, the tests run one at a time in one Wine session
# kept on the display (wine-session.sh) from before the first case to the
# end: the first start of a session, under load in the guest, outlasts Wine's
# fixed wait for the desktop, and the program that started it would get no
# window; a headless step (the test CA's trust) would start a session
# without a display.
# They also run on a counted clock (run-in-guest.sh): then Wine's fixed waits
# hold on a host that other work keeps busy.
jobs=2
session=
guest_options=()
if [ -n "$one_prefix" ]; then
  jobs=1
  guest_options=(--counted-clock)
  session="&& $(printf '%q ' "$checkout/scripts/xvfb.sh" start "$build/xvfb")"
  session+="&& $(printf '%q ' "$checkout/scripts/wine-session.sh" start "$build/wineprefix" "$build/xvfb" \
    "$build/win/display_probe.exe")"
fi
# run-in-guest.sh reads its words as one bash command line, as ssh does.
status=0
"$here/run-in-guest.sh" --timeout "$limit" "${guest_options[@]}" \
  "$prefixes $session && $(printf '%q ' ctest --test-dir "$scaled" --output-on-failure -j "$jobs" "$@")" \
  || status=$?
[ -L "$e2e_prefix" ] && rm -f "$e2e_prefix"
# The guest's session ended with it; its mark names processes of the guest.
rm -f "$build/wineprefix/.lumora-display-session"
exit $status
