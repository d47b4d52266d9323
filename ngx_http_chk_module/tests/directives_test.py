"""ngx_http_chk_module's directives as `nginx -t` checks them with the archive's
nginx: each value is checked by the core's key table in its own directive,
so that nginx names that directive's file and line; a rule that spans several
keys names the place of the level that set them. No worker is started.

    python3 directives_test.py MODULE_SO
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "cmd", "chk-gate", "tests"))
import harness  # noqa: E402

MODULE = None
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

# The directive under test is alone on line 5 of the file.
CONF = """load_module {module};
pid {dir}/probe.pid;
events {{}}
http {{ server {{ listen 127.0.0.1:{port}; location / {{ chk on;
  {directives}
}} }} }}
"""
LINE = 5


class DirectivesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chk-directives-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check(self, directives):
        conf = os.path.join(self.dir, "probe.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(module=MODULE, dir=self.dir, port=harness.free_port(),
                                directives=directives))
        env = dict(os.environ)
        # A module built with the sanitizers needs their run-time loaded first.
        if os.environ.get("CHK_NGX_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["CHK_NGX_PRELOAD"]
        run = subprocess.run([NGINX, "-p", self.dir, "-c", conf, "-e",
                              os.path.join(self.dir, "error.log"), "-t", "-q"],
                             capture_output=True, text=True, timeout=harness.DEADLINE, env=env)
        return conf, run

    def test_each_value_is_refused_at_its_own_line(self):
        # (directives, the error's text): the text comes from the core's key
        # table, the place from nginx.
        cases = [
            ('chk_action DENNY deny;', '"chk_action" directive is invalid: '),
            ('chk_cache_ttl_ms 5s;', '"chk_cache_ttl_ms" directive is invalid: '
             'want milliseconds, 0 to 86400000, not "5s"'),
            ('chk_cache_stale_age_ms 86400001;', '"chk_cache_stale_age_ms" directive is invalid: '
             'want milliseconds, 0 to 86400000'),
            ('chk_cache_actions PASS DENNY;', '"chk_cache_actions" directive is invalid: '),
            ('chk_action DENY refuse;',
             '"chk_action" directive is invalid: want allow, deny, page, redirect or failure, '
             'not "refuse"'),
            ('chk_trusted_proxies 10.0.0.0/33;', '"chk_trusted_proxies" directive is invalid: '),
            ('chk_socket "";', '"chk_socket" directive is invalid: an empty path'),
            ('chk_fail sometimes;',
             '"chk_fail" directive is invalid: want open or closed, not "sometimes"'),
            ('chk_fail closed 200;',
             '"chk_fail" directive is invalid: want a status 400-599, not "200"'),
            ('chk_timeout 2m;',
             '"chk_timeout" directive is invalid: want milliseconds, 1 to 60000, not "120000"'),
            ('chk_redirect_status 200;',
             '"chk_redirect_status" directive is invalid: want a redirect status 300-399'),
            ('chk_daemon_ip_to sideways;',
             '"chk_daemon_ip_to" directive is invalid: want upstream or visitor'),
            ('chk_trust_loopback yes;', '"chk_trust_loopback" directive is invalid: want on or off'),
            ('chk_overload_status 200;', '"chk_overload_status" directive is invalid: '),
            ('chk_metrics; chk_metrics;', '"chk_metrics" directive is duplicate'),
            ('chk_metrics on;', 'invalid number of arguments in "chk_metrics" directive'),
        ]
        for directives, error in cases:
            with self.subTest(directives):
                conf, run = self.check(directives)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(error, run.stderr)
                self.assertIn("in %s:%d" % (conf, LINE), run.stderr)

    def test_a_rule_across_keys_names_the_level_that_set_them(self):
        cases = [
            # A fail-closed status may not pass for a deny's.
            ("chk_fail closed 403;", "chk: "),
            # In the redirect range, but not a redirect a browser follows.
            ("chk_redirect_status 300;", "answer.redirect_status 300"),
            # The cache: an action to keep, and a zone to keep it in.
            ("chk_cache_ttl_ms 5000;", "verdict cache: on, but no action listed"),
            ("chk_cache_ttl_ms 5000; chk_cache_actions PASS;", "no chk_cache_zone is set"),
            ("chk_cache_ttl_ms 5000; chk_cache_stale_age_ms 10; chk_cache_actions DENY;",
             "the stale age is below the time to live"),
        ]
        for directives, error in cases:
            with self.subTest(directives):
                conf, run = self.check(directives)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(error, run.stderr)
                self.assertIn("in %s:%d" % (conf, LINE), run.stderr)

    def test_what_the_module_accepts(self):
        for directives in [
                "chk_redirect_status 303;",
                "chk_daemon_ip_to upstream visitor;",
                "chk_daemon_ip_header off;",
                "chk_daemon_headers X-Score; chk_daemon_headers_to upstream;",
                "chk_trust_loopback on; chk_trust_unix off;",
                "chk_trusted_proxies 10.0.0.0/8 unix:;",
                "chk_action SPLASH 429; chk_action unknown deny 451 nofollow;",
                "chk_timeout 60s;",
                "chk_fail closed 502;",
                "chk_metrics;",
        ]:
            with self.subTest(directives):
                _, run = self.check(directives)
                self.assertEqual(run.returncode, 0, run.stderr)

    def test_an_older_name_works_with_a_warning_naming_the_new(self):
        conf, run = self.check("chk_upstream_real_ip_header X-Daemon-IP;")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn('[warn] "chk_upstream_real_ip_header" is an older name of '
                      '"chk_daemon_ip_header"', run.stderr)
        self.assertIn("in %s:%d" % (conf, LINE), run.stderr)


if __name__ == "__main__":
    MODULE = sys.argv.pop(1)
    unittest.main()
