#!/usr/bin/env python3
"""End-to-end tests of pellany-desktop, built for the origin https://localhost.

Each test runs in its own private world (see harness.py):
    e2e_tests.py TEST --app build-e2e/pellany-desktop --bare build-e2e/bench/pellany-bare-webview
Waits poll with generous limits; nothing here asserts a time.
"""

import argparse
import base64
import contextlib
import fcntl
import hashlib
import io
import json
import math
import os
import platform
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import HarnessError, wait_for  # noqa: E402

APP_IDENTIFIER = "ai.pellany.desktop"
SOCKET_NAME = APP_IDENTIFIER + ".instance"
MENU_PATH = "/org/ayatana/NotificationItem/pellany/Menu"
# The ordinary user of the tests that need one.
NOBODY = 65534


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def socket_file(world):
    return world.path("runtime", SOCKET_NAME)


def xdotool_search(world, *argv):
    result = subprocess.run(["xdotool", "search", *argv], env=world.env, capture_output=True,
                            text=True, timeout=30)
    return result.stdout.split()


def windows_named(world, title, only_visible=False):
    """X window ids of the application whose title is exactly `title`.

    A window that was never shown may have no X window yet. The class filter leaves out
    the tray's fallback status icon, which carries the tooltip as its title.
    """
    visible = ["--onlyvisible"] if only_visible else []
    named = xdotool_search(world, *visible, "--name", "^" + title + "$")
    ours = set(xdotool_search(world, "--classname", "^pellany-desktop$"))
    return [window for window in named if window in ours]


def map_state(world, window):
    info = subprocess.run(["xwininfo", "-id", window], env=world.env, capture_output=True,
                          text=True, timeout=30).stdout
    found = re.search(r"Map State:\s*(\w+)", info)
    return found.group(1) if found else None


def start_app(world, app, name="app"):
    process = world.launch([app], name)
    world.wait_for_report(kind="DOMContentLoaded", shell="main")
    return process


def main_reports(world):
    return world.reports(kind="DOMContentLoaded", shell="main")


def test_harness_bare_webview(world, args):
    """The harness itself: a bare web view trusts the throwaway CA and reports back."""
    page = harness.ORIGIN + "/app"
    world.launch([args.bare, page], "bare")
    report = world.wait_for_report(kind="DOMContentLoaded", location=page)
    check(report["shell"] is None, f"a bare web view has no shell global: {report}")


def test_main_and_quick_windows(world, args):
    start_app(world, args.app)
    main = world.reports(kind="DOMContentLoaded", shell="main")[0]
    check(main["location"] == harness.ORIGIN + "/app", f"main page: {main}")
    quick = world.wait_for_report(kind="DOMContentLoaded", shell="quick")
    check(quick["location"] == harness.ORIGIN + "/app/ask", f"quick page: {quick}")
    check(quick["visibility"] == "hidden", f"the quick-ask page loads hidden: {quick}")

    main_windows = wait_for("the main window", lambda: windows_named(world, "Pellany"))
    check(len(main_windows) == 1, f"one main window: {main_windows}")
    wait_for("the main window to be viewable",
             lambda: map_state(world, main_windows[0]) == "IsViewable")
    check(not windows_named(world, "Ask Pellany", only_visible=True),
          "the quick-ask window is not shown")


def test_shortcut_toggles_quick_window(world, args):
    start_app(world, args.app)
    world.wait_for_report(kind="DOMContentLoaded", shell="quick")
    # With no window manager on the display, X gives the keyboard focus to the window
    # under the pointer; the pointer goes to a corner that no window covers, or the
    # main window would take the focus back and the quick-ask window hide at once.
    subprocess.run(["xdotool", "mousemove", "1910", "1070"], env=world.env, check=True,
                   timeout=30)
    press = ["xdotool", "key", "--clearmodifiers", "alt+space"]
    subprocess.run(press, env=world.env, check=True, timeout=30)
    shown = wait_for("Alt+Space to show the quick-ask window",
                     lambda: windows_named(world, "Ask Pellany", only_visible=True))
    check(map_state(world, shown[0]) == "IsViewable", "the quick-ask window is viewable")
    subprocess.run(press, env=world.env, check=True, timeout=30)
    wait_for("Alt+Space again to hide it",
             lambda: map_state(world, shown[0]) == "IsUnMapped")
    # Shown again, it hides as soon as another window takes the focus.
    subprocess.run(press, env=world.env, check=True, timeout=30)
    wait_for("Alt+Space to show it again", lambda: map_state(world, shown[0]) == "IsViewable")
    main_window = windows_named(world, "Pellany")[0]
    subprocess.run(["xdotool", "windowfocus", main_window], env=world.env, check=True,
                   timeout=30)
    wait_for("the quick-ask window to hide when it loses the focus",
             lambda: map_state(world, shown[0]) == "IsUnMapped")
    check(len(world.reports(kind="DOMContentLoaded", shell="quick")) == 1,
          "toggling keeps the quick-ask page; it is not reloaded")


def test_second_launch_hands_over(world, args):
    first = start_app(world, args.app)
    check(os.path.exists(socket_file(world)), "the running instance listens on its socket")
    for name in ("second", "third"):
        status = world.run([args.app], name)
        check(status == 0, f"the {name} launch ends with status 0, not {status}: "
                           f"{world.output(name)}")
        check(first.poll() is None, f"the first instance carries on after the {name} launch")
    check(len(main_reports(world)) == 1, "no launch after the first loaded another main page")
    check(len(windows_named(world, "Pellany")) == 1, "a second launch opens no window")


def menu_owners(world):
    """The bus names that export a tray menu, oldest connection first."""
    names = world.gdbus("call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus",
                        "--method", "org.freedesktop.DBus.ListNames")
    owners = []
    unique = re.findall(r"'(:\d+\.\d+)'", names)
    for name in sorted(unique, key=lambda n: [int(part) for part in n[1:].split(".")]):
        try:
            found = world.gdbus("introspect", "--session", "--dest", name,
                                "--object-path", MENU_PATH)
        except HarnessError:
            continue
        # Any connection answers for any path, with an empty node where it has nothing.
        if "com.canonical.dbusmenu" in found:
            owners.append(name)
    return owners


def find_menu_owner(world):
    owners = menu_owners(world)
    return owners[0] if owners else None


