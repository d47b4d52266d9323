"""The module installed with pip into a virtual environment, as the README says,
for each interpreter given: no network, the interpreter's own setuptools. The
installed module is imported from the environment (not from the source tree)
and runs one check against the stub daemon.

    venv_test.py SOURCE_DIR VERSION PYTHON...

An interpreter without the venv module, setuptools or a wheel builder is
skipped with a note; when every one is, the test is skipped (exit status 77).
"""

import os
import shutil
import subprocess
import sys
import tempfile

from stub import Stub

SKIP = 77


def usable(python: str) -> str:
    """Why `python` cannot make the environment, or "" when it can."""
    probe = ("import importlib.util as u, sys\n"
             "need = ['venv', 'ensurepip', 'setuptools']\n"
             "missing = [m for m in need if u.find_spec(m) is None]\n"
             # setuptools before 70.1 builds wheels with the wheel package.
             "import setuptools\n"
             "v = tuple(int(x) for x in setuptools.__version__.split('.')[:2])\n"
             "if v < (70, 1) and u.find_spec('wheel') is None: missing.append('wheel')\n"
             "print(' '.join(missing))\n")
    try:
        p = subprocess.run([python, "-c", probe], capture_output=True, text=True, timeout=60)
    except OSError as e:
        return str(e)
    if p.returncode != 0:
        return p.stderr.strip().splitlines()[-1] if p.stderr.strip() else "does not run"
    return f"no {p.stdout.strip()}" if p.stdout.strip() else ""


def main() -> int:
    source, version, pythons = sys.argv[1], sys.argv[2], sys.argv[3:]
    seen = set()
    ran = 0
    with Stub("-v", "192.0.2.1=DENY") as stub, tempfile.TemporaryDirectory() as tmp:
        for python in pythons:
            real = os.path.realpath(shutil.which(python) or python)
            if real in seen:
                continue
            seen.add(real)
            why = usable(python)
            if why:
                print(f"{python}: skipped ({why})")
                continue
            work = os.path.join(tmp, str(len(seen)))
            src = os.path.join(work, "src")
            os.makedirs(src)
            # A copy: pip builds in the source folder, which must stay clean.
            for name in ("pyproject.toml", "chk_client.py"):
                shutil.copy(os.path.join(source, name), src)
            env_dir = os.path.join(work, "venv")
            run = lambda *cmd: subprocess.run(cmd, check=True, timeout=600, cwd=work)
            run(python, "-m", "venv", "--system-site-packages", env_dir)
            run(os.path.join(env_dir, "bin", "pip"), "install", "--no-build-isolation",
                "--no-index", "--quiet", src)
            # Away from the source tree: PYTHONPATH is not passed on.
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            code = ("import importlib.metadata as m, sys, chk_client\n"
                    "print(chk_client.__file__)\n"
                    "print(m.version('chk-client'))\n"
                    "print(chk_client.check('192.0.2.1', socket=sys.argv[1]).action_name)\n")
            p = subprocess.run([os.path.join(env_dir, "bin", "python"), "-c", code, stub.path],
                               env=env, cwd=work, capture_output=True, text=True, timeout=60)
            if p.returncode != 0:
                print(f"{python}: the installed module failed:\n{p.stderr}")
                return 1
            module, got_version, action = p.stdout.split()
            if not os.path.realpath(module).startswith(os.path.realpath(env_dir) + os.sep):
                print(f"{python}: imported {module}, not the installed module")
                return 1
            if got_version != version:
                print(f"{python}: installed version {got_version}, the project's is {version}")
                return 1
            if action != "DENY":
                print(f"{python}: the check answered {action}, want DENY")
                return 1
            print(f"{python}: installed, imported from {module}, checked")
            ran += 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main())
