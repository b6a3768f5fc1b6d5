#!/usr/bin/env python3
"""Makes the Debian package from the built tree with CPack (into a temporary folder), checks its
contents and that apt can resolve its dependencies here, unpacks it into a private root and starts
the program from its menu entry's Exec line under X, checking that it runs from the package's files
only. The machine's own package state is never touched: installing the package with apt into /usr,
and purging it again, happens only where CI is set (a throw-away machine), as root and without a
scrivlet package of the machine's own."""
import argparse
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import webdriver  # noqa: E402
from test_install import (ENTRY, ICONS, SOURCE_DIR, check_installed_program, check_menu_entry,  # noqa: E402
                          changed_files, has_debug_info, install_script, user_env)

APT = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "--no-install-recommends"]


def package_installed():
    got = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "scrivlet"], capture_output=True, text=True)
    return got.returncode == 0 and got.stdout.strip() not in ("", "not-installed", "config-files")


def skip_reason(cpack):
    for tool in ("apt-get", "dpkg-deb", "dpkg-shlibdeps", cpack):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    return None


def system_install_refusal():
    """Why the package is not installed into /usr here (None: it is)."""
    if not os.environ.get("CI"):
        return "CI is not set: the package is not installed into this machine's /usr"
    if os.geteuid() != 0:
        return "installing into /usr needs root"
    if package_installed():
        return "a scrivlet package is installed already; it is left alone"
    return None


def exec_command(entry_path):
    """The Exec line of the menu entry as a command, without its field codes (%U and the like)."""
    for line in open(entry_path).read().splitlines():
        if line.startswith("Exec="):
            return [word for word in shlex.split(line[len("Exec="):]) if not word.startswith("%")]
    return []


def cpack_config(build_dir, root):
    """A copy of the build's CPack configuration whose install step writes nothing into the build
    folder (see install_script). None if that cannot be arranged."""
    folder = os.path.join(root, "install-script")
    if not install_script(build_dir, folder):
        return None
    config = os.path.join(root, "CPackConfig.cmake")
    with open(config, "w") as out:
        out.write(open(os.path.join(build_dir, "CPackConfig.cmake")).read())
        out.write(f'\nset(CPACK_INSTALL_CMAKE_PROJECTS "{folder};scrivlet;ALL;/")\n')
    return config


def check_package(check, deb, build_dir):
    fields = subprocess.run(["dpkg-deb", "--field", deb], capture_output=True, text=True).stdout
    depends = next((line for line in fields.splitlines() if line.startswith("Depends:")), "")
    check("the package depends on WebKitGTK", "libwebkit2gtk-4.1-0" in depends, fields)
    for library in ("libpulse0", "libopenblas0-pthread", "libcurl4"):
        check(f"the package depends on {library}", library in depends, fields)
    contents = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True).stdout
    paths = {line.split()[-1].removeprefix(".") for line in contents.splitlines() if line.strip()}
    wanted = ["/usr/bin/scrivlet", "/usr/" + ENTRY, "/usr/share/scrivlet/icons/tray-icon.png"]
    wanted += ["/usr/" + icon for icon in ICONS]
    # The language-model server ships once the build makes it.
    if os.path.exists(os.path.join(build_dir, "src/program/llama-server")):
        wanted.append("/usr/libexec/scrivlet/llama-server")
    for path in wanted:
        check(f"the package holds {path}", path in paths, sorted(paths)[:40])
    check("the package holds the audio decoder module",
          any(p.endswith("/scrivlet/scrivlet-audio-decoder.so") for p in paths), sorted(paths)[:40])
    check("the package holds no uninstall script (apt removes it)", "/usr/share/scrivlet/uninstall" not in paths)
    return sorted(p for p in paths if not p.endswith("/"))


def install_into_system(checks, deb, files, helper, root, build_dir):
    """Installs the package with apt, starts the installed program, purges it and checks that
    nothing of it is left."""
    got = subprocess.run(APT + ["install", deb], capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    checks("apt installs the package", got.returncode == 0 and package_installed(),
           got.stdout[-2000:] + got.stderr[-2000:])
    try:
        if package_installed():
            entry = "/usr/" + ENTRY
            check_menu_entry(checks, entry, "/usr/bin/scrivlet")
            checks("the installed binary is stripped", not has_debug_info("/usr/bin/scrivlet"))
            check_installed_program(checks, exec_command(entry), "/usr", helper, root,
                                    user_env(os.path.join(root, "system-user")), foreign=[build_dir, SOURCE_DIR])
    finally:
        removed = subprocess.run(APT + ["purge", "scrivlet"], capture_output=True, text=True, timeout=600,
                                 env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    checks("apt removes the package", removed.returncode == 0 and not package_installed(),
           removed.stdout[-2000:] + removed.stderr[-2000:])
    left = [f for f in files if os.path.lexists(f)]
    checks("no file of the package is left", not left, left)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--x11-helper", required=True)
    args = parser.parse_args()
    skip = webdriver.needs_display() or skip_reason(args.cpack)
    if skip:
        if isinstance(skip, str):
            print(f"SKIP: {skip}")
        return 77
    checks = webdriver.Checks()
    build_dir = os.path.abspath(args.build_dir)
    with tempfile.TemporaryDirectory(prefix="scrivlet-deb-", ignore_cleanup_errors=True) as root:
        out = os.path.join(root, "out")
        started = time.time()
        config = cpack_config(build_dir, root)
        made = subprocess.run([args.cpack, "--config", config, "-B", out], cwd=root, capture_output=True, text=True,
                              timeout=600) if config else subprocess.CompletedProcess([], 1, "", "no install script")
        debs = glob.glob(os.path.join(out, "scrivlet_*.deb"))
        checks("cpack makes the package", made.returncode == 0 and len(debs) == 1,
               made.stdout[-2000:] + made.stderr[-2000:])
        if not debs:
            return 1
        checks("making the package writes nothing into the build folder", not changed_files(build_dir, started),
               changed_files(build_dir, started)[:10])
        files = check_package(checks, debs[0], build_dir)
        # apt's simulation resolves the dependencies against this machine and changes nothing.
        simulated = subprocess.run(APT + ["--simulate", "install", debs[0]], capture_output=True, text=True,
                                   timeout=300)
        checks("apt can install the package here", simulated.returncode == 0,
               simulated.stdout[-2000:] + simulated.stderr[-2000:])
        unpacked = os.path.join(root, "unpacked")
        got = subprocess.run(["dpkg-deb", "--extract", debs[0], unpacked], capture_output=True, text=True)
        checks("the package unpacks into a private root", got.returncode == 0, got.stderr[-2000:])
        if got.returncode == 0:
            prefix = os.path.join(unpacked, "usr")
            entry = os.path.join(prefix, ENTRY)
            check_menu_entry(checks, entry, "/usr/bin/scrivlet")
            checks("the packaged binary is stripped", not has_debug_info(os.path.join(prefix, "bin/scrivlet")))
            command = [unpacked + word if word.startswith("/usr/") else word for word in exec_command(entry)]
            check_installed_program(checks, command, prefix, os.path.abspath(args.x11_helper), root,
                                    user_env(os.path.join(root, "user")), foreign=[build_dir, SOURCE_DIR])
        refusal = system_install_refusal()
        if refusal:
            print(f"NOTE: {refusal}; only the private root was used")
        else:
            install_into_system(checks, debs[0], files, os.path.abspath(args.x11_helper), root, build_dir)
        webdriver.settle(root)
    print(f"{len(checks.failures)} failure(s)" if checks.failures else "all checks passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
