"""Drives the ScreenCast portal's window chooser through the accessibility bus, whatever its
layout.

Run by the system's Python as the session's user (the accessibility bus takes no other):
    gnome_chooser.py DIALOG share TITLE [SECONDS]   selects the row of the window TITLE, presses
                                                    Share; or, where the rows take neither an
                                                    action nor a selection, prints "keys N"
    gnome_chooser.py DIALOG press BUTTON [SECONDS]  presses BUTTON (Share, Cancel) once sensitive
    gnome_chooser.py DIALOG wait [SECONDS]          only waits until the dialog is open and active
DIALOG is the chooser's title ("Screen Share" in GNOME 43, "Share Screen" in 48). Waits up to
SECONDS (default 20) for the dialog; prints "ok", or what went wrong (status 1). "keys N": the
row is N rows after the focused one (before it where negative), so N Tabs (Shift+Tabs) reach it
and a space selects it; then press Share. GTK 4.18's rows are so (the first starts focused).
"""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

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


def dialog(title):
    for app in children(Atspi.get_desktop(0)):
        for window in children(app):
            if window.get_name() == title:
                return window
    return None


def is_row(node):
    return node.get_role() == Atspi.Role.LIST_ITEM


def states(node):
    return node.get_state_set()


def press(node):
    try:
        return Atspi.Action.get_n_actions(node) > 0 and Atspi.Action.do_action(node, 0)
    except gi.repository.GLib.Error:
        return False


def select(row):
    """The row pressed or selected over the accessibility bus, where it takes either."""
    if press(row):
        return True
    try:
        return Atspi.Selection.select_child(row.get_parent(), row.get_index_in_parent())
    except gi.repository.GLib.Error:
        return False


def focus_steps(row):
    """How many rows after the focused one ROW lies, or None while none has the focus."""
    rows = [r for r in children(row.get_parent()) if is_row(r)]
    focused = [i for i, r in enumerate(rows) if states(r).contains(Atspi.StateType.FOCUSED)]
    return rows.index(row) - focused[0] if focused else None


def press_button(window, label, deadline):
    # Share turns sensitive once a row is selected. The role by its number: GTK 4.8 calls it
    # "push button", GTK 4.18 "button".
    while True:
        found = find(window, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and
                     label in n.get_name())
        if found is not None and states(found).contains(Atspi.StateType.SENSITIVE):
            break
        if time.monotonic() > deadline:
            return f"no {label} button to press"
        time.sleep(0.05)
    if not press(found):
        return f"{label} did not take the press"
    return "ok"


def main():
    args = sys.argv[1:]
    takes = {"share": 1, "press": 1, "wait": 0}
    if len(args) < 2 or args[1] not in takes or len(args) < 2 + takes[args[1]]:
        print("\n".join(__doc__.strip().splitlines()[3:9]))
        return 2
    title, command, rest = args[0], args[1], args[2:]
    wanted = rest[0] if takes[command] else None
    seconds = float(rest[takes[command]]) if len(rest) > takes[command] else 20
    deadline = time.monotonic() + seconds
    while True:
        window = dialog(title)
        row = window and command == "share" and find(
            window, lambda n: is_row(n) and (n.get_name() == wanted or find(
                n, lambda m: m.get_name() == wanted) is not None))
        if window and (command != "share" or row) and (
                command != "wait" or states(window).contains(Atspi.StateType.ACTIVE)):
            break
        if time.monotonic() > deadline:
            print(f"no {title} dialog" if not window else f"no row {wanted!r}")
            return 1
        time.sleep(0.1)
    if command == "wait":
        print("ok")
        return 0
    if command == "share":
        if not select(row):
            # Keys reach only the active window.
            while not states(window).contains(Atspi.StateType.ACTIVE) or \
                    (steps := focus_steps(row)) is None:
                if time.monotonic() > deadline:
                    print("no row has the focus")
                    return 1
                time.sleep(0.05)
            print(f"keys {steps}")
            return 0
        wanted = "Share"
    result = press_button(window, wanted, deadline)
    print(result)
    return 0 if result == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
