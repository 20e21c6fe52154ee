"""The report reader a benchmark of the report service runs, from the build
folder named on its command line: the Windows build's native reader or the
host build's reader without sanitizers (the one the crash view tests use),
built when missing."""

import os
import subprocess


def bench_folders(build, name):
    """(the benchmark's work folder under BUILD/bench-work, made if missing;
    the report reader of BUILD, built first)."""
    work = os.path.join(build, "bench-work", name)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        windows_build = "mingw" in "".join(line for line in cache if line.startswith("CMAKE_TOOLCHAIN_FILE"))
    subprocess.run(["cmake", "--build", build, "--target",
                    "report_reader_native" if windows_build else "crash_view_reader"],
                   check=True, timeout=1800, stdout=subprocess.DEVNULL)
    reader = os.path.join(build, "tools/report-reader/native/report-reader" if windows_build
                          else "reportservice/reader/report-reader")
    return work, reader