def menu_entries(world, owner):
    """The tray menu's entries as (id, properties) from the dbusmenu layout."""
    layout = world.gdbus("call", "--session", "--dest", owner, "--object-path", MENU_PATH,
                         "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    entries = []
    for item_id, properties in re.findall(r"<\((\d+), \{(.*?)\}, @av \[\]\)>", layout):
        values = dict(re.findall(r"'([\w-]+)': <('(?:[^'\\]|\\.)*'|\w+)>", properties))
        entries.append((int(item_id), {k: v.strip("'") for k, v in values.items()}))
    return entries


def click(world, owner, item_id, ends_the_app=False):
    try:
        world.gdbus("call", "--session", "--dest", owner, "--object-path", MENU_PATH,
                    "--method", "com.canonical.dbusmenu.Event", "--", str(item_id), "clicked",
                    "<int32 0>", "0")
    except HarnessError as error:
        # A click that quits may end the process before the call's reply is sent.
        if not (ends_the_app and "NoReply" in str(error)):
            raise


def toggle_state(world, owner, label):
    for _, properties in menu_entries(world, owner):
        if properties.get("label") == label:
            return properties.get("toggle-state")
    return None


def describe(properties):
    if properties.get("type") == "separator":
        return ("separator",)
    return (properties.get("label"), properties.get("enabled", "true"),
            properties.get("toggle-type"), properties.get("toggle-state"))


def test_tray_menu_and_quit(world, args):
    app = start_app(world, args.app)
    owner = wait_for("the tray menu on the session bus", lambda: find_menu_owner(world))
    entries = wait_for("the tray menu's entries", lambda: menu_entries(world, owner))
    expected = [
        ("Open Pellany", "true", None, None),
        ("Ask Pellany  \u2325Space", "true", None, None),
        ("separator",),
        ("Open at login", "true", "checkmark", "0"),
        ("Check for updates", "true", None, None),
        ("separator",),
        ("Quit Pellany", "true", None, None),
    ]
    check([describe(p) for _, p in entries] == expected,
          f"tray menu entries: {[describe(p) for _, p in entries]}")
    ids = {describe(p)[0]: item_id for item_id, p in entries}

    # "Open at login" writes the autostart entry, and its check mark follows.
    click(world, owner, ids["Open at login"])
    autostart = os.path.join(world.env["XDG_CONFIG_HOME"], "autostart",
                             APP_IDENTIFIER + ".desktop")
    wait_for("the autostart entry", lambda: os.path.exists(autostart))
    with open(autostart) as entry:
        check(f"Exec={args.app}\n" in entry.read(), "the entry starts the executable alone")
    wait_for("the check mark", lambda: toggle_state(world, owner, "Open at login") == "1")
    click(world, owner, ids["Open at login"])
    wait_for("the autostart entry to go", lambda: not os.path.exists(autostart))
    wait_for("the check mark to clear",
             lambda: toggle_state(world, owner, "Open at login") == "0")

    icons = world.path("runtime", APP_IDENTIFIER + ".icons")
    check(os.listdir(icons), "the tray image is written for the panel")
    click(world, owner, ids["Quit Pellany"], ends_the_app=True)
    status = app.wait(timeout=harness.WAIT_LIMIT)
    check(status == 0, f"Quit Pellany ends with status 0, not {status}: {world.output('app')}")
    check(not os.path.exists(socket_file(world)), "the single-instance socket is removed")
    check(not os.path.exists(icons) or not os.listdir(icons),
          f"the tray image is removed: {os.listdir(icons) if os.path.exists(icons) else ''}")


def open_main_through_tray(world, main_window):
    """Clicks "Open Pellany" and waits for the hidden main window to be shown again."""
    owner = wait_for("the tray menu on the session bus", lambda: find_menu_owner(world))
    ids = {describe(p)[0]: item_id for item_id, p in menu_entries(world, owner)}
    click(world, owner, ids["Open Pellany"])
    wait_for("Open Pellany to show the main window again",
             lambda: map_state(world, main_window) == "IsViewable")


def test_window_keys_hide_and_quit(world, args):
    """Ctrl+W hides the main window (a close request), the tray brings it back with its
    page as it was, and Ctrl+Q quits through Exit."""
    app = start_app(world, args.app)
    main_window = wait_for("the main window", lambda: windows_named(world, "Pellany"))[0]
    wait_for("the main window to be viewable",
             lambda: map_state(world, main_window) == "IsViewable")

    def key(name):
        subprocess.run(["xdotool", "windowfocus", "--sync", main_window], env=world.env,
                       check=True, timeout=30)
        subprocess.run(["xdotool", "key", "--clearmodifiers", name], env=world.env,
                       check=True, timeout=30)

    key("ctrl+w")
    wait_for("Ctrl+W to hide the main window",
             lambda: map_state(world, main_window) == "IsUnMapped")
    check(app.poll() is None, "closing the main window does not end the application")

    open_main_through_tray(world, main_window)
    check(len(main_reports(world)) == 1, "the main page was kept, not reloaded")

    key("ctrl+q")
    status = app.wait(timeout=harness.WAIT_LIMIT)
    check(status == 0, f"Ctrl+Q ends with status 0, not {status}: {world.output('app')}")
    check(not os.path.exists(socket_file(world)), "the single-instance socket is removed")


def test_terminate_signal_ends_cleanly(world, args):
    """SIGTERM (log-out, a service manager) takes the same Exit path as quitting."""
    app = start_app(world, args.app)
    app.send_signal(signal.SIGTERM)
    status = app.wait(timeout=harness.WAIT_LIMIT)
    check(status == 0, f"SIGTERM ends with status 0, not {status}: {world.output('app')}")
    check(not os.path.exists(socket_file(world)), "the single-instance socket is removed")


def test_shortcut_held_elsewhere(world, args):
    """When another client holds Alt+Space, the grab is refused: one line on standard
    error, and the tray's ask entry says so. A second, unrelated instance (its own
    runtime directory, so no hand-over) on the same display is that other client."""
    start_app(world, args.app, "holder")
    holder_menu = wait_for("the first tray menu", lambda: find_menu_owner(world))
    other = {name: world.path("other", name) for name in ("HOME", "XDG_RUNTIME_DIR")}
    for folder in other.values():
        os.makedirs(folder, mode=0o700)
    world.launch([args.app], "refused", env=dict(other, XDG_CONFIG_HOME=other["HOME"]))
    wait_for("the second instance's main page", lambda: len(main_reports(world)) == 2)
    owner = wait_for("the second tray menu",
                     lambda: [o for o in menu_owners(world) if o != holder_menu])[0]
    labels = [describe(p)[0] for _, p in wait_for("its entries",
                                                 lambda: menu_entries(world, owner))]
    check(labels[1] == "Ask Pellany (shortcut in use by another app)", f"entries: {labels}")
    lines = [line for line in world.output("refused").splitlines()
             if line.startswith("pellany-desktop: the ask shortcut is unavailable: ")]
    check(len(lines) == 1, f"one line on standard error: {world.output('refused')}")


def test_stale_socket_after_kill(world, args):
    first = start_app(world, args.app, "first")
    os.kill(first.pid, signal.SIGKILL)
    first.wait(timeout=harness.WAIT_LIMIT)
    check(os.path.exists(socket_file(world)), "a killed instance leaves its socket behind")
    second = world.launch([args.app], "second")
    wait_for("the next start's main page", lambda: len(main_reports(world)) == 2)
    check(second.poll() is None, f"the next start runs: {world.output('second')}")
    status = world.run([args.app], "third")
    check(status == 0, "and answers later launches over the replaced socket")
    check(second.poll() is None, "and carries on")


def test_runtime_folder_cleared_while_running(world, args):
    # What a clean-up of the runtime folder does to a running instance: its socket and
    # lock file go. Both come back, so the next launch still finds the instance, rather
    # than becoming a second one that the two then take the path from each other.
    first = start_app(world, args.app)
    lock = socket_file(world) + ".lock"
    for path in (socket_file(world), lock):
        os.unlink(path)
    wait_for("the socket and lock file back at their paths",
             lambda: os.path.exists(socket_file(world)) and os.path.exists(lock))
    status = world.run([args.app, "pellany://doc/D-9"], "second")
    check(status == 0, f"the next launch hands over and ends with status 0, not {status}: "
                       f"{world.output('second')}")
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/doc/D-9")
    check(first.poll() is None, "the running instance carries on")
    check(len(windows_named(world, "Pellany")) == 1, "the launch opened no window of its own")


def quit_through_tray(world, app):
    """Clicks "Quit Pellany" in the tray menu and gives the exit status."""
    owner = wait_for("the tray menu on the session bus", lambda: find_menu_owner(world))
    entries = wait_for("the tray menu's entries", lambda: menu_entries(world, owner))
    ids = {describe(p)[0]: item_id for item_id, p in entries}
    click(world, owner, ids["Quit Pellany"], ends_the_app=True)
    return app.wait(timeout=harness.WAIT_LIMIT)


def test_sign_in_survives_restart(world, args):
    """A cookie with a lifetime outlasts a quit and a new start in the same HOME; a
    session cookie does not."""
    lasting = "pellany_session=signed-in"
    for_the_run = "pellany_visit=this-run"
    world.server.cookies_to_set = [
        lasting + "; Max-Age=31536000; Path=/; Secure; HttpOnly; SameSite=Lax",
        for_the_run + "; Path=/; Secure; HttpOnly; SameSite=Lax",
    ]
    first = start_app(world, args.app, "first")
    # Both are kept while the first run lasts: the page's report carries them back.
    wait_for("the page's requests to carry both cookies",
             lambda: any(lasting in (r["cookie"] or "") and for_the_run in (r["cookie"] or "")
                         for r in world.server.requests()))
    world.server.cookies_to_set = []
    status = quit_through_tray(world, first)
    check(status == 0, f"Quit Pellany ends with status 0, not {status}: {world.output('first')}")

    earlier = len(world.server.requests())
    second = world.launch([args.app], "second")
    wait_for("the second run's main page", lambda: len(main_reports(world)) == 2)
    pages = [r for r in world.server.requests()[earlier:] if r["path"] == "/app"]
    check(pages, "the second run asked for the main page")
    cookies = (pages[0]["cookie"] or "").split("; ")
    check(lasting in cookies, f"the lasting cookie came back after the restart: {cookies}")
    check(for_the_run not in cookies, f"the session cookie ended with the run: {cookies}")
    check(second.poll() is None, f"the second run carries on: {world.output('second')}")


def web_processes(pid):
    return [member for member in harness.process_tree(pid)
            if harness.program_name(member) == "WebKitWebProcess"]


def ancestors(pid, up_to):
    """The processes between pid and its ancestor up_to, both left out."""
    chain = []
    current = harness.parent_pid(pid)
    while current not in (None, 0, up_to):
        chain.append(current)
        current = harness.parent_pid(current)
    return chain


def sandboxed_web_processes(app):
    """The web processes of `app`, each checked to run under bubblewrap."""
    web = web_processes(app.pid)
    for pid in web:
        between = [harness.program_name(p) for p in ancestors(pid, app.pid)]
        check("bwrap" in between, f"web process {pid} runs under bubblewrap: {between}")
    return web


def test_web_content_is_sandboxed(world, args):
    """The web process of each window runs under bubblewrap, in a root without the
    user's HOME: the engine lends it a few folders of its own (caches), but neither the
    user's files nor the cookies that hold the sign-in."""
    marker = os.path.join(world.env["HOME"], "only-outside-the-sandbox")
    with open(marker, "w") as f:
        f.write("the sandbox must not show this\n")
    cookies = os.path.join(world.env["XDG_DATA_HOME"], APP_IDENTIFIER, "cookies.sqlite")
    app = start_app(world, args.app)
    world.wait_for_report(kind="DOMContentLoaded", shell="quick")
    check(os.path.exists(cookies), f"the cookies are kept in {cookies}")
    web = sandboxed_web_processes(app)
    check(len(web) >= 2, f"a web process for each window: {web}")
    for pid in web:
        root = f"/proc/{pid}/root"
        check(os.path.isdir(root + "/usr/lib"), f"the root of web process {pid} can be read")
        for hidden in (marker, cookies):
            check(not os.path.exists(root + hidden), f"web process {pid} sees {hidden}")


def test_sandbox_unavailable_ends_start_up(world, args):
    """Where no user namespace can be made, the sandbox for web content cannot start:
    one line on standard error and status 101, and no page runs outside the sandbox."""
    env = world.user_environment(NOBODY)
    # A copy it can run: the build tree may lie in a folder closed to other users.
    app = os.path.join(env["HOME"], "pellany-desktop")
    shutil.copy(args.app, app)
    os.chmod(app, 0o755)
    status = world.run(harness.without_user_namespaces([app], NOBODY), "confined", env=env)
    err = world.output("confined")
    check(status == 101, f"start-up ends with status 101, not {status}: {err}")
    lines = err.splitlines()
    check(len(lines) == 1 and lines[0].startswith(
        "pellany-desktop failed to start: the sandbox for web content cannot start "),
        f"one line on standard error says why: {err}")
    check(not world.reports(), f"no page ran: {world.reports()}")


def failed_to_start(world, name):
    return [line for line in world.output(name).splitlines()
            if line.startswith("pellany-desktop failed to start: ")]


def read_launch_message(connection):
    """Reads one hand-over (u32 length, then the body) from a launch; gives the body."""
    connection.settimeout(harness.WAIT_LIMIT)
    data = b""
    while len(data) < 4 or len(data) < 4 + struct.unpack("<I", data[:4])[0]:
        chunk = connection.recv(65536)
        if not chunk:
            raise HarnessError("the launch hung up before its whole message")
        data += chunk
    return data[4:]


def test_launch_waits_for_an_instance_still_starting(world, args):
    """Two launches at once: one has taken the lock and bound the socket but does not
    listen yet (this test plays it). The other must not replace its socket and become
    a second instance: it waits, hands over once the first listens, and ends with 0."""
    lock = open(socket_file(world) + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    starting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    starting.bind(socket_file(world))
    starting.settimeout(harness.WAIT_LIMIT)
    inode = os.stat(socket_file(world)).st_ino
    second = world.launch([args.app], "second")
    time.sleep(1)  # lets the launch meet the refusing socket; asserts no time
    check(second.poll() is None, f"the launch waits: {world.output('second')}")
    check(os.stat(socket_file(world)).st_ino == inode,
          "the launch left the starting instance's socket in place")
    starting.listen(4)
    connection, _ = starting.accept()
    body = read_launch_message(connection)
    connection.sendall(b"\x06")
    status = second.wait(timeout=harness.WAIT_LIMIT)
    check(status == 0, f"the launch handed over and ended with 0, not {status}: "
                       f"{world.output('second')}")
    check(args.app.encode() in body, f"its arguments came over: {body!r}")
    check(not main_reports(world), "the waiting launch never became an instance")
    connection.close()
    starting.close()
    lock.close()


def test_idle_connections_do_not_keep_launches_out(world, args):
    first = start_app(world, args.app)
    idle = []
    for _ in range(3):
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        peer.connect(socket_file(world))
        idle.append(peer)
    status = world.run([args.app], "second")
    check(status == 0, f"the launch hands over past idle connections, not {status}: "
                       f"{world.output('second')}")
    check(first.poll() is None, "the first instance carries on")
    for peer in idle:
        peer.close()


def test_stopped_instance_does_not_hang_launches(world, args):
    first = start_app(world, args.app)
    os.kill(first.pid, signal.SIGSTOP)
    try:
        launches = [world.launch([args.app], f"launch{i}") for i in range(20)]
        for i, launch in enumerate(launches):
            try:
                status = launch.wait(timeout=harness.WAIT_LIMIT)
            except subprocess.TimeoutExpired:
                raise HarnessError(f"launch {i} hangs on a stopped instance")
            check(status == 101, f"launch {i} ends with 101, not {status}")
            lines = failed_to_start(world, f"launch{i}")
            check(len(lines) == 1 and "did not take the hand-over" in lines[0],
                  f"launch {i} says why in one line: {world.output(f'launch{i}')}")
    finally:
        os.kill(first.pid, signal.SIGCONT)
    status = world.run([args.app], "resumed")
    check(status == 0, f"once resumed, a launch hands over, not {status}: "
                       f"{world.output('resumed')}")
    check(len(main_reports(world)) == 1, "the given-up launches were not acted on")


def test_runtime_directory_open_to_others_is_refused(world, args):
    os.chmod(world.path("runtime"), 0o777)
    status = world.run([args.app], "app")
    check(status == 101, f"a runtime directory open to others is refused, not {status}")
    lines = failed_to_start(world, "app")
    check(len(lines) == 1 and lines[0].endswith(
        world.path("runtime") + " is not a private directory of this user"),
        f"with one clear line: {world.output('app')}")
    check(not os.path.exists(socket_file(world)), "no socket is made there")


def test_launches_without_working_directory_or_display(world, args):
    """A first launch whose working directory was deleted still starts; a second
    launch without a display still hands over."""
    gone = world.path("home", "gone")
    os.mkdir(gone)
    first = world.launch(["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", gone,
                          args.app], "first")
    world.wait_for_report(kind="DOMContentLoaded", shell="main")
    check(first.poll() is None, f"the first instance runs: {world.output('first')}")
    status = world.run([args.app], "headless", env={"DISPLAY": ""})
    check(status == 0, f"a launch without a display hands over, not {status}: "
                       f"{world.output('headless')}")


def test_data_folder_unavailable_ends_start_up(world, args):
    """A data folder that cannot be made (a file stands in its way) ends start-up with
    one line that names it and status 101, rather than an engine crash at the first
    page."""
    blocker = os.path.join(world.env["XDG_DATA_HOME"], APP_IDENTIFIER)
    with open(blocker, "w") as f:
        f.write("not a folder\n")
    status = world.run([args.app], "blocked")
    err = world.output("blocked")
    check(status == 101, f"start-up ends with status 101, not {status}: {err}")
    check(err.splitlines() == [f"pellany-desktop failed to start: could not create {blocker}: "
                               "Not a directory"],
          f"one line on standard error names the folder: {err}")


def window_with_role(world, role):
    """The X window of the application whose window role (the shell's label) is `role`."""
    for window in xdotool_search(world, "--classname", "^pellany-desktop$"):
        found = subprocess.run(["xprop", "-id", window, "WM_WINDOW_ROLE"], env=world.env,
                               capture_output=True, text=True, timeout=30).stdout
        if found.strip().endswith(f'"{role}"'):
            return window
    return None


def window_title(world, window):
    return subprocess.run(["xdotool", "getwindowname", window], env=world.env,
                          capture_output=True, text=True, timeout=30).stdout.rstrip("\n")


def window_geometry(world, window):
    """(x, y, width, height) of the window on the screen."""
    info = subprocess.run(["xwininfo", "-id", window], env=world.env, capture_output=True,
                          text=True, timeout=30).stdout
    fields = [re.search(pattern + r":\s*(-?\d+)", info) for pattern in (
        "Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
    return tuple(int(f.group(1)) for f in fields) if all(fields) else None


def click_in(world, window):
    """A real click (a user gesture for the page) in the middle of the window."""
    subprocess.run(["xdotool", "mousemove", "--window", window, "300", "300", "click", "1"],
                   env=world.env, check=True, timeout=30)


# A test page that reports like the harness's own and runs `steps`, a JavaScript list of
# functions: the first on the first page show, each later one on a click or once the
# test raises the signal the previous step named (see harness.signal).
STEP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8">%(title)s
<script>
function report(kind, extra) {
  var body = {kind: kind, location: location.href, opener: window.opener !== null,
              bridge: typeof window.__PELLANY_BRIDGE__ !== "undefined",
              shell: typeof window.__PELLANY_SHELL__ === "undefined" ? null
                                                                 : window.__PELLANY_SHELL__};
  for (var key in extra || {}) { body[key] = extra[key]; }
  fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
                    body: JSON.stringify(body), keepalive: true}).catch(function () {});
}
function follow(href) {
  var a = document.createElement("a");
  a.href = href;
  document.body.appendChild(a);
  a.click();
}
function when(signal, then) {
  fetch("/signal/" + signal, {cache: "no-store"}).then(function (response) {
    if (response.status === 200) { then(); } else { setTimeout(function () { when(signal, then); }, 200); }
  }, function () { setTimeout(function () { when(signal, then); }, 200); });
}
var steps = [%(steps)s];
var next = 0;
function step() { if (next < steps.length) { steps[next++](); } }
// A popup starts with a copy of its opener's session storage, hence the key per page.
window.addEventListener("pageshow", function () {
  report("pageshow");
  var key = "started " + location.href;
  if (!sessionStorage.getItem(key)) { sessionStorage.setItem(key, "1"); step(); }
});
// Only a real click: the clicks of follow() bubble up here too.
document.addEventListener("click", function (event) { if (event.isTrusted) { step(); } });
</script></head>
<body style="margin:0"><div style="width:100vw;height:100vh"></div></body></html>
"""


def step_page(steps, title="<title>Pellany e2e</title>"):
    return STEP_PAGE % {"steps": ",\n".join(f"function () {{ {s} }}" for s in steps),
                        "title": title}


def test_second_launch_follows_its_link(world, args):
    first = start_app(world, args.app)
    status = world.run([args.app, "--some-flag", "pellany://doc/D-7", "pellany://ask"],
                       "second")
    check(status == 0, f"the second launch ends with status 0, not {status}: "
                       f"{world.output('second')}")
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/doc/D-7")
    check(first.poll() is None, "the first instance carries on")

    # A link without the double slash has no host: handed over, then ignored.
    status = world.run([args.app, "pellany:doc/D-8"], "third")
    check(status == 0, f"the third launch ends with status 0, not {status}")
    ignored = "pellany-desktop: ignored a link it does not handle\n"
    wait_for("the ignored-link line", lambda: ignored in world.output("app"))
    check("D-8" not in world.output("app"), "the line does not name the link")


def test_links_inside_pages(world, args):
    """Links followed inside the main window's page, by scheme: mailto goes to the mail
    handler, a pellany link to the dispatcher (here the quick-ask window with a draft),
    a page of another origin to the browser; the window stays on its page each time."""
    world.observe_default_handlers()
    foreign = "https://127.0.0.1/elsewhere"
    world.serve("/elsewhere", step_page([]))
    world.serve("/app", step_page([
        'follow("mailto:team@example.com?subject=Hi"); when("mail-seen", step);',
        'follow("pellany://ask?q=Hello%20world"); when("ask-seen", step);',
        f'follow("{foreign}");',
    ]))
    app = world.launch([args.app])
    world.wait_for_report(kind="pageshow", shell="main", location=harness.ORIGIN + "/app")

    wait_for("the mail handler", lambda: world.opened_urls() == [
        "mailto:team@example.com?subject=Hi"])
    world.signal("mail-seen")
    world.wait_for_report(kind="DOMContentLoaded", shell="quick",
                          location=harness.ORIGIN + "/app/ask?draft=Hello+world")
    world.signal("ask-seen")

    wait_for("the browser", lambda: len(world.opened_urls()) == 2)
    check(world.opened_urls()[1] == foreign, f"opened: {world.opened_urls()}")
    # The guard stepped back: the main page shows again.
    wait_for("the main page again", lambda: len(world.reports(
        kind="pageshow", shell="main", location=harness.ORIGIN + "/app")) == 2)
    check(len(world.opened_urls()) == 2, f"nothing else opened: {world.opened_urls()}")
    check(app.poll() is None, "the application carries on")


def test_popup_windows(world, args):
    """window.open from the main window: sized, a popup window of the application
    ("popup-0", the size asked for, titled "Pellany" until its page sets a title, no shell
    global); unsized or with only a width, the browser. Asking for exactly 800x600, the
    size the web engine would also make up for a page that gives none, still counts."""
    world.observe_default_handlers()
    popup_url = harness.ORIGIN + "/signin"
    world.serve("/signin", step_page([
        'when("set-title", function () { document.title = "Signed in"; step(); });',
        'when("close", function () { window.close(); });',
    ], title=""))
    world.serve("/app", step_page([
        "",
        'window.open("https://127.0.0.1/unsized");',
        # Placed clear of the point where the test clicks the main window.
        f'window.open("{popup_url}", "", "width=800,height=600,left=1110,top=470");',
        'window.open("https://127.0.0.1/width-only", "", "width=500");',
    ]))
    app = world.launch([args.app])
    world.wait_for_report(kind="pageshow", shell="main", location=harness.ORIGIN + "/app")
    main = wait_for("the main window", lambda: window_with_role(world, "main"))
    wait_for("the main window to be viewable", lambda: map_state(world, main) == "IsViewable")

    click_in(world, main)
    wait_for("the browser", lambda: world.opened_urls() == ["https://127.0.0.1/unsized"])

    click_in(world, main)
    report = world.wait_for_report(kind="pageshow", location=popup_url)
    check(report["shell"] is None, f"a popup has no shell global: {report}")
    check(not report["bridge"], f"a popup has no command bridge: {report}")
    check(report["opener"], f"the popup reaches its opener: {report}")
    popup = wait_for("the popup window", lambda: window_with_role(world, "popup-0"))
    wait_for("the popup to be viewable", lambda: map_state(world, popup) == "IsViewable")
    check(window_geometry(world, popup) == (1110, 470, 800, 600),
          f"geometry: {window_geometry(world, popup)}")
    check(window_title(world, popup) == "Pellany", f"title: {window_title(world, popup)!r}")
    world.signal("set-title")
    wait_for("the page's title", lambda: window_title(world, popup) == "Signed in")

    click_in(world, main)
    wait_for("the browser again", lambda: len(world.opened_urls()) == 2)
    check(world.opened_urls()[1] == "https://127.0.0.1/width-only",
          f"opened: {world.opened_urls()}")
    check(window_with_role(world, "popup-1") is None, "a width alone opens no popup")

    # A popup has no close handler: its page closes it for good.
    world.signal("close")
    wait_for("the popup to close", lambda: window_with_role(world, "popup-0") is None)
    check(app.poll() is None, "the application carries on")


def installed_processes(executable):
    """The pids of processes running `executable` (started by this test, indirectly)."""
    target = os.path.realpath(executable)
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(f"/proc/{entry}/exe") == target:
                    pids.append(int(entry))
            except OSError:
                continue
    return pids


def test_links_through_the_installed_entry(world, args):
    """How a link reaches the application on Linux: the desktop entry that
    `cmake --install` lays out claims the scheme; opening a link starts the application
    with it (a start-up link), and opening one while it runs makes a second launch that
    hands it over."""
    prefix = install_app(world, args)
    executable = os.path.join(prefix, "lib", "pellany-desktop", "pellany-desktop")
    env = {"XDG_DATA_DIRS": os.path.join(prefix, "share") + ":/usr/local/share:/usr/share"}
    handler = subprocess.run(["gio", "mime", "x-scheme-handler/pellany"],
                             env=dict(world.env, **env), capture_output=True, text=True,
                             timeout=30).stdout
    check(APP_IDENTIFIER + ".desktop" in handler, f"the scheme's handler: {handler}")
    try:
        status = world.run(["gio", "open", "pellany://doc/D-7"], "open-first", env=env)
        check(status == 0, f"gio open: {world.output('open-first')}")
        world.wait_for_report(kind="DOMContentLoaded", shell="main",
                              location=harness.ORIGIN + "/app/doc/D-7")
        running = installed_processes(executable)
        check(len(running) == 1, f"one installed instance runs: {running}")

        status = world.run(["gio", "open", "pellany://ask?q=Hello%20world"], "open-second",
                           env=env)
        check(status == 0, f"gio open: {world.output('open-second')}")
        world.wait_for_report(kind="DOMContentLoaded", shell="quick",
                              location=harness.ORIGIN + "/app/ask?draft=Hello+world")
        wait_for("the second launch to end", lambda: installed_processes(executable) == running)
    finally:
        for pid in installed_processes(executable):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        wait_for("the installed application to end",
                 lambda: not installed_processes(executable))


UPDATE_VERSION = "9.9.9"
INSTALLED_EXECUTABLE = os.path.join("lib", "pellany-desktop", "pellany-desktop")


def install_app(world, args):
    """Installs the build that holds --app into a prefix of the private world."""
    build = os.path.dirname(os.path.abspath(args.app))
    prefix = world.path("prefix")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   capture_output=True, timeout=120)
    return prefix


def folder_contents(folder):
    """Every entry under `folder` with its mode and, for files, the SHA-256 of its bytes."""
    contents = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            contents[os.path.relpath(path, folder)] = (info.st_mode, digest)
    return contents


def release_archive(prefix, marker, loose=0):
    """A release as the updater takes it: a tar.gz of the application folder, here the
    installed folder's files (the executable, its web-process extension and the install
    helper) and a file that tells the release apart, each with the mode it has on disk.
    `loose` adds mode bits to every entry, as packing a tree made under a loose umask
    would."""
    installed = os.path.join(prefix, "lib", "pellany-desktop")
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        folder = tarfile.TarInfo("pellany-desktop")
        folder.type, folder.mode = tarfile.DIRTYPE, (os.stat(installed).st_mode & 0o777) | loose
        archive.addfile(folder)
        for name in sorted(os.listdir(installed)):
            path = os.path.join(installed, name)
            with open(path, "rb") as f:
                body = f.read()
            entry = tarfile.TarInfo("pellany-desktop/" + name)
            entry.size, entry.mode = len(body), (os.stat(path).st_mode & 0o777) | loose
            archive.addfile(entry, io.BytesIO(body))
        note = marker.encode()
        entry = tarfile.TarInfo("pellany-desktop/release.txt")
        entry.size, entry.mode = len(note), 0o644 | loose
        archive.addfile(entry, io.BytesIO(note))
    return out.getvalue()


def sign(world, args, data, trusted_comment):
    """The standard base64 of the minisign signature file of `data`, by the build's
    throwaway updater key."""
    path = world.path("signed-release")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", os.path.join(args.updater_key, "key.sec"),
                    "-m", path, "-x", path + ".minisig", "-t", trusted_comment],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def publish(world, archive, signature):
    """Serves the archive and a manifest that offers it to this machine's target."""
    world.serve("/desktop/pellany.tar.gz", archive, "application/octet-stream")
    target = "linux-" + platform.machine() + "-app"
    manifest = {"version": "v" + UPDATE_VERSION, "notes": "end-to-end",
                "pub_date": "2026-12-12T12:00:00Z",
                "platforms": {target: {"url": harness.ORIGIN + "/desktop/pellany.tar.gz",
                                       "signature": signature}}}
    world.serve("/desktop/latest.json", json.dumps(manifest).encode(), "application/json")


def updates_entry(world, owner, label):
    """The id of the tray entry that reads `label`, or None."""
    for item_id, properties in menu_entries(world, owner):
        if properties.get("label") == label:
            return item_id
    return None


def check_for_updates(world, app):
    """Starts the installed application and chooses "Check for updates" in its tray."""
    owner = wait_for("the tray menu on the session bus", lambda: find_menu_owner(world))
    entry = wait_for("the updates entry", lambda: updates_entry(world, owner,
                                                                "Check for updates"))
    click(world, owner, entry)
    return owner


def test_update_installs_and_restarts(world, args):
    """"Check for updates" installs a signed newer release over the installed folder,
    the entry offers the restart and a notification says so; choosing the entry again
    starts the application from the new folder."""
    prefix = install_app(world, args)
    archive = release_archive(prefix, UPDATE_VERSION)
    publish(world, archive, sign(world, args, archive, "version:" + UPDATE_VERSION))
    world.watch_notifications(args.notification_sink)
    app = start_app(world, os.path.join(prefix, "bin", "pellany-desktop"))
    owner = check_for_updates(world, app)
    restart = wait_for("the entry to offer the restart",
                       lambda: updates_entry(world, owner,
                                             "Restart to update to " + UPDATE_VERSION))
    folder = os.path.join(prefix, "lib", "pellany-desktop")
    with open(os.path.join(folder, "release.txt")) as f:
        check(f.read() == UPDATE_VERSION, "the new release's files are in the folder")
    check(os.access(os.path.join(folder, "pellany-desktop"), os.X_OK),
          "the new executable is executable")
    check([name for name in os.listdir(os.path.dirname(folder)) if name != "pellany-desktop"]
          == [], "nothing is left beside the application folder")
    wait_for("the update-ready notification on the session bus",
             lambda: "Pellany update ready" in world.output("notifications", "out"))
    check("Restart Pellany from the menu bar when it suits you."
          in world.output("notifications", "out"), "the notification's body")

    executable = os.path.realpath(os.path.join(prefix, INSTALLED_EXECUTABLE))
    click(world, owner, restart, ends_the_app=True)
    status = app.wait(timeout=harness.WAIT_LIMIT)
    check(status == 0, f"the restart ends the old process with status 0, not {status}")
    restarted = wait_for("the restarted application",
                         lambda: installed_processes(executable))
    try:
        wait_for("the restarted application's main page", lambda: len(main_reports(world)) == 2)
    finally:
        for pid in restarted:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        wait_for("the restarted application to end", lambda: not installed_processes(executable))
    check("did not install" not in world.output("app"), world.output("app"))


def test_tampered_update_leaves_the_folder(world, args):
    """An archive whose signature is over other bytes installs nothing: the folder stays
    byte for byte as it was and the entry returns to "Check for updates"."""
    prefix = install_app(world, args)
    archive = release_archive(prefix, UPDATE_VERSION)
    signed_for_other_bytes = sign(world, args, archive + b"\0", "version:" + UPDATE_VERSION)
    publish(world, archive, signed_for_other_bytes)
    before = folder_contents(prefix)
    app = start_app(world, os.path.join(prefix, "bin", "pellany-desktop"))
    owner = check_for_updates(world, app)
    wait_for("the line that says the update did not install",
             lambda: "pellany-desktop: the update did not install: " in world.output("app"))
    wait_for("the entry back at its idle text",
             lambda: updates_entry(world, owner, "Check for updates"))
    check(folder_contents(prefix) == before, "the installed files are as they were")
    check(app.poll() is None, "the application carries on")


STAGING_PREFIX = ".pellany-desktop-update-"


def test_system_wide_update_through_the_helper(world, args):
    """An ordinary user's application over a system-wide install (prefix /usr, all of it
    root's), which it cannot replace: "Check for updates" hands the release to the install
    helper through pkexec (a stand-in that takes our polkit action and runs the helper as
    root), which verifies it again and puts it in place; the folder still belongs to root.
    The helper called directly with a release whose signature does not verify installs
    nothing. Installed, and its release packed, under a umask that lets the group write:
    root alone may change the folder all the same."""
    harness.overlay_system(("/usr",))
    build = os.path.dirname(os.path.abspath(args.app))
    subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True,
                   capture_output=True, timeout=120, preexec_fn=lambda: os.umask(0o002))
    pkexec = "/usr/bin/pkexec"
    shutil.copy(args.pkexec_stand_in, pkexec)
    os.chown(pkexec, 0, 0)
    os.chmod(pkexec, 0o4755)
    folder = "/usr/lib/pellany-desktop"
    helper = os.path.join(folder, "pellany-desktop-update-helper")

    def staging_left():
        return [name for name in os.listdir("/usr/lib") if name.startswith(STAGING_PREFIX)]

    # Packed from a tree made under umask 002: the group may write everything in it.
    archive = release_archive("/usr", UPDATE_VERSION, loose=0o020)
    before = folder_contents(folder)
    forged = sign(world, args, archive + b"\0", "version:" + UPDATE_VERSION)
    direct = subprocess.run([helper], input=f"{UPDATE_VERSION}\n{forged}\n".encode() + archive,
                            capture_output=True, timeout=120)
    check(direct.returncode == 1, f"the helper refuses with status 1, not {direct.returncode}")
    check(direct.stdout == b"the signature does not match the downloaded file\n",
          f"and says why: {direct.stdout!r} {direct.stderr!r}")
    check(folder_contents(folder) == before and not staging_left(),
          "a release that does not verify installs nothing")

    # Where another user may change the folder that holds the application folder, root
    # does not work there, not even for a release that verifies.
    good = f"{UPDATE_VERSION}\n{sign(world, args, archive, 'version:' + UPDATE_VERSION)}\n"
    os.chmod("/usr/lib", 0o777)
    try:
        exposed = subprocess.run([helper], input=good.encode() + archive, capture_output=True,
                                 timeout=120)
    finally:
        os.chmod("/usr/lib", 0o755)
    check(exposed.returncode == 1 and exposed.stdout ==
          b"the install helper works only in folders that no one but root can change, and "
          b"/usr/lib is not one\n", f"the helper refuses: {exposed.returncode} {exposed.stdout!r}")
    check(folder_contents(folder) == before and not staging_left(), "and installs nothing")

    # A request larger than the helper's memory allows: a failure with its reason, not
    # an abort of a process that runs as root. The helper raises its limits as far as it
    # can, so the limit is one it cannot raise.
    def little_memory():
        resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))

    large = subprocess.run(without_raising_limits([helper]),
                           input=f"{UPDATE_VERSION}\n{forged}\n".encode() + bytes(400 << 20),
                           preexec_fn=little_memory, capture_output=True, timeout=120)
    check(large.returncode == 1 and large.stdout.startswith(b"the install helper failed: "),
          f"the helper short of memory says why: {large.returncode} {large.stdout!r}")
    check(folder_contents(folder) == before and not staging_left(),
          "and installs nothing")

    publish(world, archive, sign(world, args, archive, "version:" + UPDATE_VERSION))
    world.open_bus_to_all_users()
    world.watch_notifications(args.notification_sink)
    env = world.user_environment(NOBODY)
    app = world.launch(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                        "/usr/bin/pellany-desktop"], "app", env=env, cwd=env["HOME"])
    world.wait_for_report(kind="DOMContentLoaded", shell="main")
    owner = check_for_updates(world, app)
    wait_for("the entry to offer the restart",
             lambda: updates_entry(world, owner, "Restart to update to " + UPDATE_VERSION)
             or "did not install" in world.output("app"))
    check("did not install" not in world.output("app"), world.output("app"))
    check(f"pkexec stand-in: ai.pellany.desktop.update authorised for uid {NOBODY}, runs "
          f"{helper} as root" in world.output("app"), f"pkexec ran our action: {world.output('app')}")
    with open(os.path.join(folder, "release.txt")) as f:
        check(f.read() == UPDATE_VERSION, "the new release's files are in the folder")
    owners = {path: info for path, info in (
        (path, os.lstat(path)) for path in
        [folder] + [os.path.join(folder, name) for name in os.listdir(folder)])}
    check(all(info.st_uid == 0 and info.st_gid == 0 for info in owners.values()),
          f"the folder belongs to root: { {p: i.st_uid for p, i in owners.items()} }")
    check(all(info.st_mode & 0o022 == 0 for info in owners.values()),
          f"root alone may change it: { {p: oct(i.st_mode) for p, i in owners.items()} }")
    check(os.access(helper, os.X_OK), "the new folder has its install helper")
    check(not staging_left(), f"nothing is left beside the folder: {staging_left()}")
    wait_for("the update-ready notification on the session bus",
             lambda: "Pellany update ready" in world.output("notifications", "out"))
    check(app.poll() is None, "the application carries on")


