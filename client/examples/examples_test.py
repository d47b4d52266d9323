"""The example programs against the stub daemon, and their copies in the docs."""

import os
import re
import subprocess
import sys
import time
import unittest

from stub import Stub, field_bytes, field_varint, frame, parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("CHK_SOURCE_DIR", os.path.join(HERE, "..", ".."))

FULL_ANSWER = frame(
    field_bytes(1, b"192.0.2.1") + field_varint(2, 0) + field_varint(3, 1)
    + field_bytes(5, field_bytes(1, b"https://example.test/splash") + field_bytes(2, b"sid=1"))
    + field_bytes(7, field_bytes(1, b"Set-Cookie") + field_bytes(2, b"a=1"))).hex()

CHECKS = {
    "C": [os.environ["CHK_EXAMPLE_CHECK"]],
    "C++": [os.environ["CHK_EXAMPLE_CHECK_CXX"]],
    "Python": [sys.executable, os.path.join(HERE, "check.py")],
}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


class Check(unittest.TestCase):
    """check.c, check.cc and check.py: one visitor, every outcome."""

    def test_answered(self):
        with Stub("-v", "192.0.2.1=DENY") as stub:
            for lang, argv in CHECKS.items():
                with self.subTest(lang):
                    p = run(argv + [stub.path, "192.0.2.1", "Mozilla/5.0"])
                    self.assertEqual((p.returncode, p.stderr), (0, ""))
                    self.assertEqual(p.stdout, "action: DENY (2)\nip: 192.0.2.1\n")
            # What each of them sent: the address, the user agent, the header.
            for got in stub.requests(len(CHECKS)):
                fields = parse(got[2:])
                self.assertIn((1, b"192.0.2.1"), fields)
                self.assertIn((2, b"Mozilla/5.0"), fields)
                self.assertIn((5, field_bytes(1, b"Accept-Language") + field_bytes(2, b"de")),
                              fields)

    def test_whole_answer(self):
        want = {
            "C": "action: SPLASH (1)\nip: 192.0.2.1\nredirect: https://example.test/splash\n"
                 "cookie: sid=1\nheader: Set-Cookie\n  value: a=1\n",
            "C++": "action: SPLASH (1)\nip: 192.0.2.1\nredirect: https://example.test/splash\n",
        }
        want["Python"] = want["C"]
        with Stub("--raw", FULL_ANSWER) as stub:
            for lang, argv in CHECKS.items():
                with self.subTest(lang):
                    p = run(argv + [stub.path, "192.0.2.1"])
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (0, want[lang], ""))

    def test_not_answered(self):
        with Stub("--close-after", "0") as closed:
            cases = [
                ("no daemon", "/nonexistent/chk.sock",
                 "Can't dial '/nonexistent/chk.sock': dial unix /nonexistent/chk.sock: "
                 "connect: no such file or directory\n"),
                ("no answer", closed.path,
                 "the daemon closed the connection without an answer\n"),
            ]
            for name, path, want in cases:
                for lang, argv in CHECKS.items():
                    with self.subTest(name, lang=lang):
                        p = run(argv + [path, "192.0.2.1"])
                        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", want))

    def test_usage(self):
        for lang, argv in CHECKS.items():
            with self.subTest(lang):
                p = run(argv + ["/x"])
                self.assertEqual(p.returncode, 2)
                self.assertIn("usage: ", p.stderr)


class Poll(unittest.TestCase):
    """poll.c: many exchanges in flight on one thread."""

    def test_each_gets_its_own_answer(self):
        ips = [f"10.0.0.{i}" for i in range(100)] + ["192.0.2.1"]
        with Stub("-v", "192.0.2.1=DENY", "-d", "CAPTCHA") as stub:
            p = run([os.environ["CHK_EXAMPLE_POLL"], stub.path] + ips)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        want = "".join(f"{ip}: CAPTCHA\n" for ip in ips[:-1]) + "192.0.2.1: DENY\n"
        self.assertEqual(p.stdout, want)

    def test_failures_and_deadlines(self):
        with Stub("--close-after", "0", "--hold") as silent, Stub("--close-after", "0") as closed:
            cases = [
                (silent.path, f"Can't read answer: read unix @->{silent.path}: i/o timeout"),
                (closed.path, "no answer"),
                ("/nonexistent/chk.sock", "Can't dial '/nonexistent/chk.sock': dial unix "
                                          "/nonexistent/chk.sock: connect: no such file or directory"),
            ]
            for path, want in cases:
                with self.subTest(path):
                    p = run([os.environ["CHK_EXAMPLE_POLL"], path, "a", "b"])
                    self.assertEqual((p.returncode, p.stdout, p.stderr),
                                     (0, f"a: {want}\nb: {want}\n", ""))


