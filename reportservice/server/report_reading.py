"""Reading a stored report with the report reader (tools/report-reader, the
same code and symbolizer a maker runs by hand) and reducing it to what the
index keeps: the crash signature that groups reports, the fingerprint that
pairs a .bxr report with its .bxo report, the builds without symbols, and
capped details for the web page.

A report is untrusted input: the reader runs as a separate process with a
bound on its processor time, a memory limit and a bound on its output, and
every text kept is cut to a size. Its work is bounded by processor time, not
by the wall clock, which a busy machine fills with other work: a report
that needs more processor time is unreadable; a run that ends for a cause
outside its report (a much larger wall-clock backstop against a reader that
waits, a signal from outside) leaves its reports to be read again.
Texts are kept as they are, NUL and any other code point included: the
index stores them as bytes or inside JSON, the page shows them escaped.
"""

import hashlib
import json
import os
import resource
import selectors
import signal
import subprocess
import time

from module_names import is_program, module_key

# Processor time of one reader run (RLIMIT_CPU; the addr2line it starts has
# as much of its own). Real reports need well under a second.
READER_CPU_SECONDS = 30
# The backstop against a reader that sleeps or hangs; far above what the
# processor time allows, so that a machine busy with other work does not
# reach it.
READER_WALL_SECONDS = 600
# Address space of one reader run (and of the addr2line it starts). Reading
# the worst body the reader accepts (16 MiB of frame records) peaks at about
# 480 MiB; real reports need a few tens.
READER_MEMORY = 1 << 30
READER_OUTPUT_LIMIT = 8 << 20
READER_ERRORS_LIMIT = 64 << 10
SIGNATURE_FRAMES = 3
MAX_TEXT = 400
MAX_LINES = 200
MAX_FRAMES = 100
MAX_MODULES = 100
MAX_EXCEPTIONS = 8


class ReaderFailed(Exception):
    pass


class ReaderHeldUp(Exception):
    """The run ended for a cause outside its reports, which stay to be read again."""


class ReaderStopped(Exception):
    """The server is stopping: the report stays unread for the next start."""


# Signals that end a reader from outside, not because of its report: a stop
# of the whole service (SIGKILL to every process of it, SIGTERM to all of
# them without KillMode=mixed), Ctrl-C in the server's terminal.
OUTSIDE_STOPS = (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)


def read_again(reason):
    """The result for a report whose reading ended for a cause outside it:
    it stays to be read again (see Indexer.record)."""
    return {"error": reason, "again": True}


def over_cpu(status, cpu, cpu_limit):
    """Whether a run that ended with `status` after `cpu` seconds of processor
    time was ended by its bound: SIGXCPU at the soft limit, SIGKILL at the
    hard one."""
    return status == -signal.SIGXCPU or (status == -signal.SIGKILL and cpu >= cpu_limit)


def stopped_from_outside(status, cpu, cpu_limit):
    """The reason when exit `status` is a signal of OUTSIDE_STOPS that its
    processor-time bound did not send, else None."""
    if status < 0 and -status in OUTSIDE_STOPS and not over_cpu(status, cpu, cpu_limit):
        return "the report reader was ended by %s from outside" % signal.Signals(-status).name
    return None


def _limits(memory, cpu_seconds):
    """The child's limits, set between fork and exec. Only setrlimit runs
    there (resource is imported already), so no lock that another thread of
    the server might hold at the fork is needed. At the soft processor-time
    limit the kernel sends SIGXCPU, a second later SIGKILL."""

    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds + 1))
    return apply


def _reap(process, deadline=None, stop=None):
    """Waits for `process` (until the time.monotonic() `deadline`, None: until
    it ends; raises ReaderHeldUp past the deadline and ReaderStopped when
    `stop` is set meanwhile) and returns the processor time it used, its
    reaped children's included."""
    while True:
        pid, status, usage = os.wait4(process.pid, 0 if deadline is None else os.WNOHANG)
        if pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_utime + usage.ru_stime
        if stop is not None and stop.is_set():
            raise ReaderStopped()
        if time.monotonic() > deadline:
            raise ReaderHeldUp()
        time.sleep(0.02)