SYSTEM_FOLDER = "/usr/lib/pellany-desktop"
SYSTEM_HELPER = os.path.join(SYSTEM_FOLDER, "pellany-desktop-update-helper")
# A release between the build's own version and UPDATE_VERSION.
OLDER_UPDATE_VERSION = "9.0.0"


def install_system_wide(args):
    """Installs the build under /usr of the private world (an overlay there), all of it
    root's, as a system-wide install is."""
    harness.overlay_system(("/usr",))
    build = os.path.dirname(os.path.abspath(args.app))
    subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True,
                   capture_output=True, timeout=120)


def staging_left():
    return [name for name in os.listdir("/usr/lib") if name.startswith(STAGING_PREFIX)]


def helper_request(world, args, archive, version):
    """What the application writes to the install helper for a release signed for
    `version`."""
    signature = sign(world, args, archive, "version:" + version)
    return f"{version}\n{signature}\n".encode() + archive


def unread_bytes(pipe):
    """The bytes written to `pipe` that its reader has not yet read."""
    count = struct.pack("i", 0)
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, count))[0]


def without_raising_limits(argv):
    """`argv` run as root without CAP_SYS_RESOURCE, so that it cannot raise a hard limit."""
    return ["setpriv", "--bounding-set=-sys_resource", "--inh-caps=-sys_resource"] + argv


