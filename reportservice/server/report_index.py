"""The index of stored reports: SQLite in the store folder by default,
PostgreSQL (psycopg2) given by a postgresql:// URL when several report
servers share one database and one report folder.

The schema is versioned: MIGRATIONS[n] brings a database from version n to
n + 1, and every server brings the database to the newest version when it
starts, under a lock so that two servers starting together do it once. Each
stored file has at most one row (the file name is unique), so indexing a file
twice, by the upload and by the start-up scan of another server, adds it
once.

Texts that come from a report (module names, titles, signatures, reasons)
are stored as bytes (UTF-8, lone surrogates passed through), and the rest of
what a report says as JSON, whose escapes are ASCII: only parameters carry
them, and PostgreSQL, whose text type cannot hold NUL, keeps them whole.
"""

import contextlib
import datetime
import json
import queue
import sqlite3
import threading

from module_names import module_key

CONNECTIONS = 8          # per server: bounds the database's connections
CONNECTION_WAIT = 60     # seconds a request waits for a free connection
# A .bxr report follows its .bxo report within seconds (the reporter sends
# it when the server answers 449, after the .bxo report is stored); an hour
# allows for a slow client.
PAIRING_WINDOW = datetime.timedelta(hours=1)
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

# Version 1: the reports and what they are about. Version 2: their crash
# signature, group and capped details for the web page. Version 3: texts as
# bytes; groups in a table of their own with the frames of their signature;
# the .bxo report each .bxr report details (crash_of), found by the crash's
# fingerprint; the builds each report lacks symbols for; and `pending`, set
# for every report to be read (again), which keeps a report in its group
# while it is read again. Every report is read again after the upgrade.
# Version 4: each report's machine (i386, x64), which names its build on the
# page; and group_moves, where a group whose reports were read into another
# group (symbols filed late) leads, so that its address keeps working. The
# readable reports are read again: module names now group without case, and
# their machine is filled in.
# Version 5: the reading queue and bodies kept once. A row is one arrival;
# `body` names the stored file holding its bytes when another arrival's
# file does (NULL: its own file), found by `sha256`, the body's hash (filled
# in for older rows as they are met). `attempts` counts the readings taken
# without a verdict, `claimed_until` (seconds since 1970 by the database's
# clock) and `claimed_by` say which reader holds the row, `last_cause` why
# the last reading ended without one.
MIGRATIONS = [
    [
        "CREATE TABLE reports (id {id_column}, file TEXT NOT NULL UNIQUE, received TEXT NOT NULL,"
        " kind TEXT, module TEXT, time_stamp BIGINT, code BIGINT, frames TEXT NOT NULL,"
        " readable INTEGER NOT NULL, error TEXT)",
        "CREATE INDEX reports_received ON reports (received)",
    ],
    [
        "ALTER TABLE reports ADD COLUMN signature TEXT",
        "ALTER TABLE reports ADD COLUMN group_key TEXT",
        "ALTER TABLE reports ADD COLUMN title TEXT",
        "ALTER TABLE reports ADD COLUMN details TEXT",
        "CREATE INDEX reports_group ON reports (group_key, received)",
    ],
    [
        "CREATE TABLE crash_groups (group_key TEXT PRIMARY KEY, title {bytes} NOT NULL, signature {bytes} NOT NULL,"
        " top_frames TEXT NOT NULL)",
        {"sqlite": "INSERT INTO crash_groups SELECT group_key, CAST(MIN(title) AS BLOB),"
                   " CAST(MIN(signature) AS BLOB), '[]' FROM reports WHERE group_key IS NOT NULL GROUP BY group_key",
         "postgres": "INSERT INTO crash_groups SELECT group_key, convert_to(MIN(title), 'UTF8'),"
                     " convert_to(MIN(signature), 'UTF8'), '[]' FROM reports WHERE group_key IS NOT NULL"
                     " GROUP BY group_key"},
        "ALTER TABLE reports DROP COLUMN title",
        "ALTER TABLE reports DROP COLUMN signature",
        {"sqlite": "UPDATE reports SET module = CAST(module AS BLOB), error = CAST(error AS BLOB)",
         "postgres": "ALTER TABLE reports ALTER COLUMN module TYPE BYTEA USING convert_to(module, 'UTF8'),"
                     " ALTER COLUMN error TYPE BYTEA USING convert_to(error, 'UTF8')"},
        "ALTER TABLE reports ADD COLUMN fingerprint TEXT",
        "ALTER TABLE reports ADD COLUMN crash_of BIGINT",
        "ALTER TABLE reports ADD COLUMN pending INTEGER NOT NULL DEFAULT 1",
        "CREATE INDEX reports_pending ON reports (pending, id)",
        "CREATE INDEX reports_fingerprint ON reports (fingerprint)",
        "CREATE INDEX reports_crash_of ON reports (crash_of)",
        "CREATE TABLE missing_symbols (report_id BIGINT NOT NULL, module {bytes} NOT NULL,"
        " time_stamp BIGINT NOT NULL, own INTEGER NOT NULL)",
        "CREATE INDEX missing_symbols_report ON missing_symbols (report_id)",
        "CREATE INDEX missing_symbols_build ON missing_symbols (module, time_stamp)",
    ],
    [
        "ALTER TABLE reports ADD COLUMN machine TEXT",
        "CREATE TABLE group_moves (group_key TEXT PRIMARY KEY, moved_to TEXT NOT NULL)",
        "UPDATE reports SET pending = 1 WHERE readable = 1",
    ],
    [
        "ALTER TABLE reports ADD COLUMN sha256 TEXT",
        "ALTER TABLE reports ADD COLUMN body TEXT",
        "ALTER TABLE reports ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE reports ADD COLUMN claimed_until DOUBLE PRECISION",
        "ALTER TABLE reports ADD COLUMN claimed_by TEXT",
        "ALTER TABLE reports ADD COLUMN last_cause {bytes}",
        "CREATE INDEX reports_sha256 ON reports (sha256)",
        "CREATE INDEX reports_body ON reports (body)",
    ],
]
MAX_MOVES = 16  # moves followed from an old group address
VERSION = len(MIGRATIONS)