class Epoll(unittest.TestCase):
    """epoll.c: exchanges on one epoll loop, each descriptor registered once and
    forgotten without EPOLL_CTL_DEL when the library has closed it; each line is
    printed as its exchange ends."""

    def epoll(self, *args):
        return run([os.environ["CHK_EXAMPLE_EPOLL"], *args])

    def test_each_gets_its_own_answer(self):
        # More addresses than the 32 in flight: the numbers of ended exchanges,
        # never taken out of the set by the loop, come back for new ones that
        # it adds. Answers cut into pieces need every edge of the readiness.
        ips = [f"10.0.0.{i}" for i in range(100)] + ["192.0.2.1"]
        want = sorted([f"{ip}: CAPTCHA" for ip in ips[:-1]] + ["192.0.2.1: DENY"])
        for shape in ([], ["--chunk", "3", "--delay", "1"]):
            with self.subTest(shape=shape):
                with Stub("-v", "192.0.2.1=DENY", "-d", "CAPTCHA", *shape) as stub:
                    p = self.epoll(stub.path, *ips)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(sorted(p.stdout.splitlines()), want)

    def test_failures(self):
        with Stub("--close-after", "0", "--hold") as silent, Stub("--close-after", "0") as closed:
            cases = [
                (silent.path, f"Can't read answer: read unix @->{silent.path}: i/o timeout"),
                (closed.path, "no answer"),
                ("/nonexistent/chk.sock", "Can't dial '/nonexistent/chk.sock': dial unix "
                                          "/nonexistent/chk.sock: connect: no such file or directory"),
            ]
            for path, want in cases:
                with self.subTest(path):
                    p = self.epoll(path, "a=300", "b=300")
                    self.assertEqual((p.returncode, p.stderr), (0, ""))
                    self.assertEqual(sorted(p.stdout.splitlines()), [f"a: {want}", f"b: {want}"])

    def test_own_deadlines(self):
        # The short deadline ends its exchange while the long one waits on; the
        # long one is never cut short (4 s is the least the run can take).
        with Stub("--close-after", "0", "--hold") as silent:
            began = time.monotonic()
            p = self.epoll(silent.path, "slow=4000", "fast=100")
            took = time.monotonic() - began
        timeout = f"Can't read answer: read unix @->{silent.path}: i/o timeout"
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, f"fast: {timeout}\nslow: {timeout}\n", ""))
        self.assertGreaterEqual(took, 4.0)

    def test_usage(self):
        p = self.epoll("/x")
        self.assertEqual(p.returncode, 2)
        self.assertIn("usage: ", p.stderr)


def unescape_man(text):
    return re.sub(r"\\(e|-|\(aq|&)",
                  lambda m: {"e": "\\", "-": "-", "(aq": "'", "&": ""}[m.group(1)], text)


def man_examples(text):
    """The .EX ... .EE blocks of a manual page, with groff's escapes undone."""
    return [unescape_man(b) for b in re.findall(r"^\.EX\n(.*?)^\.EE\n", text, re.S | re.M)]


def readme_examples(text):
    """The indented code blocks of the README's section on the client library,
    without their indentation."""
    section = text.split("\n## The client library\n", 1)[1].split("\n## ", 1)[0]
    blocks = []
    block = None
    previous = ""
    for line in section.split("\n"):
        if block is not None and (line.startswith("    ") or not line):
            block.append(line[4:])
            continue
        if block is not None:
            blocks.append("\n".join(block).rstrip("\n") + "\n")
            block = None
        if line.startswith("    ") and not previous:
            block = [line[4:]]
        previous = line
    if block is not None:
        blocks.append("\n".join(block).rstrip("\n") + "\n")
    return blocks


def is_program(block):
    return any(w in block for w in ("#include", "import ", "client::", "chk_exchange"))


class Docs(unittest.TestCase):
    """The copies of the examples in the docs are verbatim."""

    def read(self, *path):
        with open(os.path.join(*path), encoding="utf-8") as f:
            return f.read()

    def check_copies(self, blocks, whole, doc):
        sources = [self.read(HERE, name) for name in ("check.c", "poll.c", "check.cc", "check.py")]
        for name in whole:
            self.assertTrue(self.read(HERE, name) in blocks, f"{doc} lacks a verbatim copy of {name}")
        # Every other piece of a program is a piece of one of the examples, at
        # any indentation.
        for block in filter(is_program, blocks):
            with self.subTest(doc=doc, block=block[:40]):
                found = False
                for indent in range(0, 9, 2):
                    piece = "".join(" " * indent + line if line.strip() else line
                                    for line in block.splitlines(True))
                    found = found or any(piece in s for s in sources)
                self.assertTrue(found, f"a code block of {doc} is not in an example:\n{block}")

    def test_manual_page(self):
        blocks = man_examples(self.read(SOURCE, "docs", "chk_client.3"))
        self.check_copies(blocks, ["check.c", "poll.c"], "chk_client.3")

    def test_cxx_manual_page(self):
        blocks = man_examples(self.read(SOURCE, "docs", "chk_client++.3"))
        self.check_copies(blocks, ["check.cc"], "chk_client++.3")

    def test_readme(self):
        blocks = readme_examples(self.read(SOURCE, "README.md"))
        self.check_copies(blocks, ["check.c", "check.py"], "README.md")
        self.assertTrue(any("client::Ask(" in b for b in blocks), "README.md lacks the C++ call")


if __name__ == "__main__":
    unittest.main()
