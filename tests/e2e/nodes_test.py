"""Two agents with different NODE_IDs on one PostgreSQL and one Redis.

Each agent runs in a mount namespace of its own with a private /home, so the
home directories it creates show which agent ran an account event: an event
addressed to a node creates its home only in that node's /home (read through
/proc/<pid>/root), whichever agent took it from the shared list. Events
without node_id run exactly once, on either. The heartbeat of the
registered node is recorded; the unregistered one says so once."""

import json
import os
import re
import subprocess
import tempfile
import uuid

from agent_test import daemon_config
from harness import BIN, QueueCase, child_env, psql, redis_cli, wait_for, write_config

NODE_A = str(uuid.uuid4())
NODE_B = str(uuid.uuid4())


class NodeAgent:
    """`tarnhold-agent agent` as NODE_ID `node`, with a /home of its own."""

    def __init__(self, node):
        self.node = node
        self.err = tempfile.NamedTemporaryFile("w+", prefix="agent-err-")
        script = 'mount -t tmpfs tmpfs /home && exec "$0" agent'
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, BIN],
            stdout=subprocess.DEVNULL, stderr=self.err, env=child_env({"NODE_ID": node}))

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def home(self, name):
        return f"/proc/{self.proc.pid}/root/home/{name}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class TwoNodesTest(QueueCase):
    url = None

    def setUp(self):
        super().setUp()
        psql(self.url, "TRUNCATE user_account CASCADE")
        psql(self.url, "DELETE FROM server_nodes")
        psql(self.url, "INSERT INTO server_nodes (id, hostname, ip_address) "
                       f"VALUES ('{NODE_A}', 'node-a', '127.0.0.1')")
        write_config(daemon_config(self.url)[1])
        self.agents = {}
        for node in (NODE_A, NODE_B):
            agent = NodeAgent(node)
            self.addCleanup(agent.close)
            self.agents[node] = agent
        for agent in self.agents.values():
            self.assertTrue(wait_for(lambda: "event worker started" in agent.stderr(), 30),
                            agent.stderr())
        self.user_ids = {}

    def account_event(self, name, node=None):
        """A user row, a one-step task that creates its home, and the event."""
        user_id = psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                                 f"VALUES ('{name}', 'x', 'free') RETURNING id").splitlines()[0]
        steps = [("create_linux_user", {"username": name}),
                 ("create_home_directory", {"username": name})]
        values = ", ".join(f"('{k}', '{k}', {i}, $${json.dumps(p)}$$::jsonb)"
                           for i, (k, p) in enumerate(steps, 1))
        task_id = psql(self.url, "WITH t AS (INSERT INTO user_provisioning_task (user_id, status) "
                                 f"VALUES ('{user_id}', 'queued') RETURNING id), "
                                 "s AS (INSERT INTO user_provisioning_step (task_id, step_key, "
                                 "step_name, step_order, payload) SELECT t.id, v.* FROM t, "
                                 f"(VALUES {values}) AS v) SELECT id FROM t").splitlines()[0]
        event = {"type": "user.provisioning.requested", "id": "ev-" + name,
                 "payload": {"task_id": task_id}}
        if node:
            event["node_id"] = node
        return task_id, json.dumps(event)

    def runs(self, event_id):
        """How many times each agent started a handler for the event."""
        pattern = re.compile(r"\[HANDLER\] start \| handler=\S+ \| event=" + re.escape(event_id)
                             + r" \|")
        return {node: len(pattern.findall(a.stderr())) for node, a in self.agents.items()}

    def test_events_run_on_their_node_and_unaddressed_ones_once(self):
        plan = [(f"usera{i}", NODE_A) for i in range(3)] + \
               [(f"userb{i}", NODE_B) for i in range(3)] + \
               [(f"userx{i}", None) for i in range(4)]
        tasks = {}
        events = []
        for name, node in plan:
            tasks[name], event = self.account_event(name, node)
            events.append(event)
        # All into the shared list, so either agent may take any of them.
        redis_cli("RPUSH", "event_queue:user.provisioning.requested", *events)

        def all_done():
            return psql(self.url, "SELECT count(*) FROM user_provisioning_task "
                                  "WHERE status = 'completed'") == str(len(plan))
        self.assertTrue(wait_for(all_done, 60),
                        self.agents[NODE_A].stderr()[-3000:] + self.agents[NODE_B].stderr()[-3000:])

        a, b = self.agents[NODE_A], self.agents[NODE_B]
        for name, node in plan:
            runs = self.runs("ev-" + name)
            if node is None:
                self.assertEqual(sum(runs.values()), 1, (name, runs))
                mine = a if runs[NODE_A] else b
                other = b if runs[NODE_A] else a
            else:
                self.assertEqual(runs, {NODE_A: int(node == NODE_A), NODE_B: int(node == NODE_B)},
                                 name)
                mine, other = self.agents[node], self.agents[NODE_B if node == NODE_A else NODE_A]
            self.assertTrue(os.path.isdir(mine.home(name)), name)
            self.assertFalse(os.path.exists(other.home(name)), name)

        # Nothing is left in flight or waiting, and nothing was dead-lettered.
        for node in (NODE_A, NODE_B):
            self.assertTrue(wait_for(
                lambda: redis_cli("LLEN", f"event_queue:processing:{node}") == "0", 5))
            self.assertEqual(redis_cli("LLEN", f"event_queue:{node}:user.provisioning.requested"),
                             "0")
        self.assertEqual(redis_cli("LLEN", "event_queue:dead"), "0")

        # Heartbeat: recorded for the registered node; the other one said so once.
        self.assertEqual(psql(self.url, "SELECT last_heartbeat IS NOT NULL FROM server_nodes "
                                        f"WHERE id = '{NODE_A}'"), "t")
        self.assertEqual(b.stderr().count(f"[Heartbeat] no server node {NODE_B} in server_nodes"), 1)
        self.assertNotIn("[Heartbeat]", a.stderr())
