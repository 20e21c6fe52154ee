#!/usr/bin/env python3
"""LumoraSetup.exe behind a company proxy: Debian's squid on 127.0.0.2
(scripts/lumora_squid.py), one case per run.

usage: proxy_test.py CASE

The proxy is WinHTTP's default one, "WinHttpSettings" in the prefix
(scripts/lumora_proxy_settings.py), or, for the program built with
LUMORA_SYSTEM_PROXY, the user's own settings ("DefaultConnectionSettings").
The credentials are the registry's "ProxyUporabnik" and "ProxyGeslo". Every
case removes what it wrote to the prefix's registry, whatever its outcome;
http_proxy is cleared for every Wine process (without a WinHttpSettings
value Wine would take it). The environment is that of e2e.py, plus
E2E_PROGRAM_SYSTEM_PROXY, the test build with LUMORA_SYSTEM_PROXY.
"""

import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "scripts"))
for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(name, None)
import e2e  # noqa: E402
import hostile_test  # noqa: E402
import lumora_nginx  # noqa: E402
import lumora_proxy_settings as settings  # noqa: E402
import lumora_squid  # noqa: E402

USER = "firma-lumora"
PASSWORD = "Geslo-Proxy-7f3b1c"
UPDATE_HOST = f"127.0.0.1:{e2e.PORT}"
SIGNATURE_REFUSED = "Failed to load Minisign signature: 407"
PACKAGE = f"/Lumora/packages/{e2e.STEM}.msi"


class Setting:
    """The proxy settings of one case, removed from the prefix afterwards."""

    def __init__(self, **values):
        self.registry = settings.Registry(e2e.env["E2E_WINE_RUN"], e2e.env, e2e.work)
        self.values = values

    def __enter__(self):
        self.registry.clear()
        self.registry.set(**self.values)
        return self

    def __exit__(self, *exc):
        self.registry.clear()


def through(port):
    return settings.winhttp_settings(f"{lumora_squid.HOST}:{port}")


def fail_commands():
    return ["wait-progress-page", "60", "wait-error-box", "60", "dismiss-error-box", "wait-exit", "30"]


def secret_places():
    """Every file a run may have written: the case's folder (the driver's
    report with the texts shown, nginx's logs) and the prefix's temporary
    and package folders."""
    drive_c = e2e.prefix / "drive_c"
    folders = [e2e.work, *drive_c.glob("users/*/AppData/Local/Temp"), *drive_c.glob("users/*/Temp"),
               *drive_c.glob("Program Files*/Common Files/Varnex")]
    return [path for folder in folders for path in Path(folder).rglob("*") if path.is_file()]


def check_password_nowhere(proxy):
    encodings = [PASSWORD.encode(), PASSWORD.encode("utf-16-le")]
    found = [str(path) for path in secret_places()
             if any(secret in path.read_bytes() for secret in encodings)]
    e2e.check_equal(found, [], "files that hold the proxy password")
    e2e.check(PASSWORD not in proxy.files_text(), "the password is not in squid's logs")


def run(name, program, commands, server_behaviours=None):
    """One run of `program` against the signed tree; returns the report and
    the nginx log (method, path, status, bytes)."""
    e2e.remove_stored_packages()
    e2e.shutil.rmtree(e2e.work / "tree", ignore_errors=True)
    tree = e2e.standard_tree(e2e.package_bytes(300_000))
    server = e2e.Nginx(tree.root, e2e.work / f"nginx-{name}")
    try:
        app = e2e.app_folder(e2e.env[program])
        report = e2e.run_driver(name, app, commands)
        return report, server.requests()
    finally:
        server.stop()


def update_requests(proxy, since=0):
    """squid's entries for the update server, as (path, status, user), from
    entry `since` on."""
    prefix = f"http://{UPDATE_HOST}"
    return [(url[len(prefix):], status, user) for method, url, status, user, _ in proxy.requests()[since:]
            if url.startswith(prefix)]


def check_installed(name, report, nginx_requests):
    e2e.check_equal(e2e.first(report, "exit"), "0", f"{name}: exit code")
    e2e.check_equal(e2e.first(report, "error-box-seen"), "no", f"{name}: no error box")
    stored = e2e.check_installer_parameters(e2e.recorded_parameters(), e2e.STEM, report, elevated=True)
    if stored:
        e2e.check(stored.read_bytes() == e2e.package_bytes(300_000), f"{name}: the stored package is the served one")
    e2e.check(PACKAGE in [path for _, path, _, _ in nginx_requests], f"{name}: nginx served the package")


