"""The window as a screen reader meets it, through the real accessibility bus (AT-SPI, as
Orca reads it): every control named, Start pressed through AT-SPI's action interface, the
message box's text, the status line, and the list's items with why each line went, each
checked against what virudi-dedup writes for the same base.

    atspiTest.py VIRUDI VIRUDI_DEDUP WORK_FOLDER   (run by tests/atspi/run.sh)
"""
import os
import socket
import subprocess
import sys
import time

import pyatspi

virudi, dedup, work = sys.argv[1:4]
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def wait_for(what, find, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            found = find()
        except Exception:  # the tree changes under us while the window builds it
            found = None
        if found:
            return found
        time.sleep(0.05)
    raise SystemExit("FAIL: gave up waiting for " + what)


def children(node):
    return [node.getChildAtIndex(i) for i in range(node.childCount)]


def walk(node):
    yield node
    if node.getRoleName() == "list":  # its items are checked apart
        return
    for child in children(node):
        if child is not None:
            yield from walk(child)


def role(node):
    return node.getRoleName()


def press(node):
    actions = node.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    index = next((i for i, n in enumerate(names) if n.lower() in ("press", "click", "toggle")), 0)
    actions.doAction(index)


# A base in UTF-8: two lines removed, one of them Cyrillic.
base = os.path.join(work, "base.txt")
with open(base, "wb") as f:
    f.write("q1|a\r\nКот|b\r\nQ1|c\r\nкот|d\r\nq2|e\r\n".encode())
lines = open(base, "rb").read().decode().split("\r\n")[:-1]

# What virudi-dedup writes for it: the removed lines and why each went.
subprocess.run([dedup, "-q", "-o", os.path.join(work, "cli.out"), "-r",
                os.path.join(work, "cli.removed"), "-w", os.path.join(work, "cli.why"), base],
               check=True)
removed = open(os.path.join(work, "cli.removed"), "rb").read().decode().split("\r\n")[:-1]
why = [row.split("\t") for row in
       open(os.path.join(work, "cli.why"), "rb").read().decode().split("\r\n")[:-1]]

# The X server takes connections (its socket is there and answers) before the window starts.
def x_answers():
    display = os.environ["DISPLAY"].lstrip(":").split(".")[0]
    with socket.socket(socket.AF_UNIX) as s:
        s.connect("/tmp/.X11-unix/X" + display)
    return True


wait_for("the X server", x_answers, 10)
env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
           QT_QPA_PLATFORM="xcb")
window = subprocess.Popen([virudi, base], env=env, cwd=work)
try:
    def the_app():
        if window.poll() is not None:
            raise SystemExit("FAIL: the window ended at once, status %d" % window.returncode)
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            if app is not None and app.name == "virudi" and app.childCount > 0:
                return app
    app = wait_for("the window on the accessibility bus", the_app)
    frame = wait_for("the main window", lambda: next(
        (c for c in children(app) if role(c) == "frame"), None))

    # Every control has a name.
    controls = ("push button", "text", "list", "progress bar", "status bar", "label",
                "menu item", "check menu item", "radio menu item", "menu", "combo box",
                "check box", "radio button", "spin button", "slider", "scroll bar")
    seen = {}
    for node in walk(frame):
        if role(node) in controls:
            if not node.name:
                fail("a %s without a name (description %r)" % (role(node), node.description))
            seen.setdefault((role(node), node.name), node)
    for want in [("text", "Base file"), ("push button", "Load file"), ("push button", "Start"),
                 ("push button", "Cancel"), ("list", "Removed lines"),
                 ("progress bar", "Reading the base"), ("status bar", "Status"),
                 ("menu item", "Encoding"), ("menu item", "Known bases")]:
        if want not in seen:
            fail("no %s named %r" % want)

    box = seen.get(("text", "Base file"))
    if box is not None:
        text = box.queryText().getText(0, -1)
        if text != base:
            fail("the box reads %r, not the base %r" % (text, base))

    # The Encoding menu's items with their checked state: the default, then UTF-8 once it is
    # chosen through AT-SPI, then the default again; and in its Key ends at menu, the bar.
    encoding = seen.get(("menu item", "Encoding"))
    if encoding is not None:
        items = {n.name: n for n in walk(encoding) if n is not encoding and "menu item" in role(n)}
        encodings = ("Automatic (UTF-8 or Windows-1251)", "UTF-8", "Windows-1251")

        def checked():
            return [name for name, n in items.items()
                    if name in encodings and n.getState().contains(pyatspi.STATE_CHECKED)]
        if checked() != ["Automatic (UTF-8 or Windows-1251)"]:
            fail("the Encoding menu's checked items are %r" % checked())
        ends = [name for name in ("| (bar)", "Tab", "; (semicolon)", "Other...")
                if name in items and items[name].getState().contains(pyatspi.STATE_CHECKED)]
        if ends != ["| (bar)"]:
            fail("the Key ends at menu's checked items are %r" % ends)
        for choice in ("UTF-8", "Automatic (UTF-8 or Windows-1251)"):
            press(items[choice])
            wait_for(choice + " checked", lambda: checked() == [choice], 5)

    progress = seen.get(("progress bar", "Reading the base"))
    if progress is not None:
        progress.queryValue()  # it has a value to read

    # Start, pressed as a screen reader's user presses it.
    press(seen[("push button", "Start")])

    def the_message():
        for c in children(app):
            if c is not None and role(c) in ("alert", "dialog"):
                return c
    message = wait_for("the message box", the_message)
    said = [n.name for n in walk(message) if role(n) == "label" and n.name]
    if said[:1] != ["New base in file " + base + ".out"]:
        fail("the message box says %r" % said)

    # While it is up the status line ticks to the run's counts.
    status = seen[("status bar", "Status")]
    expected_status = "%d strings are processed, %d string(s) is(are) deleted." % (
        len(lines) - 1, len(removed))
    wait_for("the status line's counts", lambda: status.description == expected_status, 10)
    ok = next((n for n in walk(message) if role(n) == "push button" and n.name == "OK"), None)
    if ok is None:
        fail("the message box has no OK button")
    else:
        press(ok)
    wait_for("the message box to close", lambda: the_message() is None)

    # The list: its items are the removed lines, each described by why it went and the line
    # it matched, read back from the base.
    listed = seen[("list", "Removed lines")]
    wait_for("the list's lines", lambda: listed.childCount == len(removed))
    if listed.description != "%d lines" % len(removed):
        fail("the list describes itself as %r" % listed.description)
    for i, item in enumerate(children(listed)):
        if role(item) != "list item":
            fail("item %d is a %s" % (i, role(item)))
        if item.name != removed[i]:
            fail("item %d reads %r, not %r" % (i, item.name, removed[i]))
        file, line, kept_file, kept_line = why[i]
        words = "Line %s of '%s' matched line %s of '%s': %s" % (
            line, file, kept_line, kept_file, lines[int(kept_line) - 1])
        if not item.description.endswith(words):
            fail("item %d is described as %r, not as ending %r" % (i, item.description, words))
        if i == 0 and item.description == words:
            fail("the run's first line does not carry its band: %r" % item.description)
    print("read through AT-SPI:")
    print("  message:", " / ".join(said))
    print("  status:", status.description)
    for item in children(listed):
        print("  item:", item.name, "--", item.description)
finally:
    window.terminate()
    window.wait(10)

if failures:
    sys.exit(1)
print("ok")
