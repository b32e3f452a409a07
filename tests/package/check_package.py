#!/usr/bin/env python3
"""Installs the Debian package as a user would, checks it, purges it, checks it is gone.

    check_package.py build/package/pellany-desktop_0.1.1-1_amd64.deb

The install happens in a private world (harness.py): its own mount and network namespace
with a scratch layer over /usr, /etc and /var, so apt and dpkg change only that layer and
the machine is the same afterwards whether the checks pass or fail. With no network,
apt has to find every dependency the package declares already installed.
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from harness import HarnessError, wait_for  # noqa: E402
from e2e_tests import windows_named  # noqa: E402

PACKAGE = "pellany-desktop"
APP_FOLDER = "/usr/lib/pellany-desktop"
ENTRY_NAME = "ai.pellany.desktop.desktop"
ENTRY = "/usr/share/applications/" + ENTRY_NAME
# What the system's triggers rewrite for any package that brings a desktop entry or an
# icon; they stay after the purge, without the package's names in them.
TRIGGER_CACHES = {"share/applications/mimeinfo.cache", "share/icons/hicolor/icon-theme.cache"}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run(*argv, env=None):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=300,
                            env=env or dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def package_status():
    result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", PACKAGE],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else "unknown"


def scheme_handler(world):
    """What xdg-mime names for pellany links, as a user with no choices of their own sees."""
    return subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/pellany"],
                          env=world.env, capture_output=True, text=True,
                          timeout=60).stdout.strip()


def check_installed(world, deb):
    version = run("dpkg-deb", "-f", deb, "Version").strip()
    check(package_status() == "ii", f"{PACKAGE} is not installed: {package_status()}")
    check(run("dpkg-query", "-W", "-f", "${Version}", PACKAGE) == version,
          "the installed version is not the package's")

    program = subprocess.run(["sh", "-c", "command -v pellany-desktop"], env=world.env,
                             capture_output=True, text=True).stdout.strip()
    check(program == "/usr/bin/pellany-desktop", f"pellany-desktop on PATH is {program!r}")
    check(os.path.realpath(program) == APP_FOLDER + "/pellany-desktop",
          "the command does not lead into the application folder")
    missing = [line for line in run("ldd", APP_FOLDER + "/pellany-desktop").splitlines()
               if "not found" in line]
    check(not missing, f"libraries the package does not bring in: {missing}")

    output = run("desktop-file-validate", ENTRY)
    check(output == "", f"desktop-file-validate: {output}")
    for size in ("32x32", "128x128", "256x256"):
        icon = f"/usr/share/icons/hicolor/{size}/apps/ai.pellany.desktop.png"
        check(os.path.isfile(icon), f"no {size} icon")
    check(scheme_handler(world) == ENTRY_NAME,
          f"xdg-mime names {scheme_handler(world)!r} for pellany links")

    # The installed program starts and puts up its main window.
    app = world.launch(["pellany-desktop"], "installed")
    wait_for("the installed program's main window",
             lambda: app.poll() is not None or windows_named(world, "Pellany", True))
    check(app.poll() is None, "the installed program ended:\n" + world.output("installed"))
    harness.stop(app)


def check_purged(files, uppers):
    check(package_status() in ("unknown", "un", "pn"),
          f"{PACKAGE} is still known to dpkg after the purge: {package_status()}")
    left = [f for f in files if os.path.lexists(f) and not os.path.isdir(f)]
    check(not left, f"files of the package left after the purge: {left}")
    for folder in (APP_FOLDER, "/usr/share/doc/" + PACKAGE):
        check(not os.path.lexists(folder), f"{folder} left after the purge")
    # Anything else the install made under /usr, by the package or its triggers, shows as
    # a file in the scratch layer.
    upper = uppers["/usr"]
    for root, _, names in os.walk(upper):
        for name in names:
            relative = os.path.relpath(os.path.join(root, name), upper)
            check(relative in TRIGGER_CACHES, f"/usr/{relative} left after the purge")
    with open("/usr/share/applications/mimeinfo.cache", errors="replace") as cache:
        check(ENTRY_NAME not in cache.read(), "the link handler is still in mimeinfo.cache")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("deb")
    parser.add_argument("--keep", action="store_true", help="keep the private folder")
    args = parser.parse_args()
    deb = os.path.abspath(args.deb)
    harness.enter_private_namespaces()
    uppers = harness.overlay_system()
    with harness.Harness(keep=args.keep) as world:
        try:
            check(package_status() in ("unknown", "un", "pn"),
                  f"{PACKAGE} is already installed here: {package_status()}")
            run("apt-get", "install", "-y", "--no-install-recommends", deb)
            files = run("dpkg-query", "-L", PACKAGE).splitlines()
            check_installed(world, deb)
            run("apt-get", "purge", "-y", PACKAGE)
            check_purged(files, uppers)
        except (AssertionError, HarnessError) as failure:
            print(f"FAIL package: {failure}", file=sys.stderr)
            print(f"(private folder kept: {world.root})", file=sys.stderr)
            world.keep = True
            sys.exit(1)
    print("PASS package: installs, starts, handles pellany links, purges clean")


if __name__ == "__main__":
    main()
