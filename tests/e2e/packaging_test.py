"""The Debian package, the systemd units and the man page, from outside.

The package is built by scripts/package.sh and installed, re-installed,
removed and purged with the real dpkg inside the sandbox, under private
overlays over /usr, /etc and /var so the machine's /usr stays untouched.
"""

import glob
import os
import random
import re
import shutil
import string
import subprocess
import tempfile
import unittest

from harness import BIN, IN_SANDBOX, run

SRC = os.environ.get("TARNHOLD_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(SRC, "packaging", "doc", "tarnhold-agent.8")
NGINX_CONF = os.path.join(SRC, "packaging", "nginx", "nginx.conf")
CONFIG_EXAMPLE = os.path.join(SRC, "packaging", "doc", "config.conf.example")

# The package's life inside a private /usr: install, the same version again
# over an operator's edit, remove, purge. Prints facts for the test to check.
LIFECYCLE = r"""
set -eu
deb=$1 work=$2
for d in /usr /etc /var; do
  mkdir -p "$work$d/upper" "$work$d/work"
  mount -t overlay pkg -o "lowerdir=$d,upperdir=$work$d/upper,workdir=$work$d/work" "$d"
done
# A fresh host: nothing of the agent's yet.
rm -rf /etc/tarnhold /etc/tarnhold-nginx /var/lib/tarnhold /var/backups/tarnhold-nginx
export DEBIAN_FRONTEND=noninteractive
dpkg -i "$deb" >/dev/null
echo "version=$(/usr/bin/tarnhold-agent --version)"
for d in /var/lib/tarnhold/trash /var/lib/tarnhold/backups /var/lib/tarnhold/tmp/uploads \
         /etc/tarnhold/ssl /etc/tarnhold-nginx/sites-enabled /var/backups/tarnhold-nginx \
         /var/log/tarnhold-nginx/sites; do
  echo "dir $d $(stat -c %a "$d")"
done
systemd-analyze verify /usr/lib/systemd/system/tarnhold-agent.service \
  /usr/lib/systemd/system/tarnhold-nginx.service >"$work/verify.log" 2>&1 && echo "verify=ok" \
  || { echo "verify=failed"; cat "$work/verify.log"; }
echo "exposure=$(systemd-analyze security --offline=true /usr/lib/systemd/system/tarnhold-agent.service 2>/dev/null \
  | sed -n 's/.*Overall exposure level for tarnhold-agent.service: \([0-9.]*\).*/\1/p')"
grep -qx "Type=notify" /usr/lib/systemd/system/tarnhold-agent.service && echo "type=notify"
grep -qx "WatchdogSec=60" /usr/lib/systemd/system/tarnhold-agent.service && echo "watchdog=60"
nginx -t -q -c /etc/tarnhold-nginx/nginx.conf 2>&1 && echo "nginx-t=ok"
rotate=/etc/logrotate.d/tarnhold-nginx-sites
grep -q "^/var/log/tarnhold-nginx/sites/\*/\*.log {" $rotate && echo "logrotate=$(grep -Eo 'daily|rotate 14|delaycompress|missingok|notifempty|USR1' $rotate | LC_ALL=C sort -u | tr '\n' ,)"
dpkg-query --control-show tarnhold-agent conffiles | grep -qx $rotate && echo "logrotate-conffile=yes"
echo "# operator edit" >>/etc/tarnhold-nginx/nginx.conf
echo "# operator edit" >>$rotate
echo "DATABASE_URL=postgres://x" >/etc/tarnhold/config.conf
mkdir -p /var/lib/tarnhold/trash/sites/keep && echo data >/var/lib/tarnhold/trash/sites/keep/f
dpkg -i "$deb" </dev/null >/dev/null
grep -q "# operator edit" /etc/tarnhold-nginx/nginx.conf && echo "conffile=kept"
grep -q "# operator edit" $rotate && echo "logrotate-edit=kept"
dpkg -r tarnhold-agent >/dev/null
[ -e /usr/bin/tarnhold-agent ] || echo "binary=removed"
dpkg -P tarnhold-agent >/dev/null
[ -f /var/lib/tarnhold/trash/sites/keep/f ] && echo "customer-data=kept"
[ -f /etc/tarnhold/config.conf ] && echo "config=kept"
grep -q "# operator edit" /etc/tarnhold-nginx/nginx.conf && echo "nginx-conf=kept"
# An agent-written nginx.conf before the first install is kept as well.
dpkg -i "$deb" </dev/null >/dev/null && grep -q "# operator edit" /etc/tarnhold-nginx/nginx.conf && echo "existing-conf=kept"
"""


class PackageTest(unittest.TestCase):
    def setUp(self):
        if not (BIN and IN_SANDBOX):
            self.skipTest("needs the built binary and the sandbox (scripts/sandbox.sh)")

    def test_install_upgrade_remove_purge(self):
        with tempfile.TemporaryDirectory() as work:
            # The package holds the build under test (the binary's build dir).
            env = dict(os.environ, TARNHOLD_BUILD_DIR=os.path.dirname(os.path.dirname(BIN)))
            built = subprocess.run([os.path.join(SRC, "scripts", "package.sh"), work],
                                   capture_output=True, text=True, timeout=300, env=env)
            self.assertEqual(built.returncode, 0, built.stderr)
            deb = glob.glob(os.path.join(work, "*.deb"))[0]
            info = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True,
                                  text=True, check=True).stdout
            for dep in ("libpq5", "libhiredis", "libsystemd0", "lego", "passwd"):
                self.assertIn(dep, info)
            if shutil.which("lintian"):
                # Clean at lintian's default level: no error and no warning.
                lint = subprocess.run(["lintian", "--tag-display-limit", "0", deb],
                                      capture_output=True, text=True, timeout=300)
                tags = [l for l in lint.stdout.splitlines() if re.match(r"[EW]: ", l)]
                self.assertEqual(tags, [], lint.stdout)
            out = subprocess.run(["unshare", "-m", "sh", "-c", LIFECYCLE, "lifecycle", deb, work],
                                 capture_output=True, text=True, timeout=300)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            facts = out.stdout
        self.assertIn("version=tarnhold-agent v", facts)
        for d, mode in (("/var/lib/tarnhold/trash", "700"), ("/var/lib/tarnhold/backups", "700"),
                        ("/etc/tarnhold/ssl", "700"), ("/etc/tarnhold-nginx/sites-enabled", "755"),
                        ("/var/log/tarnhold-nginx/sites", "755")):
            self.assertIn(f"dir {d} {mode}", facts)
        self.assertIn("logrotate=USR1,daily,delaycompress,missingok,notifempty,rotate 14,", facts)
        exposure = re.search(r"^exposure=([0-9.]+)$", facts, re.M)
        self.assertIsNotNone(exposure, facts)
        self.assertLessEqual(float(exposure.group(1)), 5.7)
        for fact in ("verify=ok", "type=notify", "watchdog=60", "nginx-t=ok", "conffile=kept", "binary=removed",
                     "logrotate-conffile=yes", "logrotate-edit=kept",
                     "customer-data=kept", "config=kept", "nginx-conf=kept",
                     "existing-conf=kept"):
            self.assertIn(fact, facts)


