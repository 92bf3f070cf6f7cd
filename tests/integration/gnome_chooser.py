"""Drives the ScreenCast portal's window chooser ("Screen Share") through the accessibility bus,
whatever its layout.

Run by the system's Python as the session's user (the accessibility bus takes no other):
    gnome_chooser.py share TITLE [SECONDS]   selects the row of the window TITLE, presses Share
    gnome_chooser.py cancel [SECONDS]        presses Cancel
    gnome_chooser.py wait [SECONDS]          only waits until the dialog is open and active
Waits up to SECONDS (default 20) for the dialog; prints "ok", or what went wrong (status 1).
"""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG = "Screen Share"


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def find(node, wanted, depth=0):
    """The first node below node (depth first) for which wanted(node) holds."""
    if depth > 40:
        return None
    for child in children(node):
        try:
            if wanted(child):
                return child
            found = find(child, wanted, depth + 1)
        except gi.repository.GLib.Error:
            continue  # gone while we looked
        if found is not None:
            return found
    return None


def dialog():
    for app in children(Atspi.get_desktop(0)):
        for window in children(app):
            if window.get_name() == DIALOG:
                return window
    return None


def role(node, name):
    return node.get_role_name() == name


def press(node):
    try:
        return Atspi.Action.get_n_actions(node) > 0 and Atspi.Action.do_action(node, 0)
    except gi.repository.GLib.Error:
        return False


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("share", "cancel", "wait") or \
            (sys.argv[1] == "share" and len(sys.argv) < 3):
        print("\n".join(__doc__.strip().splitlines()[3:7]))
        return 2
    share = sys.argv[1] == "share"
    seconds = float(sys.argv[3 if share else 2]) if len(sys.argv) > (3 if share else 2) else 20
    deadline = time.monotonic() + seconds
    button = "Share" if share else "Cancel"
    while True:
        window = dialog()
        row = window and share and find(
            window, lambda n: role(n, "list item") and find(
                n, lambda m: m.get_name() == sys.argv[2]) is not None or
            (role(n, "list item") and n.get_name() == sys.argv[2]))
        if window and (row or not share) and (
                sys.argv[1] != "wait" or window.get_state_set().contains(Atspi.StateType.ACTIVE)):
            break
        if time.monotonic() > deadline:
            print(f"no {DIALOG} dialog" if not window else f"no row {sys.argv[2]!r}")
            return 1
        time.sleep(0.1)
    if sys.argv[1] == "wait":
        print("ok")
        return 0
    if share:
        if not press(row):
            try:
                selected = Atspi.Selection.select_child(row.get_parent(),
                                                        row.get_index_in_parent())
            except gi.repository.GLib.Error:
                selected = False
            if not selected:
                print(f"could not select the row {sys.argv[2]!r}")
                return 1
    # Share turns sensitive once a row is selected.
    while True:
        found = find(window, lambda n: role(n, "push button") and button in n.get_name())
        if found is not None and found.get_state_set().contains(Atspi.StateType.SENSITIVE):
            break
        if time.monotonic() > deadline:
            print(f"no {button} button to press")
            return 1
        time.sleep(0.05)
    if not press(found):
        print(f"{button} did not take the press")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