def run_bounded(command, cpu_seconds=READER_CPU_SECONDS, wall_seconds=READER_WALL_SECONDS,
                limit=READER_OUTPUT_LIMIT, memory=READER_MEMORY, stop=None):
    """(standard output, standard error, exit status, processor seconds) of
    `command`, run with its processor time limited to `cpu_seconds` (it ends
    by SIGXCPU beyond) and its address space to `memory` bytes. Raises
    ReaderFailed when it writes more than `limit` bytes, ReaderHeldUp when it
    runs longer than the backstop `wall_seconds`, and ReaderStopped as soon
    as the event `stop` is set."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=_limits(memory, cpu_seconds))
    output, errors = bytearray(), bytearray()
    deadline = time.monotonic() + wall_seconds
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ, output)
            selector.register(process.stderr, selectors.EVENT_READ, errors)
            while selector.get_map():
                left = deadline - time.monotonic()
                if stop is not None and stop.is_set():
                    raise ReaderStopped()
                if left <= 0:
                    raise ReaderHeldUp()
                for key, _ in selector.select(min(left, 0.25)):
                    block = os.read(key.fd, 65536)
                    if not block:
                        selector.unregister(key.fileobj)
                    elif key.data is output:
                        output += block
                        if len(output) > limit:
                            raise ReaderFailed("the report reader wrote more than %d bytes" % limit)
                    elif len(errors) < READER_ERRORS_LIMIT:
                        errors += block
        cpu = _reap(process, deadline, stop)
    except (ReaderFailed, ReaderHeldUp, ReaderStopped) as e:
        process.kill()
        cpu = _reap(process)
        if isinstance(e, ReaderHeldUp):
            # The backstop, with the processor time not used up: the machine
            # was busy with other work, or the reader waited.
            raise ReaderHeldUp("the report reader did not end within %d s, having used %.1f s of its %d s of"
                               " processor time" % (wall_seconds, cpu, cpu_seconds)) from None
        raise
    finally:
        process.stdout.close()
        process.stderr.close()
    return bytes(output), bytes(errors), process.returncode, cpu


def failure_text(errors, status, memory, cpu=0.0, cpu_limit=READER_CPU_SECONDS):
    """Why a run of the reader gave no result, for the unreadable list."""
    if b"bad_alloc" in errors or b"out of memory" in errors.lower():
        return "the report reader needed more than its %d MiB of memory" % (memory >> 20)
    if over_cpu(status, cpu, cpu_limit):
        return "the report reader needed more than its %d s of processor time" % cpu_limit
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "signal %d" % -status
        return "the report reader ended by %s" % name
    return "the report reader gave no result"


def read_reports(reader, symbols, paths, memory=READER_MEMORY, stop=None):
    """The reader's JSON for each report of `paths`, symbolized through the
    symbol store `symbols` (None: no symbols), in one run of the reader. An
    unreadable report gives {"error": text}. When the run fails as a whole
    (time, memory, output size, a crash of the reader), each report is read
    alone, so one hostile report cannot take others down with it. Raises
    ReaderStopped when `stop` is set meanwhile."""
    command = [reader, "--json"] + (["--store", symbols] if symbols else []) + list(paths)
    cpu_limit = READER_CPU_SECONDS
    try:
        output, errors, status, cpu = run_bounded(command, cpu_limit, READER_WALL_SECONDS,
                                                  READER_OUTPUT_LIMIT * len(paths), memory, stop)
        lines = output.decode("utf-8", "replace").split("\n")[:len(paths)]
        failure = failure_text(errors, status, memory, cpu, cpu_limit)
    except ReaderHeldUp as e:
        if len(paths) > 1:  # one report may be the cause: each alone
            return [r for path in paths for r in read_reports(reader, symbols, [path], memory, stop)]
        return [read_again(str(e))]
    except (ReaderFailed, OSError) as e:
        if len(paths) > 1:
            return [r for path in paths for r in read_reports(reader, symbols, [path], memory, stop)]
        return [{"error": str(e)}]
    results = []
    for line in lines:
        try:
            parsed = json.loads(line)
        except ValueError:
            break  # a line cut short: the reader died while writing it
        results.append(parsed if isinstance(parsed, dict) else {"error": "the report reader gave no result"})
    if len(results) < len(paths):  # the reader ended early: the rest one by one
        if len(paths) == 1:
            outside = stopped_from_outside(status, cpu, cpu_limit)
            return [read_again(outside) if outside else {"error": failure}]
        results += [r for path in paths[len(results):] for r in read_reports(reader, symbols, [path], memory, stop)]
    return results


def cap(text, limit=MAX_TEXT):
    text = str(text)
    return text if len(text) <= limit else text[:limit] + "…"


def own_module(modules):
    """The program's own module: the first executable among the modules, else
    the module of the first frame."""
    for index, module in enumerate(modules):
        if is_program(module["name"]):
            return index
    return 0


def frame_text(frame, modules):
    """A frame as the page names it: its function, else module+offset."""
    module = modules[frame["module"]]["name"] if frame["module"] < len(modules) else "?"
    return frame.get("function") or "%s+0x%X" % (module, frame["offset"])


def frame_key(frame, modules):
    """A frame as a signature holds it: the module's name without case, so
    that reports spelling one module differently group together."""
    module = modules[frame["module"]]["name"] if frame["module"] < len(modules) else "?"
    return frame.get("function") or "%s+0x%X" % (module_key(module), frame["offset"])


def frame_identity(entry):
    """A frame as the fingerprint holds it; a deep recursion (the reader's
    "repeat" record) by its extent and its cycle's frames."""
    run = entry.get("repeat")
    if run is None:
        return [entry["module"], entry["offset"]]
    return ["repeat", run["first"], run["count"], [[f["module"], f["offset"]] for f in run["frames"]]]