# --- the specified proxy: WinHTTP's default, credentials from the registry ---------

def case_auth_proxy_installs():
    """Through the authenticating port with the registry's credentials: the
    descriptor and the package arrive, verify and install; squid saw every
    request, each answered for the user; the password is in no file."""
    proxy = lumora_squid.Squid(USER, PASSWORD)
    try:
        with Setting(winhttp=through(proxy.auth_port), credentials=(USER, PASSWORD)):
            report, served = run("auth-installs", "E2E_PROGRAM", ["wait-exit", "90"])
        check_installed("through the proxy", report, served)
        seen = update_requests(proxy)
        print("squid:", seen)
        accepted = [path for path, status, user in seen if status == 200 and user == USER]
        e2e.check_equal([path for _, path, _, _ in served], accepted,
                        "every request nginx served came through squid for the user")
        e2e.check(PACKAGE in accepted, "the package came through squid")
        e2e.check(all(status in (200, 407) for _, status, _ in seen), "squid answered only 200 and 407")
        print(f"407 answers: {sum(status == 407 for _, status, _ in seen)} for {len(accepted)} requests")
        check_password_nowhere(proxy)
    finally:
        proxy.stop()


# Credentials squid refuses: none at all, or a wrong password.
REFUSED = {"no credentials": None, "wrong password": (USER, "not-" + PASSWORD)}


def case_auth_proxy_refuses():
    """Without credentials, or with wrong ones: the first request's 407 is
    the failure shown, 1603, no package asked for, nothing left behind."""
    proxy = lumora_squid.Squid(USER, PASSWORD)
    try:
        for what, credentials in REFUSED.items():
            with Setting(winhttp=through(proxy.auth_port), credentials=credentials):
                report, served = run(what.replace(" ", "-"), "E2E_PROGRAM", fail_commands())
            e2e.check_equal(e2e.first(report, "error-box-text"), SIGNATURE_REFUSED, f"{what}: error text")
            e2e.check_equal(e2e.first(report, "exit"), "1603", f"{what}: exit code")
            e2e.check_equal(served, [], f"{what}: nothing reached the update server")
            e2e.check(not e2e.RECORD.exists(), f"{what}: no installer started")
            hostile_test.check_nothing_left(what)
            seen = update_requests(proxy)
            e2e.check(seen and all(status == 407 for _, status, _ in seen), f"{what}: squid answered 407: {seen}")
        check_password_nowhere(proxy)
    finally:
        proxy.stop()


def case_proxy_down():
    """Nothing listens where the proxy should be: the direct case's text."""
    port = lumora_squid.free_port()
    with Setting(winhttp=through(port), credentials=(USER, PASSWORD)):
        report, served = run("proxy-down", "E2E_PROGRAM", fail_commands())
    e2e.check_equal(e2e.first(report, "error-box-text"), e2e.FAILURES["no_server"][0], "error text")
    e2e.check_equal(e2e.first(report, "exit"), "1603", "exit code")
    e2e.check_equal(served, [], "nothing reached the update server")
    hostile_test.check_nothing_left("proxy down")


def case_proxy_stalls():
    """A proxy that takes the connection and never answers: the stall bound
    ends the run as with a silent server, and Cancel ends it as quickly."""
    silent = lumora_squid.SilentProxy()
    try:
        with Setting(winhttp=through(silent.port), credentials=(USER, PASSWORD)):
            started = time.time()
            report, served = run("proxy-stalls", "E2E_PROGRAM", fail_commands())
            print(f"stalled run ended after {time.time() - started:.1f} s")
            e2e.check_equal(e2e.first(report, "error-box-text"), hostile_test.FAILURE_CASES["stall_before_head"][1],
                            "error text")
            e2e.check_equal(e2e.first(report, "exit"), "1603", "exit code")
            report, _ = run("proxy-stalls-cancel", "E2E_PROGRAM",
                            ["wait-progress-page", "60", "sleep", "1000", "click", "2", "wait-exit", "30"])
            e2e.check_equal(e2e.first(report, "exit"), "1223", "cancelled: exit code")
            hostile_test.check_exit_after_click(report, "cancelled while the proxy stalls")
        e2e.check(len(silent.connections) >= 2, f"both runs connected to the proxy ({len(silent.connections)})")
        e2e.check_equal(served, [], "nothing reached the update server")
        hostile_test.check_nothing_left("proxy stalls")
    finally:
        silent.stop()


