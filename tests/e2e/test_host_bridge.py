#!/usr/bin/env python3
"""End-to-end checks of the desktop host with test commands: argument errors, task answers from
worker threads, events from any thread, per-window grants, page serving and close-to-hide."""
import subprocess
import sys

import webdriver


def call_host(s, op, args=None):
    return s.execute_async("const done = arguments[arguments.length - 1];"
                           "__SCRIVLET__.host.call(arguments[0], arguments[1])"
                           ".then(v => done({ok: v}), e => done({err: e}));", op, args or {})


def checks_of_host(s, check, helper, env, binary):
    got = s.invoke("e2e_echo", {"text": "ä\"\n", "count": -3, "unused": 1})
    check("a quick command answers with its JSON value",
          got == {"ok": {"text": "ä\"\n", "count": -3, "window": "main"}}, got)
    cases = [
        ({"count": 1}, "invalid args `text` for command `e2e_echo`: command e2e_echo missing required key text"),
        ({"text": "x"}, "invalid args `count` for command `e2e_echo`: command e2e_echo missing required key count"),
        ({"text": 5, "count": 1}, "invalid args `text` for command `e2e_echo`: invalid type: integer `5`, expected a string"),
        ({"text": "x", "count": 2.5}, None),  # refused; the reader's own wording
    ]
    for args, want in cases:
        got = s.invoke("e2e_echo", args)
        ok = "err" in got and (want is None or got["err"] == want)
        check(f"e2e_echo {args} is rejected", ok and got["err"].startswith("invalid args `"), got)
    got = s.execute_async("const done = arguments[0];"
                          "__SCRIVLET__.core.invoke('e2e_echo', new Uint8Array([1]))"
                          ".then(v => done({ok: v}), e => done({err: e}));")
    check("a bytes payload is refused for a command with fields",
          got == {"err": "invalid args `text` for command `e2e_echo`: command e2e_echo expected a value for key text "
                         "but the IPC call used a bytes payload"}, got)
    check("a body's error reaches the page as the plain string",
          s.invoke("e2e_fail") == {"err": "Failed to do it: no reason"}, s.invoke("e2e_fail"))

    got = s.execute_async("const done = arguments[0];"
                          "Promise.all(['a', 'b', 'c'].map(t => __SCRIVLET__.core.invoke('e2e_slow_echo', {text: t})))"
                          ".then(v => done({ok: v}), e => done({err: e}));")
    check("task commands answer from their workers", got == {"ok": ["a", "b", "c"]}, got)

    got = s.execute_async("const done = arguments[0];"
                          "__SCRIVLET__.event.listen('from-task', ev => done({event: ev.event, payload: ev.payload}))"
                          ".then(() => __SCRIVLET__.core.invoke('e2e_emit', {event: 'from-task'}));")
    check("an event emitted on a worker thread reaches the page",
          got == {"event": "from-task", "payload": {"from": "task"}}, got)

    got = s.invoke("e2e_clipboard", {"text": "dictated ✓ text"})
    check("the clipboard takes and gives back text from a worker thread", got == {"ok": "dictated ✓ text"}, got)
    got = call_host(s, "clipboard:read_text")
    check("the page reads the clipboard through its grant", got == {"ok": "dictated ✓ text"}, got)

    got = s.execute_async("const done = arguments[0]; const t = performance.now(); alert('Saved');"
                          "done(performance.now() - t);")
    check("alert returns at once", isinstance(got, (int, float)) and got < 1000, got)

    check("a granted window query answers", call_host(s, "window:is_visible") == {"ok": True}, call_host(s, "window:is_visible"))
    got = call_host(s, "window:inner_size")
    check("the main window has its configured size", got == {"ok": {"width": 1200, "height": 800}}, got)
    got = call_host(s, "shell:open", {"path": "file:///etc/passwd"})
    check("shell:open refuses local files", "err" in got and "only opens" in got["err"], got)

    # Pages: the ".html" fallback, a missing fragment is a 404, not the main page.
    got = s.execute_async(
        "const done = arguments[0];"
        "Promise.all([fetch('pages/settings-view'), fetch('pages/nope.html', {headers: {'HX-Request': 'true'}})])"
        ".then(rs => done(rs.map(r => r.status)), e => done(String(e)));")
    check("fragments are served with their fallback and 404", got == [200, 404], got)

    # The message channel is open to every frame; only our own script in the top frame has
    # the window's token. A direct post, from the top frame or from a sandboxed frame, is refused.
    post_directly = ("const done = arguments[arguments.length - 1];"
                     "const channel = window.webkit && window.webkit.messageHandlers.scrivlet;"
                     "if (!channel) { done({none: true}); return; }"
                     "channel.postMessage(arguments[0]).then(r => done(JSON.parse(r)), e => done({err: String(e)}));")
    echo = '{"kind":"invoke","cmd":"e2e_echo","args":{"text":"x","count":1}}'
    refused = {"ok": False, "error": "invalid bridge message: not from the window's own page"}
    got = s.execute_async(post_directly, echo)
    check("a post without the bridge's token is refused", got == refused, got)
    got = s.execute_async(post_directly, "[" * 200000)
    check("a message nested 200,000 deep is refused",
          got == {"ok": False, "error": "invalid bridge message: JSON nested deeper than 512 levels"}, got)
    frame = s.execute("const f = document.createElement('iframe');"
                      "f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<p>frame</p>';"
                      "document.body.appendChild(f); return f;")
    s.wait_for("return document.querySelector('iframe').contentDocument === null")  # sandboxed: opaque
    s.cmd("POST", "/frame", {"id": frame})
    got = s.execute_async(post_directly, echo)
    check("a sandboxed frame gets no answer to its invocation", got in (refused, {"none": True}), got)
    s.cmd("POST", "/frame/parent", {})
    s.execute("document.querySelector('iframe').remove();")
    check("the page's own calls still work", s.invoke("get_app_version") == {"ok": "0.8.2"}, "no answer")

    # The second window (as the recording panel) may invoke commands but holds no grants;
    # its label comes from the host, whatever the page claims.
    handles = s.cmd("GET", "/window/handles")
    main_handle = s.cmd("GET", "/window")
    others = [h for h in handles if h != main_handle]
    check("the panel window is reachable", len(others) == 1, handles)
    if others:
        s.cmd("POST", "/window", {"handle": others[0]})
        s.wait_for("return document.readyState === 'complete' && !!window.__SCRIVLET__")
        got = s.invoke("e2e_echo", {"text": "p", "count": 0})
        check("the panel invokes commands under its own label",
              got == {"ok": {"text": "p", "count": 0, "window": "recording-overlay"}}, got)
        got = s.execute_async("const done = arguments[0];"
                              "__SCRIVLET__.event.listen('audio-level', () => {}).then(() => done('granted'), e => done(e));")
        check("the panel may listen for the microphone's level", got == 'granted', got)
        got = s.execute_async("const done = arguments[0];"
                              "__SCRIVLET__.event.emit('audio-level', 1).then(() => done('granted'), e => done(e));")
        check("and do nothing else", got == 'event:emit not allowed on window "recording-overlay"', got)
        s.cmd("POST", "/window", {"handle": main_handle})

    # Close-to-hide: a close request of the window manager hides the window, the page lives on.
    s.execute("window.__marker = 42;")
    harness = "scrivlet_host_harness"  # window class; an untitled window takes the program's name
    check("the main window is shown", webdriver.wait_state(helper, env, harness, "viewable", title="Scrivlet") == "viewable",
          webdriver.window_state(helper, env, harness, "Scrivlet"))
    subprocess.run([helper, "close", harness, "Scrivlet"], env=env, capture_output=True, timeout=10)
    state = webdriver.wait_state(helper, env, harness, "unmapped", title="Scrivlet")
    check("closing the main window hides it", state == "unmapped", state)
    panel = webdriver.window_state(helper, env, harness, "Recording")
    check("the panel window is untouched", panel == "viewable", panel)
    check("the hidden page stays loaded", s.execute("return window.__marker") == 42, "marker lost")
    check("the hidden page still invokes", s.invoke("get_app_version") == {"ok": "0.8.2"}, "no answer")

    # exit() from a worker thread ends the event loop and the process with that code.
    try:
        code = subprocess.run([binary, "--exit-with", "3"], env=env, capture_output=True, timeout=30).returncode
    except subprocess.TimeoutExpired:
        code = "still running"
    check("exit from another thread ends the program with its code", code == 3, code)

    # Restart: the same program starts again (its main window shows anew); the call is never
    # answered and this session ends with it.
    try:
        s.execute("__SCRIVLET__.core.invoke('e2e_restart', {}); return true;")
    except webdriver.WebDriverError:
        pass
    state = webdriver.wait_state(helper, env, harness, "viewable", title="Scrivlet", timeout=20)
    check("a restart brings the program back", state == "viewable", state)


if __name__ == "__main__":
    sys.exit(webdriver.run_suite(__doc__, checks_of_host))