def fingerprint(parsed):
    """What a .bxo report and the .bxr report of the same crash both hold: the
    crash's exception record, the modules, the frames and the trace lines."""
    exceptions = parsed.get("exceptions", [])
    first = exceptions[0] if exceptions else {}
    identity = [[first.get(k) for k in ("code", "flags", "address", "parameters")],
                [[m["name"], m["time_stamp"], m["base"]] for m in parsed.get("modules", [])],
                [frame_identity(f) for f in parsed.get("frames", [])],
                parsed.get("trace", [])]
    return hashlib.sha256(json.dumps(identity).encode("ascii")).hexdigest()


def frame_count(frames):
    """The frames of the stack, those of folded recursions included."""
    return sum(e["repeat"]["cycle"] * e["repeat"]["count"] if "repeat" in e else 1 for e in frames)


def unfolded(frames, limit):
    """The first `limit` frames of the stack, the cycle of a folded recursion
    as often as it repeats there."""
    out = []
    for entry in frames:
        if len(out) >= limit:
            break
        run = entry.get("repeat")
        if run is None:
            out.append(entry)
        else:
            cycle = run["frames"]
            out += [cycle[k % len(cycle)] for k in range(min(len(cycle) * run["count"], limit - len(out)))]
    return out


def recursion(frames, modules):
    """For a stack with a deep recursion (the reader folds one into a "repeat"
    record, a stack overflow's above all): the frames of the cycle of the one
    with the most frames and the frame that called into it, None when the
    stack ends inside it. None for a stack without one.

    The reader ends a run at the recursion's outermost frame, so with a
    caller the cycle is the same whatever the depth. A walk that ended inside
    the run ended at a point of the cycle that depends on the depth: then the
    cycle is given from its least text."""
    runs = [(index, e["repeat"]) for index, e in enumerate(frames) if "repeat" in e]
    if not runs:
        return None
    index, run = max(runs, key=lambda item: (item[1]["cycle"] * item[1]["count"], -item[0]))
    cycle = run["frames"]
    if index + 1 == len(frames):
        keys = [frame_key(f, modules) for f in cycle]
        start = min(range(len(cycle)), key=lambda k: keys[k:] + keys[:k])
        return cycle[start:] + cycle[:start], None
    caller = frames[index + 1]
    return cycle, caller["repeat"]["frames"][0] if "repeat" in caller else caller