class SchemaTooNew(Exception):
    pass


def as_bytes(text):
    return None if text is None else text.encode("utf-8", "surrogatepass")


def as_text(value):
    """A stored text back as str (PostgreSQL gives bytes as a memoryview)."""
    if value is None or isinstance(value, str):
        return value
    return bytes(value).decode("utf-8", "surrogatepass")


class Index:
    def __init__(self, location):
        """`location`: a postgresql:// URL, or the path of an SQLite file."""
        self.location = location
        self.postgres = location.startswith(("postgresql://", "postgres://"))
        if self.postgres:
            import psycopg2  # only needed for PostgreSQL
            self.driver = psycopg2
            self.id_column = "BIGSERIAL PRIMARY KEY"
            self.bytes_column = "BYTEA"
        else:
            self.driver = sqlite3
            self.id_column = "INTEGER PRIMARY KEY AUTOINCREMENT"
            self.bytes_column = "BLOB"
        self.idle = queue.LifoQueue()
        self.slots = threading.BoundedSemaphore(CONNECTIONS)

    def _open(self):
        if self.postgres:
            return self.driver.connect(self.location, connect_timeout=10)
        connection = sqlite3.connect(self.location, timeout=30, isolation_level=None, check_same_thread=False)
        connection.execute("PRAGMA journal_mode=WAL")
        return connection

    def is_transient(self, error):
        """Whether `error` is the database's state (a lost connection, a lock
        held too long) rather than anything about the data written."""
        transient = (self.driver.OperationalError, TimeoutError)
        if self.postgres:  # psycopg2's word for a connection that is gone
            transient += (self.driver.InterfaceError,)
        return isinstance(error, transient)

    @contextlib.contextmanager
    def _connection(self):
        """One of at most CONNECTIONS connections; one that failed is closed, not reused."""
        if not self.slots.acquire(timeout=CONNECTION_WAIT):
            raise TimeoutError("no free database connection within %d s" % CONNECTION_WAIT)
        try:
            try:
                connection = self.idle.get_nowait()
            except queue.Empty:
                connection = self._open()
            try:
                yield connection
            except BaseException:
                connection.close()
                raise
            self.idle.put(connection)
        finally:
            self.slots.release()

    def _sql(self, text):
        return text.replace("?", "%s") if self.postgres else text

    @contextlib.contextmanager
    def transaction(self, exclusive=False):
        """A cursor inside one transaction, committed when the block ends
        normally and rolled back otherwise. `exclusive` serializes it against
        every other exclusive transaction on the database (schema changes,
        pairing reports)."""
        with self._connection() as connection:
            cursor = connection.cursor()
            try:
                if self.postgres:
                    if exclusive:
                        cursor.execute("SELECT pg_advisory_xact_lock(7315001)")
                else:
                    cursor.execute("BEGIN IMMEDIATE" if exclusive else "BEGIN")
                yield _Cursor(cursor, self._sql)
            except BaseException:
                connection.rollback()
                raise
            else:
                connection.commit()
            finally:
                cursor.close()

    def close(self):
        while True:
            try:
                self.idle.get_nowait().close()
            except queue.Empty:
                return

    def version(self):
        with self.transaction(exclusive=True) as c:
            c.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")
            row = c.execute("SELECT version FROM schema_version").fetchone()
            return row[0] if row else 0

    def migrate(self, up_to=VERSION):
        """Brings the schema to version `up_to`; returns the version found."""
        backend = "postgres" if self.postgres else "sqlite"
        with self.transaction(exclusive=True) as c:
            c.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")
            row = c.execute("SELECT version FROM schema_version").fetchone()
            found = row[0] if row else 0
            if found > VERSION:
                raise SchemaTooNew("the index has schema version %d; this server knows up to %d" % (found, VERSION))
            for version in range(found, up_to):
                for statement in MIGRATIONS[version]:
                    statement = statement[backend] if isinstance(statement, dict) else statement
                    c.execute(statement.format(id_column=self.id_column, bytes=self.bytes_column))
            if row is None:
                c.execute("INSERT INTO schema_version (version) VALUES (?)", (max(found, up_to),))
            else:
                c.execute("UPDATE schema_version SET version = ?", (max(found, up_to),))
            return found

    # --- recording ----------------------------------------------------------

    def add(self, file, received, kind, sha256=None, body=None):
        """Adds the row of an arrival, to be read; False when it was indexed
        already. `body`: the stored file that holds its bytes, when that is
        another arrival's (None: `file` itself); `sha256`: the body's hash."""
        with self.transaction() as c:
            c.execute("INSERT INTO reports (file, received, kind, frames, readable, sha256, body)"
                      " VALUES (?, ?, ?, '[]', 0, ?, ?) ON CONFLICT (file) DO NOTHING",
                      (file, received, kind, sha256, body))
            return c.rowcount == 1

    def files(self):
        """The stored files the index knows: each arrival's own, or the one holding its body."""
        with self.transaction() as c:
            return {r[0] for r in c.execute("SELECT COALESCE(body, file) FROM reports").fetchall()}

    def stored_body(self, sha256):
        """The stored file of a body with this hash, or None."""
        with self.transaction() as c:
            row = c.execute("SELECT COALESCE(body, file) FROM reports WHERE sha256 = ? LIMIT 1", (sha256,)).fetchone()
            return row[0] if row else None

    def unhashed(self, limit):
        """Up to `limit` stored files whose rows lack their body's hash (rows of older versions)."""
        with self.transaction() as c:
            return [r[0] for r in c.execute("SELECT file FROM reports WHERE sha256 IS NULL AND body IS NULL LIMIT ?",
                                            (limit,)).fetchall()]

    def set_hash(self, file, sha256):
        with self.transaction() as c:
            c.execute("UPDATE reports SET sha256 = ? WHERE file = ? AND body IS NULL", (sha256, file))

    def unread(self, limit):
        """Files of up to `limit` reports to be read (again), oldest first."""
        with self.transaction() as c:
            return [r[0] for r in c.execute("SELECT file FROM reports WHERE pending = 1 ORDER BY id LIMIT ?",
                                            (limit,)).fetchall()]

    # --- the reading queue ----------------------------------------------------

    def _now(self):
        """The database's clock in seconds since 1970: every reader, on any
        machine, measures claims by the same clock."""
        if self.postgres:
            return "CAST(EXTRACT(EPOCH FROM clock_timestamp()) AS DOUBLE PRECISION)"
        return "((julianday('now') - 2440587.5) * 86400.0)"

    def claim(self, limit, seconds, owner, lost_cause, most_attempts):
        """Takes up to `limit` reports to be read that no reader holds, oldest
        first, for `seconds` (renew extends it) as `owner`, and counts an
        attempt for each. A report whose claim ran out was held by a reader
        that ended (or lost the database) mid-report: that counts, with
        `lost_cause` as its cause. Returns Claims; those with `exhausted`
        set had `most_attempts` already and are not to be read again.

        PostgreSQL: the rows are locked with SKIP LOCKED, so readers on any
        number of machines take different rows without waiting for each
        other. SQLite: one claim at a time (BEGIN IMMEDIATE)."""
        now = self._now()
        with self.transaction(exclusive=not self.postgres) as c:
            rows = c.execute("SELECT id, file, body, attempts, last_cause, claimed_until FROM reports"
                             " WHERE pending = 1 AND (claimed_until IS NULL OR claimed_until < %s)"
                             " ORDER BY id LIMIT ?%s" % (now, " FOR UPDATE SKIP LOCKED" if self.postgres else ""),
                             (limit,)).fetchall()
            claims = []
            for report_id, file, body, attempts, last_cause, claimed_until in rows:
                lost = claimed_until is not None
                cause = lost_cause if lost else as_text(last_cause)
                exhausted = attempts >= most_attempts
                c.execute("UPDATE reports SET claimed_until = %s + ?, claimed_by = ?, attempts = ?, last_cause = ?"
                          " WHERE id = ?" % now,
                          (seconds, owner, attempts if exhausted else attempts + 1, as_bytes(cause), report_id))
                claims.append(Claim(file, body or file, attempts if exhausted else attempts + 1, cause, exhausted))
        return claims

    def renew(self, owner, seconds):
        """Extends every claim `owner` holds by `seconds` from now."""
        with self.transaction() as c:
            c.execute("UPDATE reports SET claimed_until = %s + ? WHERE claimed_by = ? AND claimed_until IS NOT NULL"
                      % self._now(), (seconds, owner))

    def release(self, file, owner, cause=None, counted=True):
        """Gives a claimed report back unread: `cause` says why its reading
        ended; not `counted`, the attempt is taken back (the reader stopped
        for its own reasons). Returns the attempts so far, or None when
        `owner` no longer holds it."""
        with self.transaction() as c:
            c.execute("UPDATE reports SET claimed_until = NULL, claimed_by = NULL,"
                      " last_cause = COALESCE(?, last_cause), attempts = attempts - ?"
                      " WHERE file = ? AND claimed_by = ? AND pending = 1",
                      (as_bytes(cause), 0 if counted else 1, file, owner))
            if c.rowcount != 1:
                return None
            return c.execute("SELECT attempts FROM reports WHERE file = ?", (file,)).fetchone()[0]

    def set_summary(self, file, summary, key):
        """What reading the report of `file` gave (report_reading.summarize),
        in group `key`; pairs a .bxr report with its .bxo report."""
        with self.transaction(exclusive=True) as c:
            row = c.execute("SELECT id, received, group_key FROM reports WHERE file = ?", (file,)).fetchone()
            if row is None:
                return
            report_id, received, old_key = row
            c.execute("UPDATE reports SET kind = ?, module = ?, time_stamp = ?, code = ?, frames = ?, readable = ?,"
                      " error = ?, group_key = ?, details = ?, fingerprint = ?, machine = ?, pending = 0, attempts = 0,"
                      " claimed_until = NULL, claimed_by = NULL, last_cause = NULL WHERE id = ?",
                      (summary["kind"], as_bytes(summary["module"]), summary["time_stamp"], summary["code"],
                       summary["frames"], 1 if summary["readable"] else 0, as_bytes(summary["error"]), key,
                       summary["details"], summary["fingerprint"], summary["machine"], report_id))
            if old_key is not None and old_key != key:
                # Read again into another group: the old address leads there.
                c.execute("INSERT INTO group_moves (group_key, moved_to) VALUES (?, ?)"
                          " ON CONFLICT (group_key) DO UPDATE SET moved_to = excluded.moved_to", (old_key, key))
            c.execute("INSERT INTO crash_groups (group_key, title, signature, top_frames) VALUES (?, ?, ?, ?)"
                      " ON CONFLICT (group_key) DO UPDATE SET top_frames = excluded.top_frames",
                      (key, as_bytes(summary["title"]), as_bytes(summary["signature"]),
                       json.dumps(summary["top_frames"])))
            c.execute("DELETE FROM missing_symbols WHERE report_id = ?", (report_id,))
            for module, time_stamp, own in summary["missing"]:
                c.execute("INSERT INTO missing_symbols (report_id, module, time_stamp, own) VALUES (?, ?, ?, ?)",
                          (report_id, as_bytes(module), time_stamp, 1 if own else 0))
            if summary["fingerprint"] and summary["kind"] in ("bxo", "bxr"):
                self._pair(c, report_id, summary["kind"], summary["fingerprint"], received)

    @staticmethod
    def _pair(c, report_id, kind, fingerprint, received):
        """Links a .bxr report to the .bxo report of the same crash: one with
        the same fingerprint that came at most PAIRING_WINDOW before it (the
        latest of them). Either may be read first, so both look. Only the
        times decide: reports found in the folder at start-up get their rows
        in name order, which within a second is random."""
        now = datetime.datetime.strptime(received, TIME_FORMAT)
        if kind == "bxr":
            earliest = (now - PAIRING_WINDOW).strftime(TIME_FORMAT)
            found = c.execute("SELECT id FROM reports WHERE kind = 'bxo' AND fingerprint = ? AND received >= ?"
                              " AND received <= ? ORDER BY received DESC, id DESC LIMIT 1",
                              (fingerprint, earliest, received)).fetchone()
            if found:
                c.execute("UPDATE reports SET crash_of = ? WHERE id = ?", (found[0], report_id))
        else:
            latest = (now + PAIRING_WINDOW).strftime(TIME_FORMAT)
            c.execute("UPDATE reports SET crash_of = ? WHERE kind = 'bxr' AND fingerprint = ? AND crash_of IS NULL"
                      " AND received >= ? AND received <= ?", (report_id, fingerprint, received, latest))

    def oldest_junk(self, limit):
        """Up to `limit` stored files, oldest first, that hold only junk: every
        arrival with their bytes was read and found unreadable."""
        with self.transaction() as c:
            candidates = c.execute("SELECT COALESCE(body, file) FROM reports WHERE readable = 0 AND pending = 0"
                                   " ORDER BY id LIMIT ?", (limit,)).fetchall()
            junk = []
            for (stored,) in candidates:
                if stored not in junk and not c.execute(
                        "SELECT 1 FROM reports WHERE (file = ? OR body = ?) AND (readable = 1 OR pending = 1)"
                        " LIMIT 1", (stored, stored)).fetchone():
                    junk.append(stored)
            return junk

    def remove(self, stored_files):
        """Removes the rows of every arrival whose bytes were in `stored_files`,
        files that are gone."""
        with self.transaction(exclusive=True) as c:
            for stored in stored_files:
                for (report_id,) in c.execute("SELECT id FROM reports WHERE file = ? OR body = ?",
                                              (stored, stored)).fetchall():
                    c.execute("DELETE FROM missing_symbols WHERE report_id = ?", (report_id,))
                    c.execute("UPDATE reports SET crash_of = NULL WHERE crash_of = ?", (report_id,))
                    c.execute("DELETE FROM reports WHERE id = ?", (report_id,))

    def missing_builds(self):
        """Every (module, time stamp) some report lacks symbols for."""
        with self.transaction() as c:
            return [(as_text(m), t) for m, t in
                    c.execute("SELECT DISTINCT module, time_stamp FROM missing_symbols").fetchall()]

    def read_again(self, module, time_stamp):
        """Marks the reports that lack symbols for a build to be read again;
        returns how many."""
        with self.transaction() as c:
            c.execute("UPDATE reports SET pending = 1, attempts = 0 WHERE pending = 0 AND id IN"
                      " (SELECT report_id FROM missing_symbols WHERE module = ? AND time_stamp = ?)",
                      (as_bytes(module), time_stamp))
            return c.rowcount

    # --- the page -----------------------------------------------------------

    _GROUPS = ("SELECT g.group_key, g.title, g.top_frames, n.crashes, n.files, n.first, n.last, n.readable"
               " FROM (SELECT group_key, COUNT(*) - COUNT(crash_of) AS crashes, COUNT(*) AS files,"
               " MIN(received) AS first, MAX(received) AS last, MIN(readable) AS readable FROM reports"
               " WHERE group_key IS NOT NULL{where} GROUP BY group_key) n"
               " JOIN crash_groups g ON g.group_key = n.group_key")

    @staticmethod
    def _group(row):
        key, title, top_frames, crashes, files, first, last, readable = row
        return Group(key, as_text(title), json.loads(top_frames), crashes, files, first, last, bool(readable))

    def groups(self, limit=500):
        """Groups (Group), the most crashes first."""
        with self.transaction() as c:
            rows = c.execute(self._GROUPS.format(where="") + " ORDER BY n.crashes DESC, n.last DESC LIMIT ?",
                             (limit,)).fetchall()
        return [self._group(r) for r in rows]

    def group(self, key):
        """One group (Group), or None."""
        with self.transaction() as c:
            row = c.execute(self._GROUPS.format(where=" AND group_key = ?"), (key,)).fetchone()
        return self._group(row) if row else None

    def daily_counts(self, since_day):
        """{group key: {"YYYY-MM-DD": crashes}} for reports received on `since_day` or later."""
        with self.transaction() as c:
            rows = c.execute("SELECT group_key, SUBSTR(received, 1, 10), COUNT(*) FROM reports"
                             " WHERE received >= ? AND group_key IS NOT NULL AND crash_of IS NULL"
                             " GROUP BY group_key, SUBSTR(received, 1, 10)", (since_day,)).fetchall()
        counts = {}
        for key, day, count in rows:
            counts.setdefault(key, {})[day] = count
        return counts

    def builds(self, key=None):
        """{group key: [(module, time stamp, machine, crashes)]}, the most
        crashes first; a module spelled in several cases is one build, named
        as most of its crashes spell it."""
        with self.transaction() as c:
            rows = c.execute("SELECT group_key, module, time_stamp, machine, COUNT(*) FROM reports"
                             " WHERE group_key IS NOT NULL AND crash_of IS NULL AND time_stamp IS NOT NULL" +
                             (" AND group_key = ?" if key else "") +
                             " GROUP BY group_key, module, time_stamp, machine ORDER BY COUNT(*) DESC, time_stamp",
                             (key,) if key else ()).fetchall()
        merged = {}
        for group_key, module, time_stamp, machine, count in rows:
            module = as_text(module)
            build = merged.setdefault(group_key, {}).setdefault((module_key(module), time_stamp, machine),
                                                                [module, time_stamp, machine, 0])
            build[3] += count
        return {group_key: sorted((tuple(b) for b in builds.values()), key=lambda b: (-b[3], b[1]))
                for group_key, builds in merged.items()}

    def missing(self, key):
        """[(module, time stamp, machine, the program's own module, reports)]
        without symbols in a group; the program's own first."""
        with self.transaction() as c:
            rows = c.execute("SELECT m.module, m.time_stamp, r.machine, MAX(m.own), COUNT(DISTINCT r.id)"
                             " FROM missing_symbols m JOIN reports r ON r.id = m.report_id WHERE r.group_key = ?"
                             " GROUP BY m.module, m.time_stamp, r.machine", (key,)).fetchall()
        merged = {}
        for module, time_stamp, machine, own, count in rows:
            module = as_text(module)
            build = merged.setdefault((module_key(module), time_stamp, machine), [module, time_stamp, machine, 0, 0])
            build[3] = max(build[3], own)
            build[4] += count
        builds = [(m, t, machine, bool(own), n) for m, t, machine, own, n in merged.values()]
        return sorted(builds, key=lambda b: (not b[3], -b[4], b[0]))

    def missing_everywhere(self, limit=50):
        """[(module, time stamp, machine, reports, groups)]: the builds of the
        programs' own modules that reports lack symbols for, the most
        reports first."""
        with self.transaction() as c:
            rows = c.execute("SELECT m.module, m.time_stamp, r.machine, r.group_key, COUNT(DISTINCT r.id)"
                             " FROM missing_symbols m JOIN reports r ON r.id = m.report_id WHERE m.own = 1"
                             " GROUP BY m.module, m.time_stamp, r.machine, r.group_key").fetchall()
        merged = {}
        for module, time_stamp, machine, group_key, count in rows:
            module = as_text(module)
            build = merged.setdefault((module_key(module), time_stamp, machine),
                                      [module, time_stamp, machine, 0, set()])
            build[3] += count
            build[4].add(group_key)
        builds = [(m, t, machine, n, len(groups)) for m, t, machine, n, groups in merged.values()]
        return sorted(builds, key=lambda b: (-b[3], b[0]))[:limit]

    def errors(self, key, limit=100):
        """[(reason, reports)] of the unreadable reports of a group, the most frequent first."""
        with self.transaction() as c:
            rows = c.execute("SELECT error, COUNT(*) FROM reports WHERE group_key = ? AND error IS NOT NULL"
                             " GROUP BY error ORDER BY COUNT(*) DESC LIMIT ?", (key, limit)).fetchall()
        return [(as_text(e), n) for e, n in rows]

    def group_reports(self, key, limit=100):
        """(id, file, received, kind, details, crash_of, error) of a group, newest first."""
        with self.transaction() as c:
            rows = c.execute("SELECT id, file, received, kind, details, crash_of, error FROM reports"
                             " WHERE group_key = ? ORDER BY received DESC, id DESC LIMIT ?", (key, limit)).fetchall()
        return [row[:6] + (as_text(row[6]),) for row in rows]

    def report(self, report_id):
        """(id, file, received, kind, details, crash_of, error, group key) of one report, or None."""
        with self.transaction() as c:
            row = c.execute("SELECT id, file, received, kind, details, crash_of, error, group_key FROM reports"
                            " WHERE id = ?", (report_id,)).fetchone()
        return row[:6] + (as_text(row[6]), row[7]) if row else None

    def report_file(self, report_id):
        with self.transaction() as c:
            row = c.execute("SELECT COALESCE(body, file) FROM reports WHERE id = ?", (report_id,)).fetchone()
            return row[0] if row else None

    def resolve(self, key):
        """The key of the group at the address of group `key`: itself while it
        has reports, else the group its reports were read into (following
        later moves too), or None."""
        seen = set()
        with self.transaction() as c:
            while key is not None and key not in seen and len(seen) < MAX_MOVES:
                if c.execute("SELECT 1 FROM reports WHERE group_key = ? LIMIT 1", (key,)).fetchone():
                    return key
                seen.add(key)
                row = c.execute("SELECT moved_to FROM group_moves WHERE group_key = ?", (key,)).fetchone()
                key = row[0] if row else None
        return None

    def count(self, unread_only=False):
        """Stored report files (those still to be read)."""
        with self.transaction() as c:
            return c.execute("SELECT COUNT(*) FROM reports" +
                             (" WHERE pending = 1" if unread_only else "")).fetchone()[0]

    def crashes(self):
        """Crashes: report files but the .bxr reports that detail a .bxo report."""
        with self.transaction() as c:
            return c.execute("SELECT COUNT(*) FROM reports WHERE crash_of IS NULL").fetchone()[0]


class Claim:
    """A report a reader took: its row's `file`, the stored file `body` with
    its bytes, the `attempts` counted, the `cause` of the last reading that
    ended without a verdict, and whether it is `exhausted`."""

    def __init__(self, file, body, attempts, cause, exhausted):
        self.file = file
        self.body = body
        self.attempts = attempts
        self.cause = cause
        self.exhausted = exhausted


class Group:
    def __init__(self, key, title, top_frames, crashes, files, first, last, readable):
        self.key = key
        self.title = title
        self.top_frames = top_frames
        self.crashes = crashes
        self.files = files
        self.first = first
        self.last = last
        self.readable = readable


class _Cursor:
    """The one cursor interface of both drivers, with "?" parameters."""

    def __init__(self, cursor, sql):
        self.cursor = cursor
        self.sql = sql

    def execute(self, text, parameters=()):
        self.cursor.execute(self.sql(text), parameters)
        return self

    def fetchone(self):
        return self.cursor.fetchone()

    def fetchall(self):
        return self.cursor.fetchall()

    @property
    def rowcount(self):
        return self.cursor.rowcount