# --- the user's own settings (LUMORA_SYSTEM_PROXY) ---------------------------------

DIRECT_HOST = "127.0.0.3"


def check_routed(name, proxy, served, through_squid, since=0):
    """Installed by E2E_PROGRAM_SYSTEM_PROXY; through_squid: the update
    server's requests came through squid (each for the user, and the
    proxy's 407 answered once in the run: the credentials then went at
    once), else none did."""
    seen = update_requests(proxy, since)
    print(f"{name}: squid {seen}")
    if not through_squid:
        e2e.check_equal(seen, [], f"{name}: nothing went through squid")
        return
    accepted = [path for path, status, user in seen if status == 200 and user == USER]
    e2e.check_equal([path for _, path, _, _ in served], accepted,
                    f"{name}: every request nginx served came through squid for the user")
    e2e.check_equal(sum(status == 407 for _, status, _ in seen), 1,
                    f"{name}: one 407 in the run, the credentials went at once afterwards")


def case_specified_program_ignores_user_settings():
    """The program as specified reads only WinHTTP's default: a user's
    fixed proxy (here squid's authenticating port) is not used."""
    proxy = lumora_squid.Squid(USER, PASSWORD)
    try:
        user = settings.user_settings(settings.FIXED, f"{lumora_squid.HOST}:{proxy.auth_port}")
        with Setting(user=user, credentials=(USER, PASSWORD)):
            report, served = run("specified-ignores-user", "E2E_PROGRAM", ["wait-exit", "90"])
        check_installed("the user's fixed proxy, specified program", report, served)
        check_routed("specified program", proxy, served, through_squid=False)
    finally:
        proxy.stop()


def user_cases(auth_port, silent_port):
    """(name, the user's settings, through squid): the order of detection,
    script and fixed proxy. Wine's automatic detection finds nothing (it
    has no WPAD discovery), so these show the fallbacks after it."""
    fixed = f"{lumora_squid.HOST}:{auth_port}"
    never_answers = f"http://{lumora_squid.HOST}:{silent_port}/proxy.pac"
    return [
        ("fixed proxy", settings.user_settings(settings.FIXED, fixed), True),
        ("detection only", settings.user_settings(settings.DETECT), False),
        ("detection, then the fixed proxy", settings.user_settings(settings.DETECT | settings.FIXED, fixed), True),
        ("a script whose server never answers, then the fixed proxy",
         settings.user_settings(settings.SCRIPT | settings.FIXED, fixed, script_url=never_answers), True),
        ("the fixed proxy, its bypass list naming the update server",
         settings.user_settings(settings.FIXED, fixed, bypass="127.0.0.1;<local>"), False),
    ]


def case_user_settings_order():
    proxy = lumora_squid.Squid(USER, PASSWORD)
    silent = lumora_squid.SilentProxy()
    try:
        for number, (name, user, through_squid) in enumerate(user_cases(proxy.auth_port, silent.port)):
            print(f"--- {name}")
            since = len(proxy.requests())
            with Setting(user=user, credentials=(USER, PASSWORD)):
                started = time.time()
                report, served = run(f"user-{number}", "E2E_PROGRAM_SYSTEM_PROXY", ["wait-exit", "90"])
                print(f"{name}: ran {time.time() - started:.1f} s")
            check_installed(name, report, served)
            check_routed(name, proxy, served, through_squid, since)
        check_password_nowhere(proxy)
    finally:
        silent.stop()
        proxy.stop()


# Resolving holds the run for up to proxy_resolution_budget_ms (3 s) when a
# script's server never answers; a Cancel that waited for it would come
# that much later than one while a request waits on a silent proxy.
RESOLVING_MARGIN_MS = 1000


