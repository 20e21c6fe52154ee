#!/usr/bin/env bash
# loaded-runs.sh: the suites that once failed on a busy machine, run while
# stress-ng keeps every core busy, to show that no test depends on a quiet
# machine. Run after ./test.sh has built build/host, build/win64 and (for the
# smoke) build/win:
#   - the 64-bit program's end-to-end, hostile-server and crash suites, once;
#   - the crash view's hostile-input tests and the cases that failed under
#     load before, each until it fails, three times at most (crash_tests,
#     which takes minutes, runs once with the crash suites);
#   - the 32-bit smoke in the emulated machine, once (skipped with
#     LUMORA_LOADED_NO_SMOKE=1).
# stress-ng (Debian's) is installed when missing and runs no longer than the
# runs plus a margin (LUMORA_LOADED_SECONDS, 7200 s). Exits non-zero when any
# run fails; prints each run's time and outcome at the end.
set -uo pipefail
cd "$(dirname "$0")/.."

if ! command -v stress-ng >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends stress-ng >/dev/null ||
    { echo "loaded-runs.sh: cannot install stress-ng" >&2; exit 1; }
fi
cores=$(nproc)
stress-ng --cpu "$cores" --timeout "${LUMORA_LOADED_SECONDS:-7200}" --quiet &
stress=$!
trap 'kill $stress 2>/dev/null; wait $stress 2>/dev/null' EXIT
echo "stress-ng --cpu $cores keeps every core busy (pid $stress)"

results=()
status=0
run() {
  local name=$1 begun code
  shift
  begun=$(date +%s)
  echo; echo "== $name (under load)"
  "$@"
  code=$?
  [ $code -eq 0 ] || status=1
  results+=("$(printf '%-58s %5d s  %s' "$name" $(( $(date +%s) - begun )) \
    "$([ $code -eq 0 ] && echo passed || echo "FAILED ($code)")")")
}

run "win64: end-to-end and hostile-server cases" ctest --preset win64 -L setup -R '^setup_e2e_'
run "win64: crash suites" ctest --preset win64 -L crash
run "host: crash view hostile input, until a failure (3 at most)" \
  ctest --preset host -R '^hostile_input_tests$' --repeat until-fail:3
run "win64: cases that failed under load before, until a failure (3 at most)" \
  ctest --preset win64 --repeat until-fail:3 \
  -R '^(setup_e2e_prefix|setup_e2e_happy_path|setup_e2e_worker_thread_cannot_start)$'
if [ "${LUMORA_LOADED_NO_SMOKE:-}" != 1 ]; then
  # Its prefix is made anew, under the load: making it is what failed on a
  # busy machine before.
  rm -rf build/win/wineprefix
  run "32-bit smoke in the emulated machine, its prefix made anew" ./scripts/vm32/smoke.sh build/win
fi

echo; echo "== Under load (stress-ng --cpu $cores, load average now $(cut -d' ' -f1 /proc/loadavg))"
printf '%s\n' "${results[@]}"
exit $status
