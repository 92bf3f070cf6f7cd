"""A client that writes whatever it likes in _NET_FRAME_EXTENTS of another client's window (or
in another property: --property NAME before the command).

    hostile_client.py set WINDOW TYPE FORMAT VALUE...
        One write: TYPE an atom name (CARDINAL, INTEGER, ...), FORMAT 8, 16 or 32.
    hostile_client.py storm WINDOW SECONDS RATE SEED LEFT RIGHT TOP BOTTOM
        RATE writes a second for SECONDS, random sides from 0 to 39 and now and then a nonsense
        one, and last the four given. Prints "done" after the last.
    hostile_client.py cycle WINDOW SECONDS RATE LEFT RIGHT TOP BOTTOM
        The same pace, cycling through huge sides, negative ones, the four given and another
        sane four, and last the four given. Prints "done" after the last."""

import random
import sys
import time

from Xlib import Xatom, display

NONSENSE = [100000, 0xFFFFFFFF]


def main(argv):
    d = display.Display()
    name = "_NET_FRAME_EXTENTS"
    if argv[1] == "--property":
        name, argv = argv[2], argv[:1] + argv[3:]
    command, window = argv[1], d.create_resource_object("window", int(argv[2], 0))
    extents = d.intern_atom(name)

    def write(values, type_=Xatom.CARDINAL, format_=32):
        window.change_property(extents, type_, format_, values)
        d.flush()

    if command == "set":
        write([int(v, 0) for v in argv[5:]], d.intern_atom(argv[3]), int(argv[4]))
    elif command == "storm":
        seconds, rate, seed = float(argv[3]), float(argv[4]), int(argv[5])
        rng = random.Random(seed)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            values = [rng.randrange(40) for _ in range(4)]
            if rng.random() < 0.1:
                values[rng.randrange(4)] = rng.choice(NONSENSE)
            write(values)
            time.sleep(1 / rate)
        write([int(v) for v in argv[6:10]])
        print("done", flush=True)
    elif command == "cycle":
        seconds, rate = float(argv[3]), float(argv[4])
        own = [int(v) for v in argv[5:9]]
        cycle = [[NONSENSE[0]] * 4, [NONSENSE[1]] * 4, own, [side + 3 for side in own]]
        end = time.monotonic() + seconds
        turn = 0
        while time.monotonic() < end:
            write(cycle[turn % len(cycle)])
            turn += 1
            time.sleep(1 / rate)
        write(own)
        print("done", flush=True)
    d.sync()
    d.close()


if __name__ == "__main__":
    main(sys.argv)
