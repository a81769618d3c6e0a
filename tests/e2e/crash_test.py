"""The daemon under a dirty stop and an outage: a burst of mixed events
(campaign.Mix) pushed at once, the agent SIGKILLed at random moments and
restarted, or PostgreSQL stopped under the burst. Afterwards every event has
its one final outcome, nothing is duplicated and no row is left working.

Sizes: by default 400 events with 6 kills and an 8 s outage;
TARNHOLD_CAMPAIGN=full runs 2,000 events with 20 kills and a 30 s outage.
TARNHOLD_CAMPAIGN_SEED replays the kill moments of an earlier run (each run
prints its seed); TARNHOLD_CAMPAIGN_LOGS=DIR keeps every run's log there.
Both run only with TARNHOLD_EXPECT_CRASH_SAFE=1 (not yet in CI: one run in
five failed once, cause not yet known)."""

import os
import random
import shutil
import subprocess
import sys
import time
import unittest

from agent_test import Daemon, daemon_config
from campaign import BACKUPS, SPOOL, Mix, redis_pipe
from databases_test import MYSQL_CONFIG
from harness import redis_cli, write_config
from sites_test import SRC, USER, SitesCase

FULL = os.environ.get("TARNHOLD_CAMPAIGN") == "full"
STATE = os.environ.get("TARNHOLD_TEST_STATE", "")


@unittest.skipUnless(os.environ.get("TARNHOLD_EXPECT_CRASH_SAFE") == "1",
                     "a few minutes of kills and outages: set TARNHOLD_EXPECT_CRASH_SAFE=1")
class CrashTest(SitesCase):
    def setUp(self):
        super().setUp()
        if not MYSQL_CONFIG:
            self.skipTest("needs MariaDB from scripts/services.sh")
        for d in (SPOOL, BACKUPS):
            shutil.rmtree(d, ignore_errors=True)
        self.daemons = []

    def burst(self, n):
        mix = Mix(n, self.url, self.owner_id, USER)
        self.addCleanup(mix.cleanup)
        mix.prepare()
        return mix

    def start(self):
        write_config(daemon_config(self.url, NODE_ID=self.node)[1])
        d = Daemon()
        self.addCleanup(d.close)
        self.daemons.append(d)
        return d

    def logs(self):
        return [d.stderr() for d in self.daemons]

    def queued(self):
        """Messages waiting in any list but the dead letters' (other keys are not lists)."""
        keys = [k for k in redis_cli("KEYS", "event_queue:*").splitlines() if k != "event_queue:dead"]
        return sum(int(n) for n in redis_pipe([["LLEN", k] for k in keys]) if n.isdigit())

    def settle(self, mix, stall):
        """Waits until every event has its outcome, or until nothing has moved
        (logs, queues) for stall seconds."""
        last, since = None, time.monotonic()
        while time.monotonic() - since < stall:
            time.sleep(1)
            queued = self.queued()
            now = (sum(len(text) for text in self.logs()), queued)
            if now != last:
                last, since = now, time.monotonic()
            elif queued == 0 and not mix.tally(self.logs()).missing:
                return

    def check(self, name, mix):
        keep = os.environ.get("TARNHOLD_CAMPAIGN_LOGS")
        for i, text in enumerate(self.logs() if keep else []):
            os.makedirs(keep, exist_ok=True)
            with open(os.path.join(keep, f"{self.id()}-{i:02d}.log"), "w") as f:
                f.write(text)
        tally = mix.tally(self.logs())
        print(f"\n{name}: {tally.line()}", file=sys.stderr)
        figures = tally.figures()
        faults = ("missing", "wrong", "duplicates", "strays", "stuck_rows", "spool_lost")
        self.assertEqual((figures["final"],) + tuple(figures[k] for k in faults),
                         (figures["events"],) + (0,) * len(faults),
                         tally.line() + "\n" + tally.details() + "\n" + self.logs()[-1][-3000:])

    def test_sigkill_at_random_moments_loses_and_repeats_nothing(self):
        n, kills = (2000, 20) if FULL else (400, 6)
        seed = int(os.environ.get("TARNHOLD_CAMPAIGN_SEED") or random.randrange(1 << 32))
        print(f"\ncrash campaign: {n} events, {kills} kills, TARNHOLD_CAMPAIGN_SEED={seed}",
              file=sys.stderr)
        rng = random.Random(seed)
        mix = self.burst(n)
        d = self.start()
        self.assertTrue(d.wait_log("event worker started", 30), d.stderr())
        mix.push()
        for _ in range(kills):
            # From the spawn, so some kills land in the start-up and its re-drive;
            # long enough on average for the burst to move between kills, as an
            # event that three kills in a row catch unfinished is dead-lettered.
            time.sleep(rng.uniform(2.0, 12.0))
            d.proc.kill()
            d.proc.wait()
            d = self.start()
        self.settle(mix, stall=30)
        self.check("crash campaign", mix)

    def test_postgres_outage_under_a_burst(self):
        if not STATE:
            self.skipTest("needs TARNHOLD_TEST_STATE from scripts/services.sh")
        outage = 30 if FULL else 8
        mix = self.burst(200)
        d = self.start()
        self.assertTrue(d.wait_log("event worker started", 30), d.stderr())
        # Half the burst is in flight when the server stops, half arrives during the outage.
        mix.events.sort(key=lambda ev: ev.id)
        mix.push(slice(0, 100))
        services = os.path.join(SRC, "scripts", "services.sh")
        subprocess.run([services, "pg-stop", STATE], check=True, capture_output=True)
        try:
            mix.push(slice(100, None))
            time.sleep(outage)
        finally:
            subprocess.run([services, "pg-start", STATE], check=True, capture_output=True)
        # Longer than the longest back-off, so a retry still due is waited for.
        self.settle(mix, stall=75)
        self.check(f"postgres outage of {outage} s", mix)
        self.assertIsNone(d.proc.poll(), "the agent ended during the outage: " + d.stderr()[-3000:])


if __name__ == "__main__":
    unittest.main()
