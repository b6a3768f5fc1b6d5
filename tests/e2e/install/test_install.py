#!/usr/bin/env python3
"""Installs the program with the build's install script into a temporary prefix (writing nothing
into the build folder), checks the menu entry, icons and the stripped binary, then starts the
installed binary under X, with the prefix's share/ as its XDG data folder as with `--prefix
~/.local`, and checks that it takes its resources from the prefix, shows its main window, keeps
WebKit's data out of the resource folder, and decodes a file with the installed decoder module,
which it maps only then. Last, the prefix's uninstall script removes every installed file."""
import argparse
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import webdriver  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
ENTRY = "share/applications/com.scrivlet.app.desktop"
ICONS = [f"share/icons/hicolor/{size}/apps/com.scrivlet.app.png" for size in ("32x32", "128x128", "256x256")]


def decoder_module(prefix, libdir):
    return os.path.join(prefix, libdir, "scrivlet", "scrivlet-audio-decoder.so")


def install_script(build_dir, folder):
    """Writes `folder`/cmake_install.cmake: the build's install script, but writing CMake's own list
    of installed files into `folder`. (`cmake --install` and `cpack` write it into the build folder,
    over the user's.) None if the script has no such line."""
    script = open(os.path.join(build_dir, "cmake_install.cmake")).read()
    manifest = f'file(WRITE "{build_dir}/${{CMAKE_INSTALL_MANIFEST}}"'
    if manifest not in script:
        return None
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, "cmake_install.cmake")
    with open(copy, "w") as out:
        out.write(script.replace(manifest, f'file(WRITE "{folder}/${{CMAKE_INSTALL_MANIFEST}}"'))
    return copy


def run_install(cmake, build_dir, prefix, root):
    """Runs the build's install script into `prefix`, writing nothing into the build folder."""
    script = install_script(build_dir, os.path.join(root, "install-script"))
    if not script:
        return subprocess.CompletedProcess([], 1, "", "the build's install script has no manifest line")
    return subprocess.run([cmake, f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P", script], cwd=root, capture_output=True,
                          text=True, timeout=120)


def changed_files(folder, since, skip=("Testing",)):
    """Files under `folder` changed after `since` (ctest's own Testing/ aside)."""
    changed = []
    for top, dirs, files in os.walk(folder):
        if top == folder:
            dirs[:] = [d for d in dirs if d not in skip]
        changed += [os.path.join(top, f) for f in files
                    if os.lstat(os.path.join(top, f)).st_mtime > since]
    return changed


def has_debug_info(path):
    sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True).stdout
    return ".debug_info" in sections


def check_menu_entry(check, entry_path, binary):
    entry = open(entry_path).read().splitlines() if os.path.isfile(entry_path) else []
    check("the menu entry starts the installed binary", f"Exec={binary}" in entry, entry)
    check("the menu entry names the installed icon", "Icon=com.scrivlet.app" in entry, entry)
    validate = shutil.which("desktop-file-validate")
    if validate:
        got = subprocess.run([validate, entry_path], capture_output=True, text=True)
        check("the menu entry is a valid desktop entry", got.returncode == 0 and not got.stdout.strip(),
              got.stdout + got.stderr)
    else:
        print("note  desktop-file-validate is not installed; the entry is not validated")


def check_installed_files(check, prefix, libdir):
    binary = os.path.join(prefix, "bin", "scrivlet")
    check("the binary is installed", os.access(binary, os.X_OK), binary)
    check("the installed binary is stripped", not has_debug_info(binary))
    check("the audio decoder module is installed", os.path.isfile(decoder_module(prefix, libdir)))
    for name in ("icons/tray-icon.png", "icons/tray-icon-recording.png"):
        check(f"the resource {name} is installed", os.path.isfile(os.path.join(prefix, "share/scrivlet", name)))
    for icon in ICONS:
        check(f"the icon {icon} is installed", os.path.isfile(os.path.join(prefix, icon)))
    check_menu_entry(check, os.path.join(prefix, ENTRY), binary)
    return binary


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(top, f), folder) for top, _, files in os.walk(folder) for f in files)


