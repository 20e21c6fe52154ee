#!/usr/bin/env python3
"""The crash report's upload behind a company proxy: Debian's squid on
127.0.0.2 (scripts/lumora_squid.py) as WinHTTP's default proxy
("WinHttpSettings", scripts/lumora_proxy_settings.py), its port without
authentication. The upload is HTTPS, so it travels in a CONNECT tunnel.
Wine sends no Proxy-Authorization with a CONNECT, so an authenticating
proxy cannot be crossed here (docs/proxy.md).

Runs the helpers of crash_tests.py, in its environment; the values written
to the prefix's registry are removed after each case.
"""

import os
import sys
import unittest
from pathlib import Path

for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(name, None)
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import crash_tests  # noqa: E402
import lumora_proxy_settings as settings  # noqa: E402
import lumora_squid  # noqa: E402
from report_server import Reply  # noqa: E402

PASSWORD = "Geslo-Porocila-91ad"


class ProxyCrashTest(crash_tests.CrashTest):
    def setUp(self):
        super().setUp()
        self.proxy = lumora_squid.Squid("firma", PASSWORD)
        self.registry = settings.Registry(crash_tests.WINE_RUN, os.environ, self.dir)
        self.registry.clear()
        self.registry.set(winhttp=settings.winhttp_settings(f"{lumora_squid.HOST}:{self.proxy.open_port}"),
                          credentials=("firma", PASSWORD))

    def tearDown(self):
        try:
            self.registry.clear()
        finally:
            self.proxy.stop()
            super().tearDown()

    def test_upload_through_the_tunnel_with_the_449_follow_up(self):
        server = self.server([Reply(449, "text/plain; charset=utf-8", "Pošljite več."),
                              Reply(200, "text/plain; charset=utf-8", "Hvala za oba.")])
        run = self.run_host("av-worker")
        self.assertEqual(run.exit_code, crash_tests.EXIT_CRASHED)
        self.assertEqual([crash_tests.inflate_strictly(r.body)[:4] for r in server.received], [b"BXO1", b"BXR1"])
        self.assertIn(crash_tests.TEXT_TAKEN, self.final_box(run))
        print("request targets in the tunnel:", [r.path for r in server.received])
        tunnel = f"127.0.0.1:{self.port}"
        entries = self.proxy.logged(lambda entry: entry[1] == tunnel)
        print("squid:", entries)
        connects = [entry for entry in entries if entry[0] == "CONNECT" and entry[1] == tunnel]
        self.assertTrue(connects, "the upload went through squid's tunnel")
        self.assertTrue(all(e[2] == 200 and e[4] == self.proxy.open_port for e in connects), connects)
        # The password was in the registry and in the process: it must not
        # be in what the reports carry (the detailed one holds stack bytes).
        for report in server.received:
            content = crash_tests.inflate_strictly(report.body)
            for secret in (PASSWORD.encode(), PASSWORD.encode("utf-16-le")):
                self.assertNotIn(secret, content)
        self.assertEqual(self.stored(), [])


def load_tests(loader, tests, pattern):
    """This file's own cases, not the ones ProxyCrashTest inherits."""
    return unittest.TestSuite(ProxyCrashTest(name) for name in vars(ProxyCrashTest) if name.startswith("test_"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
