"""What a screen reader meets in the window, through AT-SPI as Orca sees it.

Run by run_check.sh inside a stack of its own (X server, session bus, AT-SPI
bus, the program on a simulated slave). Each check prints what it found; the
first that fails ends the run with status 1.
"""
import sys
import time

import pyatspi
from gi.repository import GLib

BOUND_S = 30  # only a hang takes this long


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def say(message):
    print(message, flush=True)


def pump(seconds):
    """Lets events arrive for a while."""
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


def until(condition, what):
    deadline = time.monotonic() + BOUND_S
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        pump(0.1)
    fail("%s: not within %d s" % (what, BOUND_S))


def find_app():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "modbus-rtu-client":
            return app
    return None


# Roles by their numbers: their names change between releases of AT-SPI
# ("push button" became "button").
def walk(acc, skip_roles=(pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE)):
    yield acc
    if acc.getRole() in skip_roles:
        return
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, skip_roles)


def find(root, role, name=None):
    for acc in walk(root):
        if acc.getRole() == role and (name is None or acc.name == name):
            return acc
    return None


def text_of(acc):
    text = acc.queryText()
    return text.getText(0, text.characterCount)


def press(root, name):
    button = find(root, pyatspi.ROLE_PUSH_BUTTON, name)
    if button is None:
        fail("no button %r" % name)
    button.queryAction().doAction(0)


events = []


def record(event):
    try:
        events.append((event.type, event.source.getRole(), event.source.name))
    except Exception:  # a source gone meanwhile
        pass


def main():
    app = until(find_app, "the program on the AT-SPI bus")
    say("found the program")

    # Each list to choose from: named by its label, its choice as its text.
    for label in ("COM Port:", "Baudrate:", "Data Bits:", "Parity:", "Stop Bits:"):
        box = find(app, pyatspi.ROLE_COMBO_BOX, label)
        if box is None:
            names = [a.name for a in walk(app) if a.getRole() == pyatspi.ROLE_COMBO_BOX]
            fail("no combo box named %r; combo boxes: %r" % (label, names))
        choice = text_of(box)
        items = [item.name for item in walk(box, ()) if item.getRole() in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL)]
        if not choice or choice not in items:
            fail("%s reads %r, not one of its items %r" % (label, choice, items))
        say("%s combo box reads %r" % (label, choice))

    # The status line, where a reader's status-bar command looks for it.
    status = find(app, pyatspi.ROLE_STATUS_BAR)
    if status is None:
        fail("no status bar")
    say("status bar: %r" % status.name)

    for kind in ("object:state-changed:showing", "object:children-changed",
                 "object:property-change:accessible-value"):
        pyatspi.Registry.registerEventListener(record, kind)

    press(app, "Connect")
    said = lambda: [n for t, r, n in events if r == pyatspi.ROLE_NOTIFICATION and t.endswith("showing")]
    until(lambda: "Connected successfully" in said(), "Connect's outcome said")
    until(lambda: status.name == "Connected successfully", "the status bar's text")
    say("said: %r; status bar: %r" % (said(), status.name))

    # Polling: said to start and stop; the log's new rows, and any value
    # that changes with them, told at a pace a reader follows; the values
    # said once, then what changed, at most about once a second.
    events.clear()
    press(app, "Start")
    pump(5)
    press(app, "Stop")
    until(lambda: "Polling stopped" in said(), "Stop said")
    rows_told = [e for e in events if e[0].startswith("object:children-changed") and e[1] == pyatspi.ROLE_LIST]
    values_told = [e for e in events if e[0].startswith("object:property-change:accessible-value")]
    said_while_polling = said()
    say("while polling 5 s: the log told of new rows %d times, values changed %d times; said %r"
        % (len(rows_told), len(values_told), said_while_polling))
    if not rows_told:
        fail("the log never told of new rows")
    if len(rows_told) > 20:
        fail("the log told of new rows %d times in 5 s" % len(rows_told))
    if len(values_told) > 20:
        fail("values changed %d times in 5 s: %r" % (len(values_told), values_told[:5]))
    if said_while_polling[0] != "Polling started, every 100 ms" or said_while_polling[-1] != "Polling stopped":
        fail("polling not said to start and stop: %r" % said_while_polling)
    if not said_while_polling[1].startswith("Read successful: 0000H "):
        fail("the first read's values not said: %r" % said_while_polling)
    if len(said_while_polling) > 9:
        fail("said %d times while polling 5 s" % len(said_while_polling))
    say("PASS")


if __name__ == "__main__":
    main()
