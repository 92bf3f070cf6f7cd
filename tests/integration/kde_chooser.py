"""Reads and drives KDE's ScreenCast window chooser ("Screen Sharing") through the accessibility
bus. It comes in two forms, told apart by what the dialog holds:
- Plasma 5: a list of rows with Share and Cancel buttons. Its rows cannot be selected through
  the bus; kde.py clicks them with the pointer where this says they are, then this presses
  Share.
- Plasma 6: each window a button that shares it at once, and no Share or Cancel button (Escape,
  which kde.py presses, cancels).

Run by the system's Python as the session's user (the accessibility bus takes no other):
    kde_chooser.py rows [SECONDS]          once the dialog shows its rows, prints one JSON line:
                                           {"rows": {TITLE: [x, y, width, height]}, "confirm":
                                           true where Share must follow the choice, "restore":
                                           true or false (the "Allow restoring" box ticked), or
                                           null where there is none}, positions inside the dialog
    kde_chooser.py share TITLE [SECONDS]   with Share: once the row TITLE is chosen (checked),
                                           presses Share; without: presses the row TITLE
    kde_chooser.py cancel [SECONDS]        presses Cancel, or prints "escape" where there is none
Waits up to SECONDS (default 20); prints the JSON line, "ok" or "escape", or what went wrong
(status 1).
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG = "Screen Sharing"
# KWin 6.7's dialog names the application that asks, after this (nothing for a program without
# a desktop file).
DIALOG_NAMED = "Share screen with "
RESTORE = "Allow restoring on future sessions"


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def find_all(node, wanted, depth=0):
    """Every node below node (depth first) for which wanted(node) holds."""
    if depth > 40:
        return []
    found = []
    for child in children(node):
        try:
            if wanted(child):
                found.append(child)
            found += find_all(child, wanted, depth + 1)
        except gi.repository.GLib.Error:
            continue  # gone while we looked
    return found


def dialog():
    for app in children(Atspi.get_desktop(0)):
        for window in children(app):
            if window.get_name() == DIALOG or window.get_name().startswith(DIALOG_NAMED):
                return window
    return None


def role(node, name):
    return node.get_role_name() == name


def is_button(node):
    # The accessibility bus of Debian 13 names the role "button", that of Debian 12 "push button".
    return node.get_role_name() in ("button", "push button")


def button(window, name):
    """Plasma 5's Share or Cancel, or None."""
    found = find_all(window, lambda n: is_button(n) and n.get_name() == name)
    return found[0] if found else None


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def rows(window):
    """The showing rows by their title: {title: node}. Plasma 5's are list items with a label,
    Plasma 6's buttons named by the window's title."""
    found = {}
    if button(window, "Share") is None:
        for item in find_all(window, lambda n: is_button(n) and showing(n)):
            if item.get_name() not in ("", "Cancel"):
                found.setdefault(item.get_name(), item)
        return found
    for item in find_all(window, lambda n: role(n, "list item") and showing(n)):
        for label in find_all(item, lambda n: role(n, "label") and n.get_name()):
            found.setdefault(label.get_name(), item)
    return found


def checked(node):
    return node.get_state_set().contains(Atspi.StateType.CHECKED)


def place(node):
    # Qt on Wayland knows no global position: its "screen" coordinates are the window's.
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return [box.x, box.y, box.width, box.height]


def press(node):
    try:
        return Atspi.Action.get_n_actions(node) > 0 and Atspi.Action.do_action(node, 0)
    except gi.repository.GLib.Error:
        return False


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    wanted = 3 if command == "share" else 2
    if command not in ("rows", "share", "cancel") or len(sys.argv) < wanted:
        print(__doc__.strip().split("\n\n")[1])
        return 2
    seconds = float(sys.argv[wanted]) if len(sys.argv) > wanted else 20
    deadline = time.monotonic() + seconds

    def wait(what, condition):
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                print(f"no {what}")
                return None
            time.sleep(0.05)

    window = wait(f"{DIALOG} dialog with rows", lambda: (lambda w: w and rows(w) and w)(dialog()))
    if window is None:
        return 1
    confirm = button(window, "Share") is not None
    if command == "rows":
        boxes = find_all(window, lambda n: role(n, "check box") and n.get_name() == RESTORE)
        print(json.dumps({"rows": {title: place(row) for title, row in rows(window).items()},
                          "confirm": confirm,
                          "restore": checked(boxes[0]) if boxes else None}))
        return 0
    if command == "cancel" and not confirm:
        print("escape")
        return 0
    if command == "share":
        title = sys.argv[2]
        if not confirm:
            row = rows(window).get(title)
            if row is None or not press(row):
                print(f"the row {title!r} did not take the press")
                return 1
            print("ok")
            return 0
        if not wait(f"row {title!r} chosen", lambda: title in rows(window) and
                    checked(rows(window)[title])):
            return 1
    name = "Share" if command == "share" else "Cancel"
    found = button(window, name)
    if found is None or not press(found):
        print(f"{name} did not take the press")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