def cancel_after_click(name, values):
    """A run of E2E_PROGRAM_SYSTEM_PROXY cancelled 300 ms into the progress
    page: the milliseconds from the click to the exit, after the checks of
    a cancelled run."""
    with Setting(**values):
        report, served = run(name, "E2E_PROGRAM_SYSTEM_PROXY",
                             ["wait-progress-page", "60", "sleep", "300", "click", "2", "wait-exit", "30"])
    e2e.check_equal(e2e.first(report, "exit"), "1223", f"{name}: exit code")
    e2e.check_equal(e2e.first(report, "error-box-seen"), "no", f"{name}: no error box")
    e2e.check_equal(served, [], f"{name}: no request reached the update server")
    taken = e2e.first(report, "exit-after-click-ms")
    print(f"{name}: exit {taken} ms after the click")
    return int(taken) if taken is not None else 10 ** 9


def case_cancel_while_resolving():
    """The user's script lives on a server that never answers: Cancel,
    clicked while the program waits for the resolution, ends the run as
    quickly as a Cancel while a request waits on a silent proxy (WinHTTP's
    default here: the user's settings say direct), measured alike first."""
    silent = lumora_squid.SilentProxy()
    try:
        waiting = cancel_after_click("request-waits", {"winhttp": through(silent.port),
                                                       "user": settings.user_settings(settings.DIRECT)})
        never_answers = f"http://{lumora_squid.HOST}:{silent.port}/proxy.pac"
        accepted = len(silent.connections)
        resolving = cancel_after_click("resolving", {"user": settings.user_settings(settings.SCRIPT,
                                                                                    script_url=never_answers)})
        e2e.check(len(silent.connections) > accepted, "the program was fetching the script when it was cancelled")
        e2e.check(resolving < waiting + RESOLVING_MARGIN_MS,
                  f"Cancel while resolving ({resolving} ms) as quick as while a request waits ({waiting} ms)")
    finally:
        silent.stop()


PAC = """function FindProxyForURL(url, host) {
    if (host == "127.0.0.1")
        return "PROXY %s";
    return "DIRECT";
}
"""


def case_user_script_routes():
    """A configuration script served by nginx: the update server's host
    through squid, the package host (127.0.0.3, the descriptor's folder
    URL) direct. squid's log shows the descriptor and no package; nginx
    served the package itself."""
    proxy = lumora_squid.Squid(USER, PASSWORD)
    e2e.remove_stored_packages()
    folder_url = f"http://{DIRECT_HOST}:{e2e.PORT}/Lumora/packages"
    tree = e2e.standard_tree(e2e.package_bytes(300_000), folder_url=folder_url)
    (tree.root / "proxy.pac").write_text(PAC % f"{lumora_squid.HOST}:{proxy.open_port}")
    sites = [lumora_nginx.site(e2e.PORT, tree.root), lumora_nginx.site(e2e.PORT, tree.root, address=DIRECT_HOST)]
    server = lumora_nginx.Nginx(e2e.work / "nginx-script", sites)
    try:
        user = settings.user_settings(settings.SCRIPT, script_url=f"http://{UPDATE_HOST}/proxy.pac")
        with Setting(user=user):
            app = e2e.app_folder(e2e.env["E2E_PROGRAM_SYSTEM_PROXY"])
            report = e2e.run_driver("script", app, ["wait-exit", "90"])
        served = server.requests()
        check_installed("routed by the script", report, served)
        seen = update_requests(proxy)
        print("squid:", proxy.requests())
        print("nginx:", served)
        through = [path for path, status, _ in seen if status == 200]
        e2e.check(any(path.endswith(".txt") for path in through), "the descriptor came through squid")
        e2e.check(any(path.endswith(".txt.minisig") for path in through), "its signature came through squid")
        e2e.check(not any(DIRECT_HOST in url for _, url, _, _, _ in proxy.requests()),
                  "nothing for the package host went through squid")
        e2e.check(not any(path == "/proxy.pac" for path in through), "the script itself was fetched directly")
    finally:
        server.stop()
        proxy.stop()


e2e.CASES.clear()
e2e.CASES.update({
    "auth_proxy_installs": case_auth_proxy_installs,
    "auth_proxy_refuses": case_auth_proxy_refuses,
    "proxy_down": case_proxy_down,
    "proxy_stalls": case_proxy_stalls,
    "specified_program_ignores_user_settings": case_specified_program_ignores_user_settings,
    "user_settings_order": case_user_settings_order,
    "user_script_routes": case_user_script_routes,
    "cancel_while_resolving": case_cancel_while_resolving,
})

if __name__ == "__main__":
    e2e.main()