def test_install_helper_installs_only_over_what_it_was_started_for(world, args):
    """A helper started over one release, whose folder takes a newer release from another
    helper run while the first one still waits for its input, refuses the older release
    it is then given: the folder changed while it read, and the newer release stays."""
    install_system_wide(args)
    newer = release_archive("/usr", UPDATE_VERSION)
    older = release_archive("/usr", OLDER_UPDATE_VERSION)
    held = subprocess.Popen([SYSTEM_HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        second = subprocess.run([SYSTEM_HELPER],
                                input=helper_request(world, args, newer, UPDATE_VERSION),
                                capture_output=True, timeout=120)
        check(second.returncode == 0, f"the second helper installs the newer release: "
              f"{second.returncode} {second.stdout!r} {second.stderr!r}")
        out, err = held.communicate(helper_request(world, args, older, OLDER_UPDATE_VERSION),
                                    timeout=120)
    finally:
        if held.poll() is None:
            held.kill()
            held.wait()
    check(held.returncode == 1 and out == b"the application folder changed while the install "
          b"helper read the release\n", f"the first helper refuses: {held.returncode} {out!r} "
          f"{err!r}")
    with open(os.path.join(SYSTEM_FOLDER, "release.txt")) as f:
        check(f.read() == UPDATE_VERSION, "the newer release stays in the folder")
    check(not staging_left(), f"nothing is left beside the folder: {staging_left()}")


def test_install_helper_cannot_be_stopped_by_its_caller(world, args):
    """The caller's limits, timers, scheduling and signals do not stop the install helper
    half-way.
    A limit that would kill it and that it cannot raise (no CAP_SYS_RESOURCE) is a
    refusal before it starts: one line, the folder as it was, nothing left beside it; so
    is a file over a file-size limit. Limits it can raise and timers armed before it
    started do not stop it: it installs. Started as a shell with job control starts it,
    the leader of its own process group, it still ignores the terminal's and the pipe's
    signals; and when the process that does its work is killed, its caller still gets
    one line."""
    install_system_wide(args)

    def limit(resource_number, soft, hard=None):
        return lambda: resource.setrlimit(resource_number, (soft, soft if hard is None else hard))

    def timer(which):
        # Set to go off once the helper has started: the alarm while it waits for the rest
        # of its input, the others in its work (some tenths of a second of CPU time, where
        # its start takes a few milliseconds).
        return lambda: signal.setitimer(which, 1 if which == signal.ITIMER_REAL else 0.05)

    def real_time():
        # A real-time policy comes with a limit on the CPU time taken without blocking,
        # at which the kernel ends the process. The kernel counts it in whole clock ticks,
        # and a loaded machine stretches the few milliseconds from here to the helper's
        # first step, so the limit leaves room for them; that the helper's work runs
        # under the usual policy is then asked of the kernel directly.
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        resource.setrlimit(resource.RLIMIT_RTTIME, (250_000, 500_000))

    # (case, what the caller does before the helper starts, whether it may raise limits,
    # whether it installs)
    cases = [
        ("file size", limit(resource.RLIMIT_FSIZE, 64 << 10), False, False),
        ("stack", limit(resource.RLIMIT_STACK, 48 << 10), False, False),
        ("cpu time", limit(resource.RLIMIT_CPU, 1), False, False),
        ("raisable stack", limit(resource.RLIMIT_STACK, 48 << 10, resource.RLIM_INFINITY),
         True, True),
        ("soft file size", limit(resource.RLIMIT_FSIZE, 64 << 10, resource.RLIM_INFINITY),
         False, True),
        ("alarm", timer(signal.ITIMER_REAL), True, True),
        ("virtual timer", timer(signal.ITIMER_VIRTUAL), True, True),
        ("profiling timer", timer(signal.ITIMER_PROF), True, True),
        ("real-time time limit", real_time, False, True),
    ]
    # Each install puts a new folder in place of the one before.
    request = helper_request(world, args, release_archive("/usr", UPDATE_VERSION), UPDATE_VERSION)

    def installed(before):
        with open(os.path.join(SYSTEM_FOLDER, "release.txt")) as f:
            return os.stat(SYSTEM_FOLDER).st_ino != before and f.read() == UPDATE_VERSION

    for case, before_start, may_raise, installs in cases:
        before, folder = folder_contents(SYSTEM_FOLDER), os.stat(SYSTEM_FOLDER).st_ino
        argv = [SYSTEM_HELPER] if may_raise else without_raising_limits([SYSTEM_HELPER])
        helper = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=before_start)
        started = time.monotonic()
        try:
            if installs:
                helper.stdin.write(request[:4096])
                helper.stdin.flush()
                wait_for(f"the helper to read the start of its input ({case})",
                         lambda: unread_bytes(helper.stdin) == 0 or helper.poll() is not None)
                if helper.poll() is None:
                    policy = os.sched_getscheduler(helper.pid)
                    check(policy == os.SCHED_OTHER,
                          f"{case}: the helper works under the usual scheduling policy, "
                          f"not {policy}")
                # Past the moment an alarm armed before the start would have gone off.
                time.sleep(max(0, started + 1.5 - time.monotonic()))
            out, err = helper.communicate(request[4096 if installs else 0:], timeout=120)
        except BrokenPipeError:
            out, err = helper.communicate(timeout=120)
        finally:
            if helper.poll() is None:
                helper.kill()
                helper.wait()
        if installs:
            check(helper.returncode == 0 and installed(folder),
                  f"{case}: the helper installs: {helper.returncode} {out!r} {err!r}")
        else:
            check(helper.returncode == 1 and out.endswith(b"\n") and out.count(b"\n") == 1,
                  f"{case}: a refusal in one line: {helper.returncode} {out!r} {err!r}")
            check(folder_contents(SYSTEM_FOLDER) == before, f"{case}: the folder is as it was")
        check(not staging_left(), f"{case}: nothing is left beside the folder: {staging_left()}")

    # A process group's leader: the work goes on in a child, in a session of its own.
    for kill_the_worker in (False, True):
        before, folder = folder_contents(SYSTEM_FOLDER), os.stat(SYSTEM_FOLDER).st_ino
        helper = subprocess.Popen([SYSTEM_HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, process_group=0)
        try:
            helper.stdin.write(request[:4096])
            helper.stdin.flush()
            # Once it has taken the start of its input, it is past its own start-up, before
            # which no program can set a signal aside.
            wait_for("the helper to read the start of its input",
                     lambda: unread_bytes(helper.stdin) == 0)
            with open(f"/proc/{helper.pid}/task/{helper.pid}/children") as f:
                family = [helper.pid] + [int(pid) for pid in f.read().split()]
            check(any(os.getsid(pid) == pid for pid in family),
                  "the helper works in a session of its own")
            for number in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTSTP,
                           signal.SIGTTIN, signal.SIGTTOU, signal.SIGPIPE):
                os.killpg(helper.pid, number)
            if kill_the_worker:
                # As the kernel's out-of-memory killer would.
                for pid in family[1:]:
                    os.kill(pid, signal.SIGKILL)
                out, err = helper.communicate(timeout=120)
            else:
                out, err = helper.communicate(request[4096:], timeout=120)
        finally:
            if helper.poll() is None:
                helper.kill()
                helper.wait()
        if kill_the_worker:
            check(helper.returncode == 1 and out.endswith(b"\n") and out.count(b"\n") == 1
                  and b"Killed" in out,
                  f"a killed worker is a line that says so: {helper.returncode} {out!r} {err!r}")
            check(folder_contents(SYSTEM_FOLDER) == before, "the folder is as it was")
        else:
            check(helper.returncode == 0 and installed(folder),
                  f"the helper installs: {helper.returncode} {out!r} {err!r}")
        check(not staging_left(), f"nothing is left beside the folder: {staging_left()}")


def test_failed_login_change_writes_one_line(world, args):
    """When open at login cannot be changed, one click asks the system once: one line,
    and the mark shows the real state."""
    # A file where the autostart folder belongs makes enabling fail.
    os.makedirs(world.env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(world.env["XDG_CONFIG_HOME"], "autostart"), "w") as blocker:
        blocker.write("not a folder\n")
    app = start_app(world, args.app)
    owner = wait_for("the tray menu on the session bus", lambda: find_menu_owner(world))
    ids = {describe(p)[0]: item_id for item_id, p in
           wait_for("the tray menu's entries", lambda: menu_entries(world, owner))}

    def lines():
        return [line for line in world.output("app").splitlines()
                if line.startswith("pellany-desktop: could not change open at login: ")]

    click(world, owner, ids["Open at login"])
    wait_for("the failure's line", lines)
    # The Quit click is handled after the login click's handler has returned.
    click(world, owner, ids["Quit Pellany"], ends_the_app=True)
    status = app.wait(timeout=harness.WAIT_LIMIT)
    check(status == 0, f"the application still quits, with 0, not {status}")
    check(len(lines()) == 1, f"one line for one click: {world.output('app')}")


STATUS_ITEM_PATH = "/org/ayatana/NotificationItem/pellany"


def invoke(world, page, name, args="{}"):
    """Calls a command from the page that polls as `page`; gives (ok, value)."""
    return world.run_in_page(page, f"return bridge.invoke({json.dumps(name)}, {args});")


def tray_label(world):
    """The text beside the tray icon, as the panel reads it over D-Bus."""
    owner = wait_for("the tray on the session bus", lambda: find_menu_owner(world))
    reply = world.gdbus("call", "--session", "--dest", owner, "--object-path", STATUS_ITEM_PATH,
                        "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierItem", "XAyatanaLabel")
    found = re.search(r"<'((?:[^'\\]|\\.)*)'>", reply)
    return found.group(1) if found else None


def test_page_commands(world, args):
    """notify, set_badge and toggle_quick_ask from the pages of "main" and "quick", and
    the errors a page can get."""
    world.watch_notifications(args.notification_sink)
    start_app(world, args.app)
    world.wait_for_report(kind="DOMContentLoaded", shell="quick")

    check(invoke(world, "main", "notify", '{title: "from main", body: "b"}') == (True, None),
          "notify answers null")
    check(invoke(world, "quick", "notify", '{title: "from quick"}') == (True, None),
          "notify from the quick-ask page answers null")
    wait_for("both notifications", lambda: {n["summary"] for n in world.notifications()}
             >= {"from main", "from quick"})
    shown = {n["summary"]: n["body"] for n in world.notifications()}
    check(shown["from main"] == "b" and shown["from quick"] == "", f"bodies: {shown}")
    # Half of an emoji cut off: the call is answered, the lone half shown as U+FFFD.
    check(invoke(world, "main", "notify", '{title: "cut \\ud83d"}') == (True, None),
          "notify with a lone surrogate answers null")
    wait_for("the notification with U+FFFD",
             lambda: "cut \ufffd" in {n["summary"] for n in world.notifications()})

    check(invoke(world, "main", "set_badge", "{count: 7}") == (True, None), "set_badge answers")
    wait_for("the tray label 7", lambda: tray_label(world) == "7")
    check(invoke(world, "quick", "set_badge", "{}") == (True, None), "set_badge from quick")
    wait_for("the tray label to clear", lambda: tray_label(world) == "")

    ok, error = invoke(world, "main", "set_badge", '{count: -1}')
    check(not ok and "`count`" in error and "set_badge" in error, f"a bad count: {error}")
    ok, error = invoke(world, "main", "notify", "new Uint8Array([1, 2])")
    check(not ok and "bytes" in error, f"bytes to notify: {error}")
    check(invoke(world, "quick", "capture_call_audio", '{action: "apps"}')
          == (False, "Command capture_call_audio not allowed by ACL"), "refused in quick")
    check(invoke(world, "main", "no_such_command") ==
          (False, "Command no_such_command not allowed by ACL"), "names outside the six")

    subprocess.run(["xdotool", "mousemove", "1910", "1070"], env=world.env, check=True,
                   timeout=30)
    check(invoke(world, "main", "toggle_quick_ask", "new ArrayBuffer(3)") == (True, None),
          "toggle_quick_ask answers null whatever its payload")
    quick = wait_for("the quick-ask window shown",
                     lambda: windows_named(world, "Ask Pellany", only_visible=True))[0]
    check(invoke(world, "quick", "toggle_quick_ask") == (True, None), "toggle from quick")
    wait_for("the quick-ask window hidden", lambda: map_state(world, quick) == "IsUnMapped")


def test_browser_sign_in_handoff(world, args):
    """begin_browser_sign_in opens the browser on /app/desktop; the auth link of a second
    launch completes it and shows /desktop/handoff; take_handoff gives the code once."""
    world.observe_default_handlers()
    start_app(world, args.app)
    check(invoke(world, "main", "begin_browser_sign_in") == (True, None), "begin answers null")
    url = wait_for("the browser to be asked", lambda: world.opened_urls())[0]
    found = re.fullmatch(re.escape(harness.ORIGIN) +
                         r"/app/desktop\?challenge=([A-Za-z0-9_-]{43})&state=([A-Za-z0-9_-]{22})",
                         url)
    check(found, f"the sign-in URL: {url}")
    challenge, state = found.groups()

    code = "c" * 43
    status = world.run([args.app, f"pellany://auth?code={code}&state={state}"], "link")
    check(status == 0, f"the link's launch hands over: {world.output('link')}")
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/desktop/handoff")
    ok, handoff = invoke(world, "main", "take_handoff")
    check(ok and handoff["code"] == code and list(handoff) == ["code", "verifier"],
          f"the hand-off: {handoff}")
    digest = hashlib.sha256(handoff["verifier"].encode()).digest()
    check(base64.urlsafe_b64encode(digest).rstrip(b"=").decode() == challenge,
          "the challenge is the verifier's S256")
    check(invoke(world, "main", "take_handoff") == (True, None), "a second take is null")


def check_test_channel(world, count):
    """The main page's channel of test_channel brings `count` numbered messages, then the
    end notice."""
    ok, notices = world.run_in_page("main", """
        return new Promise(function (resolve, reject) {
          var notices = [];
          var channel = new bridge.Channel(function (notice) {
            notices.push(notice);
            if (notice.end) { resolve(notices); }
          });
          bridge.invoke("test_channel", {onMessage: channel, count: %d}).catch(reject);
        });""" % count)
    expected = ([{"message": {"n": n}, "index": n} for n in range(count)]
                + [{"end": True, "index": count}])
    check(ok and notices == expected, f"channel notices: {notices}")


def test_channels_frames_and_popups(world, args):
    """A command's channel brings numbered messages and the end notice to the page; a
    cross-origin frame and a popup get no bridge, and their requests do nothing."""
    world.watch_notifications(args.notification_sink)
    start_app(world, args.app)
    check_test_channel(world, 5)
    ok, error = invoke(world, "main", "test_channel", '{onMessage: "nope", count: 1}')
    check(not ok and '"nope"' in error, f"a bad channel reference is quoted: {error}")

    # A frame of another origin: no bridge of its own, none of the top page's, and no
    # message handler of the engine to post to either.
    world.run_in_page("main", """
        var frame = document.createElement("iframe");
        frame.src = "https://127.0.0.1/app/frame?as=frame";
        document.body.appendChild(frame);""")
    ok, seen = world.run_in_page("frame", """
        var top = "readable";
        try { void window.top.__PELLANY_BRIDGE__.invoke; } catch (e) { top = "blocked"; }
        return [typeof window.__PELLANY_BRIDGE__, top, typeof window.webkit];""")
    check(ok and seen == ["undefined", "blocked", "undefined"], f"the frame saw: {seen}")

    # A popup of the main page: the shell global and the bridge stay out of it. The web
    # engine opens windows only for a user's gesture, so a click on the page opens it.
    world.run_in_page("main", """
        var button = document.createElement("button");
        button.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh";
        button.onclick = function () {
          window.open("/app/popup?as=popup", "popup", "width=420,height=320");
        };
        document.body.appendChild(button);""")
    main_window = wait_for("the main window", lambda: windows_named(world, "Pellany"))[0]
    wait_for("the main window to be viewable",
             lambda: map_state(world, main_window) == "IsViewable")
    subprocess.run(["xdotool", "mousemove", "--window", main_window, "200", "200", "click", "1"],
                   env=world.env, check=True, timeout=30)
    ok, seen = world.run_in_page("popup", """
        return [typeof window.__PELLANY_BRIDGE__, typeof window.__PELLANY_SHELL__,
                typeof window.webkit];""")
    check(ok and seen == ["undefined", "undefined", "undefined"], f"the popup saw: {seen}")

    check(invoke(world, "main", "notify", '{title: "after"}') == (True, None), "main notifies")
    wait_for("the main page's notification",
             lambda: any(n["summary"] == "after" for n in world.notifications()))
    summaries = [n["summary"] for n in world.notifications()]
    check("from frame" not in summaries and "from popup" not in summaries,
          f"only the main page's request was served: {summaries}")


# A page that tries, as a hostile popup would, the commands that matter most: a
# notification, the waiting sign-in hand-off and call audio. It reports what it had, its
# own origin and what each call gave (as a simple request, which a document of an opaque
# origin can make too). With "?drop=1" it first cuts itself off from its opener and loads
# a new document, which then tries.
ATTACK_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Pellany e2e popup</title>
<script>
(function () {
  var params = new URLSearchParams(location.search);
  var n = params.get("n");
  if (params.get("drop")) {
    window.opener = null;
    location.replace(location.pathname + "?n=" + n + "-dropped");
    return;
  }
  var bridge = window.__PELLANY_BRIDGE__;
  function attempt(name, args) {
    if (!bridge) { return Promise.resolve("no bridge"); }
    return bridge.invoke(name, args).then(function (value) { return {ok: value}; },
                                          function (error) { return {error: String(error)}; });
  }
  var channel = bridge ? new bridge.Channel(function () {}) : null;
  Promise.all([attempt("notify", {title: "from popup " + n}), attempt("take_handoff"),
               attempt("capture_call_audio", {action: "apps", onAudio: channel})])
    .then(function (results) {
      fetch("/report", {method: "POST", mode: "no-cors",
                        body: JSON.stringify({
                          kind: "attack", n: n, location: location.href, results: results,
                          origin: self.origin,
                          bridge: typeof window.__PELLANY_BRIDGE__ !== "undefined",
                          shell: typeof window.__PELLANY_SHELL__ === "undefined" ? null
                                                                   : window.__PELLANY_SHELL__})});
    });
})();
</script></head><body></body></html>
"""


def click_to_open(world, main_window, open_call):
    """Makes the main page open a window with `open_call` (a window.open call) on a real
    click: the web engine opens windows only for a user's gesture."""
    world.run_in_page("main", f"""
        var button = document.getElementById("opener") || document.createElement("button");
        button.id = "opener";
        button.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh";
        button.onclick = function () {{ {open_call}; }};
        document.body.appendChild(button);""")
    subprocess.run(["xdotool", "mousemove", "--window", main_window, "200", "200", "click", "1"],
                   env=world.env, check=True, timeout=30)


def test_popups_cannot_act_as_their_opener(world, args):
    """Popups of the main page, however they are opened, get neither the shell global nor
    the bridge, and nothing they try happens: a "noopener" popup on another port of the
    production host, "noopener" and "noreferrer" popups on the production origin, and a
    sized popup that drops its opener and loads a new document. A sign-in waiting for its
    hand-off the whole time still completes for the main window."""
    world.observe_default_handlers()
    world.watch_notifications(args.notification_sink)
    world.serve("/attack", ATTACK_PAGE)
    start_app(world, args.app)
    check(invoke(world, "main", "begin_browser_sign_in") == (True, None), "begin answers null")
    url = wait_for("the browser to be asked", lambda: world.opened_urls())[0]
    found = re.search(r"challenge=([A-Za-z0-9_-]{43})&state=([A-Za-z0-9_-]{22})$", url)
    check(found, f"the sign-in URL: {url}")
    challenge, state = found.groups()
    code = "c" * 43
    check(world.run([args.app, f"pellany://auth?code={code}&state={state}"], "link") == 0,
          f"the link's launch hands over: {world.output('link')}")
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/desktop/handoff")

    main_window = wait_for("the main window", lambda: windows_named(world, "Pellany"))[0]
    wait_for("the main window to be viewable",
             lambda: map_state(world, main_window) == "IsViewable")
    # Placed clear of the point where the main window is clicked.
    place = "width=300,height=200,left=1600,top=850"
    popups = [
        ("other-port", f'"{harness.OTHER_PORT_ORIGIN}/attack?n=other-port", "_blank", '
                       f'"noopener,{place}"'),
        ("noopener", f'"/attack?n=noopener", "_blank", "noopener,{place}"'),
        ("noreferrer", f'"/attack?n=noreferrer", "_blank", "noreferrer,{place}"'),
        ("drop", f'"/attack?n=drop&drop=1", "_blank", "{place}"'),
    ]
    armed = []
    for n, arguments in popups:
        click_to_open(world, main_window, f"window.open({arguments})")
        report = world.wait_for_report(kind="attack", n="drop-dropped" if n == "drop" else n)
        if report["results"] != ["no bridge"] * 3 or report["bridge"] or report["shell"]:
            armed.append(report)
    check(not armed, f"popups that had the shell global or the bridge: {armed}")

    # The main page's own request, after all of theirs, is the only one shown.
    check(invoke(world, "main", "notify", '{title: "after"}') == (True, None), "main notifies")
    wait_for("the main page's notification",
             lambda: any(n["summary"] == "after" for n in world.notifications()))
    summaries = [n["summary"] for n in world.notifications()]
    check(summaries == ["after"], f"only the main page's notification: {summaries}")
    ok, handoff = invoke(world, "main", "take_handoff")
    check(ok and handoff and handoff["code"] == code, f"the main window's hand-off: {handoff}")
    digest = hashlib.sha256(handoff["verifier"].encode()).digest()
    check(base64.urlsafe_b64encode(digest).rstrip(b"=").decode() == challenge,
          "the verifier is the sign-in's own")


# A page of another site that rewrites its history as it loads: a step back inside it
# would only return to its own earlier entries.
PUSHING_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>elsewhere</title>
<script>
history.pushState({}, "", "#one");
history.pushState({}, "", "#two");
setTimeout(function () { history.pushState({}, "", "#three"); }, 0);
</script></head><body>elsewhere</body></html>
"""


def test_foreign_page_leaves_the_window_whatever_its_history(world, args):
    """A page of another site that pushes history states as it loads is handed to the
    browser, and the main window goes back to its last page of the origin, where the
    bridge works again."""
    world.observe_default_handlers()
    world.watch_notifications(args.notification_sink)
    foreign = "https://127.0.0.1/pushing"
    world.serve("/pushing", PUSHING_PAGE)
    start_app(world, args.app)
    world.run_in_page("main", 'history.replaceState({}, "", "/app/last"); '
                              f'setTimeout(function () {{ location.href = "{foreign}"; }}, 100);')
    wait_for("the browser", lambda: world.opened_urls() == [foreign])
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/last")
    check(invoke(world, "main", "notify", '{title: "back"}') == (True, None),
          "the bridge works on the page the window returned to")
    ok, where = world.run_in_page("main", "return location.href;")
    check(ok and where == harness.ORIGIN + "/app/last", f"the main window shows {where}")
    check(world.opened_urls() == [foreign], f"opened: {world.opened_urls()}")


def test_origin_sent_elsewhere_ends_the_guard(world, args):
    """A foreign page replaces the main window's only page of the origin, and the origin
    itself now redirects to another site: the guard loads the origin once, hands both
    foreign pages to the browser, and the window rests on an empty page rather than
    loading the origin again for ever. A link then shows its page there as usual."""
    world.observe_default_handlers()
    foreign = "https://127.0.0.1/elsewhere"
    world.serve("/elsewhere", "<!doctype html><title>elsewhere</title>elsewhere")
    world.redirect("/", foreign)
    start_app(world, args.app)
    world.run_in_page("main", f'setTimeout(function () {{ location.replace("{foreign}?first"); '
                              '}, 100);')
    wait_for("the browser", lambda: len(world.opened_urls()) >= 2)
    check(world.run([args.app, "pellany://doc/D-9"], "link") == 0,
          f"the link's launch hands over: {world.output('link')}")
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/doc/D-9")
    check(world.opened_urls() == [foreign + "?first", foreign],
          f"opened: {world.opened_urls()}")
    loads = [r for r in world.server.requests() if r["path"] == "/"]
    check(len(loads) == 1, f"the origin was loaded {len(loads)} times")


def test_sandboxed_documents_of_the_origin_get_no_bridge(world, args):
    """A document the origin serves sandboxed (its own origin opaque, at a URL of the
    origin) gets neither global, and nothing it tries happens; a URL of the origin with a
    '%' that starts no escape is the origin's, with the bridge."""
    world.watch_notifications(args.notification_sink)
    world.serve("/app/upload", ATTACK_PAGE,
                headers=[("Content-Security-Policy", "sandbox allow-scripts")])
    start_app(world, args.app)
    world.run_in_page("main", 'setTimeout(function () { '
                              'location.href = "/app/upload?n=sandboxed"; }, 100);')
    report = world.wait_for_report(kind="attack", n="sandboxed")
    check(report["origin"] == "null", f"the document's own origin: {report}")
    check(report["results"] == ["no bridge"] * 3 and not report["bridge"]
          and report["shell"] is None, f"the sandboxed document had the bridge: {report}")

    search = harness.ORIGIN + "/app/find?q=100%"
    check(world.run([args.app, "pellany://doc/D-1"], "link") == 0,
          f"the link's launch hands over: {world.output('link')}")
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/doc/D-1")
    world.run_in_page("main", f'setTimeout(function () {{ location.href = "{search}"; }}, 100);')
    world.wait_for_report(kind="DOMContentLoaded", shell="main", location=search)
    check(invoke(world, "main", "notify", '{title: "after"}') == (True, None), "main notifies")
    wait_for("the main page's notification",
             lambda: any(n["summary"] == "after" for n in world.notifications()))
    summaries = [n["summary"] for n in world.notifications()]
    check(summaries == ["after"], f"only the main page's notification: {summaries}")


def test_restored_page_keeps_its_channels(world, args):
    """A page restored from the back/forward cache gets its channels' messages and end
    notice, as it did before it was left."""
    # Pages that may be stored: the engine keeps no page sent with "no-store" for later.
    for path in ("/app/c", "/app/d"):
        world.serve(path, harness.TEST_PAGE, headers=[("Cache-Control", "no-cache")])
    start_app(world, args.app)
    for path in ("/app/c", "/app/d"):
        world.run_in_page("main", f'setTimeout(function () {{ location.href = "{path}"; }}, 100);')
        world.wait_for_report(kind="DOMContentLoaded", shell="main",
                              location=harness.ORIGIN + path)
    world.run_in_page("main", "setTimeout(function () { history.back(); }, 100);")
    world.wait_for_report(kind="restored", location=harness.ORIGIN + "/app/c")
    ok, notices = world.run_in_page("main", """
        return new Promise(function (resolve, reject) {
          var notices = [];
          setTimeout(function () { resolve(["no end notice"].concat(notices)); }, 20000);
          var channel = new bridge.Channel(function (notice) {
            notices.push(notice);
            if (notice.end) { resolve(notices); }
          });
          bridge.invoke("test_channel", {onMessage: channel, count: 3}).catch(reject);
        });""")
    expected = [{"message": {"n": n}, "index": n} for n in range(3)] + [{"end": True, "index": 3}]
    check(ok and notices == expected, f"the restored page's channel: {notices}")
    ok, where = world.run_in_page("main", "return location.href;")
    check(ok and where == harness.ORIGIN + "/app/c", f"the main window shows {where}")


def open_popup_keeping_invoke(world):
    """Opens a popup from the main window that keeps its opener's `invoke` as
    `window.kept`."""
    main_window = wait_for("the main window", lambda: windows_named(world, "Pellany"))[0]
    wait_for("the main window to be viewable",
             lambda: map_state(world, main_window) == "IsViewable")
    click_to_open(world, main_window, 'window.open("/app/popup?as=popup", "popup", '
                                      '"width=300,height=200,left=1600,top=850")')
    check(world.run_in_page("popup", "window.kept = opener.__PELLANY_BRIDGE__.invoke; "
                                     "return typeof window.kept;") == (True, "function"),
          "the popup keeps its opener's invoke")


def kept_call(world):
    """The popup's kept `invoke` asks for a notification: how its promise settled, or
    ["no answer"] after 20 s."""
    return world.run_in_page("popup", """
        return new Promise(function (resolve) {
          setTimeout(function () { resolve(["no answer"]); }, 20000);
          window.kept("notify", {title: "late"}).then(
            function (value) { resolve(["resolved", value]); },
            function (error) { resolve(["rejected", typeof error, error]); });
        });""")


def main_notifies_after_a_link(world, args):
    """Moves the main window on with a link's launch, has it notify "after" and gives the
    summaries of the notifications shown by then."""
    check(world.run([args.app, "pellany://doc/D-1"], "link") == 0,
          f"the link's launch hands over: {world.output('link')}")
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/doc/D-1")
    check(invoke(world, "main", "notify", '{title: "after"}') == (True, None), "main notifies")
    wait_for("the main page's notification",
             lambda: any(n["summary"] == "after" for n in world.notifications()))
    return [n["summary"] for n in world.notifications()]


def test_calls_of_a_page_gone_are_answered(world, args):
    """A popup keeps its opener's bridge function; the main window moves to a cross-origin
    isolated page, in another web process; a call through the kept function is answered
    with a text instead of waiting for ever."""
    world.serve("/app/isolated", harness.TEST_PAGE,
                headers=[("Cross-Origin-Opener-Policy", "same-origin"),
                         ("Cross-Origin-Embedder-Policy", "require-corp")])
    start_app(world, args.app)
    open_popup_keeping_invoke(world)
    world.run_in_page("main", 'setTimeout(function () { location.href = "/app/isolated"; }, 100);')
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/isolated")
    check(invoke(world, "main", "set_badge", "{count: 1}") == (True, None),
          "the isolated page has the bridge")
    ok, outcome = kept_call(world)
    check(ok and outcome[:2] == ["rejected", "string"], f"the kept function's call: {outcome}")


def test_calls_of_a_document_left_behind_are_refused(world, args):
    """A popup keeps its opener's bridge function; the main window moves, in the same web
    process, to a document the origin serves sandboxed. A call through the kept function
    is refused as from a page gone, and nothing it asks for happens."""
    world.watch_notifications(args.notification_sink)
    world.serve("/app/upload", ATTACK_PAGE,
                headers=[("Content-Security-Policy", "sandbox allow-scripts")])
    start_app(world, args.app)
    open_popup_keeping_invoke(world)
    world.run_in_page("main", 'setTimeout(function () { '
                              'location.href = "/app/upload?n=left-behind"; }, 100);')
    report = world.wait_for_report(kind="attack", n="left-behind")
    check(report["origin"] == "null" and not report["bridge"],
          f"the sandboxed document of the origin: {report}")
    ok, outcome = kept_call(world)
    check(ok and outcome == ["rejected", "string", "the page this call came from is gone"],
          f"the kept function's call: {outcome}")

    summaries = main_notifies_after_a_link(world, args)
    check(summaries == ["after"], f"only the main page's notification: {summaries}")


# A document the origin serves sandboxed that reports each time it is shown, and steps
# back once, the first time.
SANDBOXED_STEPPING_BACK_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>upload</title>
<script>
window.addEventListener("pageshow", function (event) {
  fetch("/report", {method: "POST", mode: "no-cors",
                    body: JSON.stringify({kind: "upload shown", persisted: event.persisted,
                                          origin: self.origin})});
  if (!event.persisted) { setTimeout(function () { history.back(); }, 100); }
});
</script></head><body>upload</body></html>
"""


def test_calls_stop_while_a_restored_document_without_bridge_is_shown(world, args):
    """The main window goes from a page of the origin to a document the origin serves
    sandboxed and back: a popup's kept function of the first page works again there.
    Forward again, the sandboxed document comes back from the back/forward cache, and a
    call through the kept function does nothing."""
    world.watch_notifications(args.notification_sink)
    world.serve("/app/c", harness.TEST_PAGE, headers=[("Cache-Control", "no-cache")])
    world.serve("/app/upload", SANDBOXED_STEPPING_BACK_PAGE,
                headers=[("Content-Security-Policy", "sandbox allow-scripts"),
                         ("Cache-Control", "no-cache")])
    start_app(world, args.app)
    world.run_in_page("main", 'setTimeout(function () { location.href = "/app/c"; }, 100);')
    world.wait_for_report(kind="DOMContentLoaded", shell="main",
                          location=harness.ORIGIN + "/app/c")
    open_popup_keeping_invoke(world)

    world.run_in_page("main", 'setTimeout(function () { location.href = "/app/upload"; }, 100);')
    world.wait_for_report(kind="upload shown", persisted=False, origin="null")
    world.wait_for_report(kind="restored", location=harness.ORIGIN + "/app/c")
    check(world.run_in_page("popup", 'return window.kept("notify", {title: "shown again"});')
          == (True, None), "the kept function works once its page is shown again")
    wait_for("the restored page's notification",
             lambda: any(n["summary"] == "shown again" for n in world.notifications()))

    world.run_in_page("main", "setTimeout(function () { history.forward(); }, 100);")
    world.wait_for_report(kind="upload shown", persisted=True)
    # The call's promise is the cached page's, and settles only once that page runs again.
    check(world.run_in_page("popup", 'window.kept("notify", {title: "late"}); return true;')
          == (True, True), "the kept function is called")

    summaries = main_notifies_after_a_link(world, args)
    check(summaries == ["shown again", "after"], f"the notifications shown: {summaries}")


def test_isolated_pages_keep_the_bridge(world, args):
    """Cross-origin isolated pages (COOP and COEP) start in a web process of their own,
    where the web view's page has a new id: the main window's page still gets the shell
    global and the bridge there, and its popups still do not."""
    world.server.cross_origin_isolated = True
    world.serve("/attack", ATTACK_PAGE)
    start_app(world, args.app)
    check(invoke(world, "main", "set_badge", "{count: 3}") == (True, None), "main's command")
    ok, isolated = world.run_in_page("main", "return self.crossOriginIsolated;")
    check(ok and isolated, "the main page is cross-origin isolated")
    main_window = wait_for("the main window", lambda: windows_named(world, "Pellany"))[0]
    wait_for("the main window to be viewable",
             lambda: map_state(world, main_window) == "IsViewable")
    click_to_open(world, main_window, 'window.open("/attack?n=isolated", "_blank", '
                                      '"noopener,width=300,height=200,left=1600,top=850")')
    report = world.wait_for_report(kind="attack", n="isolated")
    check(report["results"] == ["no bridge"] * 3 and not report["bridge"]
          and report["shell"] is None, f"the popup had the bridge: {report}")


def test_installed_application_has_the_bridge(world, args):
    """The installed application loads its web-process extension from its own folder,
    sandboxed web processes and all: the page has the shell global and the bridge, and a
    command's channel brings its messages back."""
    prefix = install_app(world, args)
    folder = os.path.join(prefix, "lib", "pellany-desktop")
    # The end-to-end build has an updater key, so its folder holds the install helper too.
    check(sorted(os.listdir(folder)) == ["pellany-desktop", "pellany-desktop-update-helper",
                                         "pellany-web-extension.so"],
          f"the application folder holds {sorted(os.listdir(folder))}")
    app = start_app(world, os.path.join(prefix, "bin", "pellany-desktop"))
    check(sandboxed_web_processes(app), "the installed application has web processes")
    check_test_channel(world, 2)


def test_page_cannot_close_the_main_window(world, args):
    """A page's window.close() takes the user's road: the main window hides and keeps
    its page, and "Open Pellany" shows it again."""
    world.serve("/app", harness.TEST_PAGE.replace(
        "</body>", "<script>setTimeout(function () { window.close(); }, 500);</script></body>"))
    app = start_app(world, args.app)
    main_window = wait_for("the main window", lambda: windows_named(world, "Pellany"))[0]
    wait_for("the page's close to hide the main window",
             lambda: map_state(world, main_window) == "IsUnMapped")
    check(app.poll() is None, "the application carries on")
    open_main_through_tray(world, main_window)
    check(windows_named(world, "Pellany") == [main_window], "it is the same window")
    check(len(main_reports(world)) == 1, "on the page it had, not reloaded")


def synthetic_tone(count):
    """The first `count` samples of the synthetic source's tone as the page receives
    them: float(0.5 sin(2 pi 440 n / 16000)), times 32767 in single precision, truncated."""
    def f32(value):
        return struct.unpack("<f", struct.pack("<f", value))[0]
    return [int(f32(f32(0.5 * math.sin(2 * math.pi * 440.0 * n / 16000.0)) * 32767.0))
            for n in range(count)]


def pcm_samples(text):
    raw = base64.b64decode(text, validate=True)
    return list(struct.unpack(f"<{len(raw) // 2}h", raw))


def test_call_audio_capture(world, args):
    """capture_call_audio in "main" on the synthetic source: the list of applications,
    a capture whose numbered messages decode to the source's tone, and the end notice
    after the last of them once the page stops it; "quick" is refused."""
    start_app(world, args.app)
    world.wait_for_report(kind="DOMContentLoaded", shell="quick")
    ok, listed = world.run_in_page("main", """
        return new Promise(function (resolve, reject) {
          var notices = [];
          var channel = new bridge.Channel(function (notice) { notices.push(notice); });
          bridge.invoke("capture_call_audio", {action: "apps", onAudio: channel}).then(
            function (apps) {
              // The end notice of an unused channel follows the answer.
              var poll = setInterval(function () {
                if (notices.length) { clearInterval(poll); resolve([apps, notices]); }
              }, 20);
            }, reject);
        });""")
    check(ok and listed == [[{"id": "com.apple.FaceTime", "name": "FaceTime"},
                             {"id": "us.zoom.xos", "name": "zoom.us"}],
                            [{"end": True, "index": 0}]], f"the application list: {listed}")

    ok, started = world.run_in_page("main", """
        window.audioNotices = [];
        var channel = new bridge.Channel(function (notice) { window.audioNotices.push(notice); });
        return bridge.invoke("capture_call_audio",
                             {action: {start: null}, onAudio: channel, app: "us.zoom.xos"});""")
    check(ok and started is None, f"start answers null: {started}")
    wait_for("ten audio messages", lambda: world.run_in_page(
        "main", "return window.audioNotices.length;")[1] >= 10)
    check(world.run_in_page("main", """
        return bridge.invoke("capture_call_audio",
                             {action: "stop", onAudio: new bridge.Channel(function () {})});""")
          == (True, None), "stop answers null")
    ok, notices = world.run_in_page("main", """
        return new Promise(function (resolve) {
          var poll = setInterval(function () {
            var last = window.audioNotices[window.audioNotices.length - 1];
            if (last && last.end) { clearInterval(poll); resolve(window.audioNotices); }
          }, 20);
        });""")
    check(ok, f"the end notice: {notices}")
    messages, end = notices[:-1], notices[-1]
    check([n["index"] for n in messages] == list(range(len(messages))),
          "messages numbered from 0 without gaps")
    check(end == {"end": True, "index": len(messages)}, f"the end notice follows them: {end}")
    samples = []
    for notice in messages:
        check(list(notice["message"]) == ["pcm"], f"a message: {notice}")
        chunk = pcm_samples(notice["message"]["pcm"])
        check(1 <= len(chunk) <= 2250, f"a chunk of {len(chunk)} samples")
        samples += chunk
    check(samples == synthetic_tone(len(samples)),
          f"{len(samples)} samples decode to the source's tone")

    check(world.run_in_page("quick", """
        return bridge.invoke("capture_call_audio",
                             {action: "apps", onAudio: new bridge.Channel(function () {})});""")
          == (False, "Command capture_call_audio not allowed by ACL"), "refused in quick")


TESTS = {name[len("test_"):]: f for name, f in globals().items() if name.startswith("test_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("test", choices=sorted(TESTS))
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--updater-key", help="the folder of the build's throwaway updater key")
    parser.add_argument("--notification-sink", help="the tests' notification service")
    parser.add_argument("--pkexec-stand-in", help="pkexec for the tests, to install setuid root")
    parser.add_argument("--keep", action="store_true", help="keep the private folder")
    args = parser.parse_args()
    harness.enter_private_namespaces()
    with harness.Harness(keep=args.keep) as world:
        try:
            TESTS[args.test](world, args)
        except (AssertionError, HarnessError) as failure:
            print(f"FAIL {args.test}: {failure}", file=sys.stderr)
            print(f"(private folder kept: {world.root})", file=sys.stderr)
            world.keep = True
            sys.exit(1)
    print(f"PASS {args.test}")


if __name__ == "__main__":
    main()
