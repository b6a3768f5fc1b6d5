"""A small W3C WebDriver client (stdlib only) for driving the program through WebKitWebDriver."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

DRIVER = os.environ.get("WEBKIT_WEBDRIVER", "/usr/bin/WebKitWebDriver")


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def isolated_env(root):
    """Environment with HOME and the XDG folders inside `root`, so nothing touches the real user."""
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
        path = os.path.join(root, sub)
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env["GDK_BACKEND"] = "x11"
    return env


class Session:
    """Starts WebKitWebDriver, which starts `binary --automation`, and opens one session."""

    def __init__(self, binary, env, timeout=60):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = tempfile.TemporaryFile()
        self.driver = subprocess.Popen([DRIVER, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.session_id = None
        try:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    self._request("GET", "/status", timeout=2)
                    break
                except (urllib.error.URLError, ConnectionError, WebDriverError):
                    if time.monotonic() > deadline or self.driver.poll() is not None:
                        raise WebDriverError("WebKitWebDriver did not start")
                    time.sleep(0.05)
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
            value = self._request("POST", "/session", caps, timeout=timeout)
            self.session_id = value["sessionId"]
        except Exception:
            self.close()
            raise

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(f"{method} {path}: {payload.get('value', payload)}") from None
        return payload.get("value")

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session_id}{path}", body, timeout)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, command, args=None):
        """Invokes a command through the page bridge: {"ok": value} or {"err": rejection}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__SCRIVLET__.core.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({err: e}));",
            command, {} if args is None else args)

    def wait_for(self, script, timeout=20, *args):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.execute(script, *args)
                if last:
                    return last
            except WebDriverError as e:
                last = e
            time.sleep(0.05)
        raise WebDriverError(f"timed out waiting for {script!r} (last: {last})")

    def close(self):
        if self.session_id:
            try:
                self._request("DELETE", f"/session/{self.session_id}", timeout=10)
            except Exception:
                pass
            self.session_id = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()

    def browser_pid(self):
        """The program the driver started (its child), or None."""
        pid = self.driver.pid
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    children = f.read().split()
            except OSError:
                continue
            if children:
                return int(children[0])
        return None

    def driver_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def needs_display():
    """Exit code 77 (skipped) when no X display or driver is available."""
    if not os.environ.get("DISPLAY"):
        print("SKIP: no DISPLAY (run under xvfb-run)")
        return 77
    if not shutil.which(DRIVER):
        print(f"SKIP: {DRIVER} not installed")
        return 77
    return 0


def settle(root, timeout=10):
    """Removes `root` once the program's web processes, which outlive the session briefly, stop
    writing into it."""
    deadline = time.monotonic() + timeout
    while os.path.exists(root) and time.monotonic() < deadline:
        shutil.rmtree(root, ignore_errors=True)
        time.sleep(0.1)


class Checks:
    """Named checks that report each result and remember the failures."""

    def __init__(self):
        self.failures = []

    def __call__(self, name, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + name + ("" if condition else f": {detail}"))
        if not condition:
            self.failures.append(name)


def window_state(helper, env, wm_class, title=None):
    extra = [] if title is None else [title]
    return subprocess.run([helper, "state", wm_class] + extra, env=env, capture_output=True, text=True,
                          timeout=10).stdout.strip()


def wait_state(helper, env, wm_class, wanted, timeout=10, title=None):
    deadline = time.monotonic() + timeout
    state = None
    while time.monotonic() < deadline:
        state = window_state(helper, env, wm_class, title)
        if state == wanted:
            return state
        time.sleep(0.05)
    return state


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def end_program(pid):
    """Makes sure the program the session drove has ended, so the next test finds its name on the
    session bus free. The driver, stopped right after the session, may leave it running: it is
    then asked to stop, and killed if it does not. Returns what it took, for the log."""
    start = time.monotonic()
    for sig, grace in ((None, 2), (signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        if sig is not None and alive(pid):
            os.kill(pid, sig)
        deadline = time.monotonic() + grace
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not alive(pid):
            return f"ended {time.monotonic() - start:.1f} s after the session" + (f" ({sig.name})" if sig else "")
    return "still running"


def run_suite(description, body):
    """Parses --binary/--x11-helper, starts one session in a temporary HOME, runs body(session,
    checks, helper, env, binary) and returns the exit code (77 when there is no display)."""
    import argparse
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--x11-helper", required=True)
    args = parser.parse_args()
    skip = needs_display()
    if skip:
        return skip
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="scrivlet-e2e-", ignore_cleanup_errors=True) as root:
        env = isolated_env(root)

        def body_of_session(session, program):
            # The window helper looks only at this program's windows.
            helper_env = dict(env, X11_WINDOW_PID=str(program or ""))
            body(session, checks, os.path.abspath(args.x11_helper), helper_env, os.path.abspath(args.binary))
        drive_session(os.path.abspath(args.binary), env, checks, body_of_session)
        settle(root)
    print(f"{len(checks.failures)} failure(s)" if checks.failures else "all checks passed")
    return 1 if checks.failures else 0


def drive_session(binary, env, checks, body):
    """Starts the program in a driven session, waits for its page, runs body(session, program pid)
    and ends the session and the program, also when the body fails."""
    session = Session(binary, env)
    program = session.browser_pid()
    try:
        session.wait_for("return document.readyState === 'complete' && !!window.__SCRIVLET__")
        body(session, program)
    except Exception as e:  # a broken session fails the run, with the driver's log
        checks.failures.append(f"error: {e}")
        print(f"FAIL  {e}\n--- driver log ---\n{session.driver_log()[-4000:]}")
    finally:
        session.close()
        if program:
            print(f"note  the program {end_program(program)}")
