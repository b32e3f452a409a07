#!/usr/bin/env python3
"""Installs the Debian package as a user would, checks it, purges it, checks it is gone.

    check_package.py build/package/pellany-desktop_0.1.1-1_amd64.deb

The install happens in a private world (harness.py): its own mount and network namespace
with a scratch layer over /usr, /etc and /var, so apt and dpkg change only that layer and
the machine is the same afterwards whether the checks pass or fail. With no network,
apt has to find every dependency the package declares already installed. The world's
server answers for the package's web origin (its Homepage), so the installed program
shows the test page, and pellany links are opened with xdg-open as on a desktop with no
desktop environment of its own.
"""

import argparse
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from harness import HarnessError, wait_for  # noqa: E402
from e2e_tests import click, describe, find_menu_owner, menu_entries, windows_named  # noqa: E402

PACKAGE = "pellany-desktop"
APP_FOLDER = "/usr/lib/pellany-desktop"
ENTRY_NAME = "ai.pellany.desktop.desktop"
ENTRY = "/usr/share/applications/" + ENTRY_NAME
# What xdg-open looks at to pick a desktop environment's own opener; with none of them it
# opens a link itself, from the handler's desktop entry.
DESKTOP_ENVIRONMENT_VARIABLES = ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
                                 "MATE_DESKTOP_SESSION_ID")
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


def check_verified():
    """dpkg finds every file of the package as it installed it."""
    output = run("dpkg", "--verify", PACKAGE)
    check(output == "", f"dpkg --verify {PACKAGE}:\n{output}")


def check_links_and_updates(world, origin):
    """Opens a link with xdg-open, which starts the program with it, then the updates
    entry of its tray, read over D-Bus, then a second link, which a second launch hands
    to the running program."""
    present = [name for name in DESKTOP_ENVIRONMENT_VARIABLES if name in world.env]
    check(not present, f"the world names a desktop environment: {present}")
    # xdg-open runs the program itself and waits for it: it stays while the program runs.
    first = world.launch(["xdg-open", "pellany://doc/D-7"], "open-first")
    location = origin + "/app/doc/D-7"
    wait_for("the start-up link's page",
             lambda: first.poll() is not None or world.reports(
                 kind="DOMContentLoaded", shell="main", location=location))
    check(first.poll() is None, f"xdg-open ended with status {first.poll()}:\n"
                                + world.output("open-first"))
    wait_for("the installed program's main window",
             lambda: windows_named(world, "Pellany", True))

    # The package manager updates the package: its program has no updater.
    owner = wait_for("the tray menu on the session bus", lambda: find_menu_owner(world))
    items = wait_for("the tray menu's entries", lambda: menu_entries(world, owner))
    entries = [describe(p) for _, p in items]
    check(("Updates come with released builds", "false", None, None) in entries,
          f"the tray menu has no disabled \"Updates come with released builds\": {entries}")
    # A panel may still send the disabled entry's event: it does nothing (the program's
    # output is read once the second link below has been handled).
    click(world, owner, next(item_id for item_id, p in items
                             if p.get("label") == "Updates come with released builds"))

    status = world.run(["xdg-open", "pellany://ask?q=Hello%20world"], "open-second")
    check(status == 0, f"the second xdg-open ended with status {status}:\n"
                       + world.output("open-second"))
    world.wait_for_report(kind="DOMContentLoaded", shell="quick",
                          location=origin + "/app/ask?draft=Hello+world")
    check(first.poll() is None, "the program ended:\n" + world.output("open-first"))
    update_lines = [line for line in world.output("open-first").splitlines()
                    if line.startswith("pellany-desktop: ") and "update" in line]
    check(not update_lines, f"the disabled updates entry did something: {update_lines}")
    harness.stop(first)


def check_installed(world, deb, origin):
    version = run("dpkg-deb", "-f", deb, "Version").strip()
    check(package_status() == "ii", f"{PACKAGE} is not installed: {package_status()}")
    check(run("dpkg-query", "-W", "-f", "${Version}", PACKAGE) == version,
          "the installed version is not the package's")

    program = subprocess.run(["sh", "-c", "command -v pellany-desktop"], env=world.env,
                             capture_output=True, text=True).stdout.strip()
    check(program == "/usr/bin/pellany-desktop", f"pellany-desktop on PATH is {program!r}")
    check(os.path.realpath(program) == APP_FOLDER + "/pellany-desktop",
          "the command does not lead into the application folder")
    for binary in ("pellany-desktop", "pellany-web-extension.so"):
        check(os.path.isfile(os.path.join(APP_FOLDER, binary)), f"no {binary} in {APP_FOLDER}")
        missing = [line for line in run("ldd", os.path.join(APP_FOLDER, binary)).splitlines()
                   if "not found" in line]
        check(not missing, f"libraries the package does not bring in for {binary}: {missing}")

    output = run("desktop-file-validate", ENTRY)
    check(output == "", f"desktop-file-validate: {output}")
    for size in ("32x32", "128x128", "256x256"):
        icon = f"/usr/share/icons/hicolor/{size}/apps/ai.pellany.desktop.png"
        check(os.path.isfile(icon), f"no {size} icon")
    check(scheme_handler(world) == ENTRY_NAME,
          f"xdg-mime names {scheme_handler(world)!r} for pellany links")

    # Nothing of the self-update: no install helper that pkexec could start as root, and
    # no polkit action for it.
    updater_files = [f for f in run("dpkg-query", "-L", PACKAGE).splitlines()
                     if "update-helper" in f or "/polkit-1/" in f]
    check(not updater_files, f"the package holds the updater's files: {updater_files}")

    check_verified()
    check_links_and_updates(world, origin)
    # Running the program changed none of the package's files.
    check_verified()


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
    origin = run("dpkg-deb", "-f", deb, "Homepage").strip()
    host = urllib.parse.urlsplit(origin).hostname
    check(origin == "https://" + host, f"the package's web origin is not https://<host>: {origin}")
    harness.enter_private_namespaces()
    uppers = harness.overlay_system()
    with harness.Harness(keep=args.keep, hosts=(host,)) as world:
        try:
            check(package_status() in ("unknown", "un", "pn"),
                  f"{PACKAGE} is already installed here: {package_status()}")
            run("apt-get", "install", "-y", "--no-install-recommends", deb)
            files = run("dpkg-query", "-L", PACKAGE).splitlines()
            check_installed(world, deb, origin)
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