def wait_for_line(path, wanted, timeout):
    """The text of the log at `path` once a line contains one of `wanted`, or at the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        text = open(path, encoding="utf-8", errors="replace").read()
        if any(w in text for w in wanted) or time.monotonic() > deadline:
            return text
        time.sleep(0.1)


def user_env(root, data_home=None):
    """A user of its own under `root`; `data_home` as XDG_DATA_HOME (the prefix's share/ puts the
    resource folder where WebKit would keep its data by default)."""
    env = webdriver.isolated_env(root)
    if data_home:
        env["XDG_DATA_HOME"] = data_home
    return env


def mapped_under(pid, folders):
    with open(f"/proc/{pid}/maps") as maps:
        paths = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
    return sorted(p for p in paths if any(p.startswith(f.rstrip("/") + "/") for f in folders))


def check_installed_program(check, command, prefix, helper, root, env, foreign=()):
    """Starts `command` (the installed program) and checks its window and its resource folder, and
    that it maps no file from the `foreign` folders (the clone, the build tree)."""
    log_path = os.path.join(root, "program.log")
    # The set-up step looks for its voice-activity model in the resource folder and logs where.
    vad = os.path.join(prefix, "share/scrivlet/resources/ggml-silero-v5.1.2.bin")
    vad_lines = [f'not found at: "{vad}"', f'loaded from: "{vad}"']
    with open(log_path, "wb") as log:
        program = subprocess.Popen(command, env=env, cwd=root, stdout=log, stderr=subprocess.STDOUT)
    try:
        helper_env = dict(env, X11_WINDOW_PID=str(program.pid))
        state = webdriver.wait_state(helper, helper_env, "scrivlet", "viewable", timeout=60)
        check("the main window appears", state == "viewable", state)
        out = subprocess.run([helper, "geometry", "scrivlet"], env=helper_env, capture_output=True, text=True,
                             timeout=10).stdout.split()
        check("the window is the 1200 by 800 main window", out[2:4] == ["1200", "800"], out)
        # The key listener starts right after the tray icon is built.
        text = wait_for_line(log_path, ["Starting global hotkey listener", "Tray icon not found"], timeout=30)
        check("the resource folder is the installed one", any(w in text for w in vad_lines), text[-3000:])
        check("the tray icon is found", "Tray icon not found" not in text, text[-3000:])
        if foreign:
            outside = mapped_under(program.pid, foreign)
            check("the program maps no file of the clone or its build", not outside, outside)
        check("the installed program keeps running", program.poll() is None, f"exit status {program.poll()}")
    finally:
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()


def write_tone(path, seconds=0.5, rate=16000):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                                 for i in range(int(seconds * rate))))


def mapped(pid, name):
    with open(f"/proc/{pid}/maps") as maps:
        return any(name in line for line in maps)


def engine_uses_blas():
    """The engine multiplies through OpenBLAS only on CPUs without AVX2 and AVX-512 VNNI."""
    with open("/proc/cpuinfo") as info:
        flags = next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])
    return not {"avx2", "fma", "f16c", "avx512f", "avx512bw", "avx512vl", "avx512_vnni"} <= set(flags)


def check_installed_decoding(check, binary, module, model, root, env):
    """The installed program transcribes a file: OpenBLAS stays unmapped until a model is loaded (and
    after, on CPUs whose kernels do not use it) and FFmpeg until a file is decoded, and the decoder
    module comes from the prefix. No request is made, so libcurl is never mapped."""
    env = dict(env)
    env.pop("SCRIVLET_AUDIO_DECODER", None)
    tone = os.path.join(root, "tone.wav")
    write_tone(tone)
    session = webdriver.Session(binary, env)
    program = session.browser_pid()
    try:
        session.wait_for("return document.readyState === 'complete' && !!window.__SCRIVLET__")
        check("FFmpeg is not mapped before a file is decoded", not mapped(program, "libavcodec"))
        check("OpenBLAS is not mapped before a model is loaded", not mapped(program, "libopenblas"))
        loaded = session.invoke("load_whisper_model", {"modelPath": model})
        check("the test model loads", loaded == {"ok": None}, loaded)
        got = session.invoke("transcribe_audio_file", {"filePath": tone})
        check("the installed program transcribes a file", "ok" in got and got["ok"][1] == "tone.wav", got)
        check("the installed decoder module is mapped", mapped(program, module))
        uses_blas = engine_uses_blas()
        check(f"OpenBLAS is mapped only where the engine uses it ({uses_blas})",
              mapped(program, "libopenblas") == uses_blas)
        check("libcurl is not mapped while no request was made", not mapped(program, "libcurl"))
    finally:
        session.close()
        if program:
            webdriver.end_program(program)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--x11-helper", required=True)
    parser.add_argument("--libdir", required=True, help="CMAKE_INSTALL_LIBDIR")
    parser.add_argument("--model", required=True, help="a Whisper model file for the transcription")
    args = parser.parse_args()
    skip = webdriver.needs_display()
    if skip:
        return skip
    checks = webdriver.Checks()
    build_dir = os.path.abspath(args.build_dir)
    with tempfile.TemporaryDirectory(prefix="scrivlet-install-", ignore_cleanup_errors=True) as root:
        prefix = os.path.join(root, "prefix")
        started = time.time()
        got = run_install(args.cmake, build_dir, prefix, root)
        checks("the install succeeds", got.returncode == 0, got.stdout[-2000:] + got.stderr[-2000:])
        if got.returncode == 0:
            checks("the install writes nothing into the build folder", not changed_files(build_dir, started),
                   changed_files(build_dir, started)[:10])
            binary = check_installed_files(checks, prefix, args.libdir)
            installed = files_under(prefix)
            data_home = os.path.join(prefix, "share")
            env = user_env(os.path.join(root, "user"), data_home)
            check_installed_program(checks, [binary], prefix, os.path.abspath(args.x11_helper), root, env,
                                    foreign=[build_dir, SOURCE_DIR])
            check_installed_decoding(checks, binary, decoder_module(prefix, args.libdir),
                                     os.path.abspath(args.model), root, env)
            resources = os.path.join(data_home, "scrivlet")
            webkit = os.path.join(data_home, "com.scrivlet.app", "webkit")
            added = [f for f in files_under(prefix) if f not in installed]
            checks("the program adds nothing to its resource folder",
                   not [f for f in added if f.startswith(os.path.relpath(resources, prefix) + os.sep)], added)
            checks("WebKit keeps its data in the program's data folder", os.path.isdir(webkit), added)
            checks("the uninstall script is installed", os.path.relpath(os.path.join(resources, "uninstall"), prefix)
                   in installed, installed)
            removed = subprocess.run([os.path.join(resources, "uninstall")], capture_output=True, text=True,
                                     timeout=60)
            checks("the uninstall script succeeds", removed.returncode == 0, removed.stdout + removed.stderr)
            left = [f for f in files_under(prefix) if f in installed]
            checks("the uninstall script removes every installed file", not left, left)
            checks("the uninstall script removes the program's folders",
                   not any(os.path.exists(os.path.join(prefix, d, "scrivlet"))
                           for d in ("share", args.libdir, "libexec")))
            checks("the uninstall script keeps the user's data", os.path.isdir(webkit))
        webdriver.settle(root)
    print(f"{len(checks.failures)} failure(s)" if checks.failures else "all checks passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
