"""scripts/debian.sh's inner half (the first process of a PID namespace of its own, whose clean-up
ends every process it can see) refuses to run anywhere else, whatever its environment says. Run
in a throwaway PID namespace under a user namespace, so that a clean-up that ran anyway could
reach only the process beside it there, which the case watches."""

import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN = os.path.join(HERE, "..", "..", "scripts", "debian.sh")

# The namespace's first process starts a bystander, then the inner half as a second process
# with the variable that selects it; it reports the half's status and whether the bystander
# lived through it.
INSIDE = """
sleep 60 &
bystander=$!
PEEPHOLE_DEBIAN_NS=1 "$0" 13 true
status=$?
if kill -0 "$bystander" 2>/dev/null; then alive=yes; else alive=no; fi
kill "$bystander" 2>/dev/null
echo "status=$status alive=$alive"
"""


class InnerHalf(unittest.TestCase):
    def test_outside_its_own_pid_namespace_it_refuses_and_signals_nothing(self):
        res = subprocess.run(["unshare", "--user", "--map-root-user", "--pid", "--fork",
                              "--mount-proc", "bash", "-c", INSIDE, DEBIAN],
                             capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
        if res.returncode != 0 and "unshare" in res.stderr:
            self.skipTest(f"no user and PID namespaces here: {res.stderr.strip()}")
        self.assertEqual(res.stdout.strip(), "status=1 alive=yes", res.stderr)
        self.assertIn("PEEPHOLE_DEBIAN_NS is set, but this is not the first process of a PID "
                      "namespace of its own", res.stderr)


if __name__ == "__main__":
    unittest.main()
