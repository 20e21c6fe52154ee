#!/usr/bin/env bash
# Installs what is missing, checks the layers and the code style, builds the
# three builds and runs every test:
#   build/host   the portable code natively, under ASan and UBSan, with the
#                fuzz targets and the crash view's tests;
#   build/win64  the whole program for x64 Windows, every test of it under
#                Wine's 64-bit loader (full speed on any x86-64 machine);
#   build/win    the shipped 32-bit program: its whole suite under 32-bit Wine
#                where this machine runs 32-bit code; elsewhere only what the
#                checks of the executables and a smoke of it in the emulated
#                machine of scripts/vm32 need is built, and they run.
# LUMORA_FORCE_NO32=1 takes the second branch on any machine, and makes the
# 64-bit prefixes without their 32-bit half, as such a machine leaves them.
# Exits non-zero on any failure; ctest's summaries come before the table of
# each phase's time, which is the last output.
set -uo pipefail
cd "$(dirname "$0")"
started=$(date +%s)

phases=()
# phase NAME COMMAND...: runs COMMAND, records how long it took and how it
# ended; returns its status.
phase() {
  local name=$1 begun status
  shift
  begun=$(date +%s)
  "$@"
  status=$?
  phases+=("$(printf '%-44s %5d s  %s' "$name" $(( $(date +%s) - begun )) \
    "$([ $status -eq 0 ] && echo passed || echo "FAILED ($status)")")")
  return $status
}

print_phases() {
  echo
  echo "== Where the time went"
  printf '%s\n' "${phases[@]}"
  printf '%-44s %5d s\n' "the whole run" $(( $(date +%s) - started ))
}
trap print_phases EXIT

# build PRESET [TARGETS...]: configures and builds, the log in build/.
build() {
  local preset=$1 log=build/$1-build.log
  shift
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" ${1:+--target "$@"}; } >"$log" 2>&1; then
    tail -n 60 "$log"; echo "build of $preset failed (whole log: $log)" >&2; return 1
  fi
  grep -E 'warning:' "$log" | head -n 20 || true
}

phase "install" ./scripts/install-deps.sh || exit 1
# Both take seconds: the folders include one another only downwards, and
# every C++ file is laid out as .clang-format says.
checks() { python3 scripts/check-layers.py && ./scripts/check-format.sh; }
phase "layers and code style" checks || exit 1

mkdir -p build
phase "build host" build host || exit 1
phase "build win64" build win64 || exit 1

smoke_cases='^(setup_e2e_wine_msiexec_installs_demo|setup_e2e_cancel_during_package|crash_smoke)$'
native32=
if reason=$(./scripts/wine-can-run.sh); then
  native32=1
  phase "build win (32-bit, whole)" build win || exit 1
else
  # Only what the checks of the executables and the smoke run.
  cmake --preset win >build/win-configure.log 2>&1 || { tail -n 40 build/win-configure.log; exit 1; }
  # display_probe: the smoke's Wine session on the display waits for it.
  targets=$(python3 scripts/needed-targets.py build/win -L pe && \
            python3 scripts/needed-targets.py build/win -R "$smoke_cases" && echo display_probe) || exit 1
  # shellcheck disable=SC2086 # one target a word
  phase "build win (32-bit, for the checks and smoke)" build win $(sort -u <<<"$targets") || exit 1
fi

status=0
phase "host suite" ctest --preset host || status=1
phase "win64 suite (the whole program, 64-bit)" ctest --preset win64 || status=1
if [ -z "$native32" ]; then
  # No 32-bit Windows program can execute on this machine. The checks of the
  # built executables need no Wine (label pe); the shipped program's main
  # paths run in the emulated machine.
  cat <<TXT

==========================================================================
This machine runs no 32-bit code: $reason
Every test of the program ran above against the 64-bit build. The 32-bit
program is checked here (label pe) and its smoke runs in the emulated
machine; for its whole suite: scripts/vm32/run-suite.sh
==========================================================================
TXT
  phase "win checks of the executables (label pe)" ctest --preset win -L pe || status=1
  phase "32-bit smoke in the emulated machine" ./scripts/vm32/smoke.sh build/win || status=1
else
  phase "win suite (the shipped program, 32-bit)" ctest --preset win || status=1
fi
exit $status
