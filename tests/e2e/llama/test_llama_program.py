#!/usr/bin/env python3
"""The real program with the real llama-server: a language model chosen through the settings
command starts the server at the program's next start, the clean-up command answers with the
server's text, a web page's request (its Origin, no key) is refused, and the server ends with the
program."""
import argparse
import os
import sys
import tempfile
import time
import json
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import webdriver  # noqa: E402

MODEL = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf"


def server_pids(server):
    real = os.path.realpath(server)
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/exe") == real:
                    pids.append(int(name))
            except OSError:
                pass
    return pids


def port_answers():
    try:
        with urllib.request.urlopen("http://127.0.0.1:8080/health", timeout=2):
            return True
    except OSError:
        return False


def server_key(pid):
    """The key the program gave its server, from the server's environment."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"LLAMA_API_KEY="):
                return entry[len(b"LLAMA_API_KEY="):].decode()
    return ""


def page_request(headers):
    """A completion asked as a web page's script would: the page's Origin, the given headers.
    Returns the status and the reply's headers."""
    request = urllib.request.Request("http://127.0.0.1:8080/completions", method="POST",
                                     data=json.dumps({"prompt": "hello", "n_predict": 2}).encode(),
                                     headers={"Origin": "https://evil.example", "Content-Type": "application/json",
                                              **headers})
    try:
        with urllib.request.urlopen(request, timeout=60) as r:
            return r.status, dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers)


def last_answer(key):
    """The text of the server's latest answer, from its slot report (LLAMA_SERVER_SLOTS_DEBUG)."""
    request = urllib.request.Request("http://127.0.0.1:8080/slots", headers={"Authorization": f"Bearer {key}"})
    with urllib.request.urlopen(request, timeout=10) as r:
        slots = [s for s in json.load(r) if "id_task" in s]
    return max(slots, key=lambda s: s["id_task"])["generated"].strip() if slots else None


def wait(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--model", required=True, help="a language model file (random weights)")
    parser.add_argument("--server", required=True, help="the built llama-server, to find its process")
    args = parser.parse_args()
    skip = webdriver.needs_display()
    if skip:
        return skip
    if server_pids(args.server) or port_answers():
        print("FAIL  port 8080 or a llama-server of this build is already in use")
        return 1
    check = webdriver.Checks()
    with tempfile.TemporaryDirectory(prefix="scrivlet-llama-e2e-", ignore_cleanup_errors=True) as root:
        env = webdriver.isolated_env(root)
        env["LLAMA_SERVER_SLOTS_DEBUG"] = "1"  # reaches the server through the program
        models = os.path.join(env["XDG_CONFIG_HOME"], "scrivlet", "models")
        os.makedirs(models, exist_ok=True)
        os.symlink(os.path.abspath(args.model), os.path.join(models, MODEL))
        log = os.path.join(env["XDG_DATA_HOME"], "com.scrivlet.app", "logs", "scrivlet.log")
        binary = os.path.abspath(args.binary)

        # First start: no model chosen, no server; choosing one takes effect at the next start.
        def choose(s, program):
            check("no server without a chosen model", not server_pids(args.server), server_pids(args.server))
            got = s.invoke("set_active_llm_model", {"modelName": MODEL})
            check("the model is chosen", got == {"ok": None}, got)
        webdriver.drive_session(binary, env, check, choose)

        def use(s, program):
            ready = wait(lambda: s.invoke("is_llama_server_ready") == {"ok": True}, 180)
            text = open(log, encoding="utf-8", errors="replace").read()
            check("the server becomes ready", ready, text[-3000:])
            check("the log names the server it started",
                  "✓ Using llama-server beside the program" in text, text[-3000:])
            pids = server_pids(args.server)
            key = server_key(pids[0]) if pids else ""
            check("the server has a key of its own", len(key) == 64, len(key))
            check("the key is not logged", key and key not in text)
            status, headers = page_request({})
            check("a web page's request is refused", status == 401, status)
            check("no web page's origin is allowed", "evil" not in headers.get("Access-Control-Allow-Origin", ""),
                  headers)
            status, _ = page_request({"Authorization": f"Bearer {key}"})
            check("the key opens the server", status == 200, status)
            check("the clean-up prompt was prepared",
                  wait(lambda: "✓ Clean-up prompt prepared in " in open(log, encoding="utf-8", errors="replace").read(),
                       60))
            words = "um so we need to uh send the report to Anna by Friday"
            got = s.invoke("remove_disfluencies", {"transcript": words})
            answer = last_answer(key)
            check("the clean-up answers with the server's text",
                  "ok" in got and got["ok"] != words and got["ok"] == answer, (got, answer))
            check("the server runs while the program does", len(server_pids(args.server)) == 1,
                  server_pids(args.server))
        webdriver.drive_session(binary, env, check, use)

        gone = wait(lambda: not server_pids(args.server), 10)
        check("no server is left once the program has ended", gone, server_pids(args.server))
        check("port 8080 is free again", wait(lambda: not port_answers(), 10), "still answering")
        webdriver.settle(root)
    print(f"{len(check.failures)} failure(s)" if check.failures else "all checks passed")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