def unreadable(error):
    """The summary of a report that could not be read."""
    return {"readable": False, "error": cap(error), "kind": None, "machine": None, "module": None, "time_stamp": None,
            "code": None, "frames": "[]", "signature": "unreadable", "title": "Unreadable reports",
            "top_frames": [], "details": json.dumps({"error": cap(error)}), "fingerprint": None, "missing": []}


def summarize(parsed, store=None):
    """The index row's fields for a parsed report (see read_reports);
    `store` (a symbol_builds.SymbolStore) tells which builds lack symbols."""
    if "error" in parsed:
        return unreadable(parsed["error"])
    modules = parsed.get("modules", [])
    frames = parsed.get("frames", [])
    exceptions = parsed.get("exceptions", [])
    code = exceptions[0]["code"] if exceptions else 0
    own = own_module(modules)
    name = exceptions[0].get("name") if exceptions else ""
    deep = recursion(frames, modules)
    if deep is None:
        own_name = module_key(modules[own]["name"]) if modules else ""
        chosen = [f for f in frames
                  if f["module"] < len(modules) and module_key(modules[f["module"]]["name"]) == own_name]
        chosen = (chosen or frames)[:SIGNATURE_FRAMES]
        parts = [frame_text(f, modules) for f in chosen]
        signature = "%08X|%s" % (code, "|".join(frame_key(f, modules) for f in chosen))
        title = (name or "exception 0x%08X" % code) + (" in " + parts[0] if parts else "")
    else:
        # Whatever the depth and wherever in the cycle the stack ran out, a
        # recursion is the same crash: its cycle and its caller.
        cycle, caller = deep
        chosen = cycle + ([caller] if caller is not None else [])
        parts = [frame_text(f, modules) for f in chosen]
        signature = "%08X|recursion|%s" % (code, "|".join(frame_key(f, modules) for f in chosen))
        title = (name or "exception 0x%08X" % code) + " in " + parts[0] + " (recursion)"
    shown = unfolded(frames, MAX_FRAMES)
    missing = []
    if store is not None:
        seen = set()
        for index, m in enumerate(modules):
            build = (module_key(m["name"]), m["time_stamp"])
            if build not in seen and store.usable(m["name"]) and not store.filed(m["name"], m["time_stamp"],
                                                                                  parsed.get("machine")):
                seen.add(build)
                missing.append((cap(m["name"]), m["time_stamp"], index == own))
    details = {
        "kind": parsed.get("kind"),
        "machine": parsed.get("machine"),
        "exceptions": [{"code": e["code"], "name": cap(e.get("name", "")), "flags": e["flags"],
                        "address": e["address"], "parameters": e["parameters"][:15]}
                       for e in exceptions[:MAX_EXCEPTIONS]],
        "registers": [[cap(n, 40), v] for n, v in parsed.get("registers", [])[:64]],
        "trace": [cap(line) for line in parsed.get("trace", [])[-MAX_LINES:]],
        "modules": [{"name": cap(m["name"]), "time_stamp": m["time_stamp"], "base": m["base"]}
                    for m in modules[:MAX_MODULES]],
        "frames": [{"module": cap(modules[f["module"]]["name"]) if f["module"] < len(modules) else "?",
                    "offset": f["offset"], "function": cap(f.get("function", "")), "place": cap(f.get("place", ""))}
                   for f in shown],
        "frame_count": frame_count(frames),
        "trace_count": len(parsed.get("trace", [])),
    }
    return {"readable": True, "error": None, "kind": parsed.get("kind"), "machine": parsed.get("machine"),
            "module": cap(modules[own]["name"]) if modules else None,
            "time_stamp": modules[own]["time_stamp"] if modules else None, "code": code,
            "frames": json.dumps([cap(frame_text(f, modules)) for f in shown]),
            "signature": cap(signature, 2000), "title": cap(title, 200), "top_frames": [cap(p) for p in parts],
            "details": json.dumps(details), "fingerprint": fingerprint(parsed), "missing": missing}


def group_key(signature):
    """A short stable name of a group for its page address."""
    return hashlib.sha256(signature.encode("utf-8", "surrogatepass")).hexdigest()[:20]
