"""Runs every test_*.py here and prints a closing line "N passed, N failed".

The modules run in parallel child processes (-j, default 4): most of their
time is spent waiting for the simulated cluster's clock, not computing.
Each module's report is printed whole, in module order."""

import argparse
import glob
import os
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def run_one(module):
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    # Count tests, not failure reports: a test with failing subtests has several.
    bad = {getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors}
    failed = len(bad) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("RESULT %d %d" % (passed, failed))
    return 0


def child(module):
    p = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", module], cwd=HERE,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.decode(errors="replace")
    passed = failed = 0
    last = out.strip().splitlines()[-1:] or [""]
    if last[0].startswith("RESULT "):
        passed, failed = map(int, last[0].split()[1:])
        out = out.rsplit("RESULT ", 1)[0]
    else:
        failed = 1   # the module did not even finish
    return module, out, passed, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pattern", nargs="?", default="test_*.py")
    ap.add_argument("-j", type=int, default=4, help="modules run at the same time")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        return run_one(args.one)
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, args.pattern)))
    if not modules:
        print("no tests match %s" % args.pattern)
        return 1
    with ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        results = list(pool.map(child, modules))
    passed = failed = 0
    for module, out, p, f in results:
        sys.stdout.write("==== %s: %d passed, %d failed\n%s" % (module, p, f, out))
        passed += p
        failed += f
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
