#!/usr/bin/env python3
"""A seven-step hosting account through the daemon against a shell script
that runs the same ten commands, whole process, inside the sandbox with
private services
(scripts/sandbox.sh scripts/services.sh with DIR bench/accounts_bench.py [N]).
Each daemon account is timed from the RPUSH of its event to its
"[TASK] completed" log line; each script from its start to its exit.
"bookkeeping" is the agent's own time outside the commands: the task's
total_duration less the seven step durations (loading, status and progress
writes). The two
kinds alternate, so both see the same machine load. Prints ms per account
(median and mean) and the ratio."""

import os
import re
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TARNHOLD_SRC", os.path.join(HERE, ".."))
os.environ.setdefault("TARNHOLD_BIN", os.path.join(HERE, "..", "build", "src", "tarnhold-agent"))

import accounts_test  # noqa: E402
from harness import redis_cli  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20

SCRIPT = """set -e
u=$1
useradd -s /bin/bash "$u"
printf '%s:%s' "$u" "$2" | chpasswd
mkdir -p "/home/$u"
mkdir -p "/home/$u/public_html"
mkdir -p "/home/$u/logs"
mkdir -p "/home/$u/.ssh"
chown -R "$u:$u" "/home/$u"
chmod 711 "/home/$u"
chmod 755 "/home/$u/public_html"
chmod 700 "/home/$u/.ssh"
"""


def duration_ms(text):
    """Milliseconds of a compact duration such as 1.5s, 250ms, 12µs or 1m3.5s."""
    total = 0.0
    for value, unit in re.findall(r"([0-9.]+)(h|ms|µs|us|ns|m|s)", text):
        total += float(value) * {"h": 3600e3, "m": 60e3, "s": 1e3, "ms": 1, "µs": 1e-3,
                                 "us": 1e-3, "ns": 1e-6}[unit]
    return total


class Bench(accounts_test.AccountsCase):
    def runTest(self):
        user_id = self.account("benchowner")
        agent, script, bookkeeping = [], [], []
        for i in range(N + 1):  # the first pair warms up and is not counted
            name = f"bagent{i}"
            task_id = self.task(user_id, [
                (key, {"username": name, "password": "bench-pw"} if key == "set_linux_password"
                 else {"username": name}) for key in accounts_test.STEPS])
            marker = f"[TASK] completed | task_id={task_id}"
            log = open(self.daemon.err.name)
            log.seek(0, os.SEEK_END)
            seen = []

            def completed():
                seen.append(log.read())
                return marker in "".join(seen[-2:])

            start = time.monotonic()
            redis_cli("RPUSH", "event_queue:user.provisioning.requested",
                      '{"type":"user.provisioning.requested","id":"b%d","payload":{"task_id":"%s"}}'
                      % (i, task_id))
            done = accounts_test.wait_for(completed, 60, 0.002)
            elapsed = time.monotonic() - start
            log.close()
            self.assertTrue(done, self.daemon.stderr()[-2000:])
            # Inside the agent: the whole task, and the seven steps alone.
            text = "".join(seen)
            total = duration_ms(re.search(r"total_duration=(\S+)", text).group(1))
            steps = sum(duration_ms(d) for d in
                        re.findall(r"\[STEP\] success .*? \| duration=(\S+)", text))

            start = time.monotonic()
            subprocess.run(["bash", "-c", SCRIPT, "bench", f"bshell{i}", "bench-pw"], check=True)
            shell = time.monotonic() - start
            if i:
                agent.append(elapsed * 1000)
                script.append(shell * 1000)
                bookkeeping.append(total - steps)

        def show(label, xs):
            print(f"{label:>14}: median {statistics.median(xs):7.1f} ms  mean "
                  f"{statistics.mean(xs):7.1f} ms  (n={len(xs)})")

        print()
        show("daemon", agent)
        show("shell script", script)
        show("bookkeeping", bookkeeping)
        print(f"{'ratio':>14}: median {statistics.median(agent) / statistics.median(script):.2f}x  "
              f"mean {statistics.mean(agent) / statistics.mean(script):.2f}x")


if __name__ == "__main__":
    accounts_test.TracedDaemon.use_strace = False
    unittest.TextTestRunner(verbosity=1).run(Bench())