class NginxBaseConfigTest(unittest.TestCase):
    """The packaged base configuration with thousands of vhosts."""

    def setUp(self):
        if not shutil.which("nginx") or os.geteuid() != 0:
            self.skipTest("needs nginx and root")

    def nginx_t(self, conf_text, vhosts):
        """nginx -t over conf_text (its paths moved into a scratch tree) and
        one vhost file per name."""
        with tempfile.TemporaryDirectory() as tmp:
            moves = {"/etc/tarnhold-nginx/sites-enabled": "sites", "/etc/tarnhold-nginx/conf.d": "conf.d",
                     "/var/log/tarnhold-nginx": "log", "/var/lib/tarnhold-nginx": "lib",
                     "/run/tarnhold-nginx.pid": "nginx.pid"}
            for old, new in moves.items():
                conf_text = conf_text.replace(old, os.path.join(tmp, new))
            for d in ("sites", "conf.d", "log", "lib/temp"):
                os.makedirs(os.path.join(tmp, d))
            for i, name in enumerate(vhosts):
                with open(os.path.join(tmp, "sites", f"{i}.conf"), "w") as f:
                    f.write(f"server {{\n    listen 80;\n    server_name {name};\n    return 200;\n}}\n")
            conf = os.path.join(tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(conf_text)
            return subprocess.run(["nginx", "-t", "-c", conf], capture_output=True, text=True, timeout=120)

    def test_five_thousand_vhosts_build_the_name_hash_without_warning(self):
        rnd = random.Random(5000)
        names = [f"{''.join(rnd.choices(string.ascii_lowercase, k=rnd.randint(4, 24)))}-{i}.example.com"
                 for i in range(5000)]
        # As long as a DNS name gets: four labels of 62 characters.
        names.append(".".join(c * 62 for c in "wxyz")[:-2] + "om")
        with open(NGINX_CONF) as f:
            conf = f.read()
        res = self.nginx_t(conf, names)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertNotIn("server_names_hash", res.stderr)
        self.assertNotIn("[warn]", res.stderr)
        # The control: nginx's defaults warn at this size.
        bare = "\n".join(l for l in conf.splitlines() if "server_names_hash" not in l)
        res = self.nginx_t(bare, names[:-1])
        self.assertIn("could not build optimal server_names_hash", res.stderr)


def help_commands(args=()):
    """The subcommands a command's --help lists."""
    text = run(list(args) + ["--help"]).stdout
    section = text.split("Subcommands:", 1)[1] if "Subcommands:" in text else ""
    return [m.group(1) for m in re.finditer(r"^\s{2}(\S+)\s", section, re.M)]


def configuration_keys():
    """Every environment key the agent's sources read, by their readers' names."""
    keys = set()
    pattern = re.compile(r'\b\w*(?:[Ee]nv|Interval|Optional|Positive|IntKey)\w*\(\s*"([A-Z][A-Z0-9_]+)"')
    for path in glob.glob(os.path.join(SRC, "src", "**", "*.cc"), recursive=True):
        with open(path) as f:
            keys.update(pattern.findall(f.read()))
    return keys


class ManPageTest(unittest.TestCase):
    def setUp(self):
        if not BIN:
            self.skipTest("needs TARNHOLD_BIN")
        with open(MAN_PAGE) as f:
            self.man = f.read().replace("\\-", "-")

    def test_every_command_is_documented(self):
        commands = help_commands()
        self.assertIn("agent", commands)
        for command in commands:
            self.assertRegex(self.man, rf"\.B {re.escape(command)}\b")
        for sub in help_commands(["migration"]):
            self.assertIn(f".B migration {sub}", self.man)

    def test_every_configuration_key_is_documented(self):
        # NOTIFY_SOCKET is the service manager's to set, not the operator's.
        keys = configuration_keys() - {"HOME", "PATH", "LANG", "NOTIFY_SOCKET"}
        self.assertIn("DATABASE_URL", keys)
        with open(CONFIG_EXAMPLE) as f:
            example = f.read()
        for key in sorted(keys):
            self.assertIn(key, self.man, f"{key} missing from the man page")
            self.assertIn(f"{key}=", example, f"{key} missing from config.conf.example")


if __name__ == "__main__":
    unittest.main()
