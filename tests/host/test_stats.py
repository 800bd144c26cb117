"""plc stats and the runtime's figures at the end of plc run, against the
real library; and reading a quantile from the runtime's histogram.

Only counts and orderings are checked, never how punctual the scan was."""

import json
import os
import re
import sys
import unittest

from helpers import REPO, library_path, run_host, vars_path

if REPO not in sys.path:
    sys.path.insert(0, REPO)

from host.library import TASK_STATS_BUCKETS, TaskSeries, task_bucket_bounds  # noqa: E402

LIB = library_path()
VARS = vars_path()
# The library of the build under test, not the checkout's default one.
BUILT = ["--lib", LIB, "--vars", VARS] if LIB and VARS else []


def need_library(test):
    return unittest.skipUnless(LIB and VARS, "the built library and its variable list are needed")(test)


class Quantiles(unittest.TestCase):
    def test_rank_is_read_from_the_bucket_that_holds_it(self):
        s = TaskSeries()
        s.count, s.min_ns, s.max_ns = 100, 10_000, 5_000_000
        for value, n in ((10_000, 90), (100_000, 9), (5_000_000, 1)):
            i = max(b for b in range(TASK_STATS_BUCKETS) if task_bucket_bounds(b)[0] <= value)
            s.histogram[i] += n
        self.assertTrue(10_000 <= s.quantile_ns(0.5) <= 10_000 * 9 // 8 + 1)
        self.assertTrue(100_000 <= s.quantile_ns(0.99) <= 100_000 * 9 // 8 + 1)
        self.assertEqual(s.quantile_ns(1.0), 5_000_000, "held at the max")
        self.assertEqual(TaskSeries().quantile_ns(0.5), 0)


@need_library
class StatsCommand(unittest.TestCase):
    def check_figures(self, fig):
        self.assertGreater(fig["cycles"], 0)
        for key in ("lateness_ns", "execution_ns"):
            s = fig[key]
            self.assertEqual(s["count"], fig["cycles"], key)
            self.assertLessEqual(s["min"], s["median"], key)
            self.assertLessEqual(s["median"], s["p99"], key)
            self.assertLessEqual(s["p99"], s["max"], key)
        self.assertEqual(fig["period_ns"], 20_000_000)
        self.assertGreaterEqual(fig["missed_ticks"], 0)

    def test_json_is_one_object_of_the_runtimes_figures(self):
        r = run_host("stats", *BUILT, "--seconds", "0.5", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1, r.stdout)
        fig = json.loads(lines[0])
        self.check_figures(fig)
        self.assertFalse(fig["scheduling"]["realtime"])
        self.assertEqual(fig["watchdog"]["threshold_ns"], 20_000_000)
        if sys.platform.startswith("linux"):
            self.assertTrue(fig["scheduling"]["timer_slack_1ns"])

    def test_real_time_priority_and_load(self):
        r = run_host("stats", *BUILT, "--seconds", "0.5", "--rt-priority", "10", "--load", "2", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        fig = json.loads(r.stdout)
        self.check_figures(fig)
        self.assertEqual(fig["load"], 2)
        sched = fig["scheduling"]
        if sched["rt_denied"]:
            self.assertFalse(sched["realtime"])
            self.assertEqual(sched["rt_priority"], 0)
        else:
            self.assertTrue(sched["realtime"])
            self.assertEqual(sched["rt_priority"], 10)

    def test_text_figures(self):
        r = run_host("stats", *BUILT, "--seconds", "0.3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^runtime figures:  \d+ timer cycles, normal priority$")
        self.assertRegex(r.stdout, r"(?m)^start lateness:   min [\d.]+ us, median [\d.]+ us, p99 [\d.]+ us, max")
        self.assertRegex(r.stdout, r"(?m)^execution time:   min ")
        self.assertRegex(r.stdout, r"(?m)^missed ticks:     \d+$")

    def test_bad_input_is_refused_before_the_start(self):
        for args in (["--rt-priority", "0"], ["--rt-priority", "100"], ["--seconds", "0"], ["--seconds", "nan"],
                     ["--load", "-1"], ["--cpu", "-2"]):
            with self.subTest(args=args):
                r = run_host("stats", *BUILT, *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("plc: error: "), r.stderr)


@need_library
class RunSummary(unittest.TestCase):
    def test_runtime_figures_count_the_cycles_the_summary_counts(self):
        r = run_host("run", *BUILT, "--seconds", "0.5")
        self.assertEqual(r.returncode, 0, r.stderr)
        ran = re.search(r"(?m)^cycles run:\s+(\d+)", r.stderr)
        timer = re.search(r"(?m)^runtime figures:\s+(\d+) timer cycles", r.stderr)
        self.assertIsNotNone(ran, r.stderr)
        self.assertIsNotNone(timer, r.stderr)
        self.assertEqual(int(timer.group(1)), int(ran.group(1)), "both leave the stop's own cycle out")
        self.assertRegex(r.stderr, r"(?m)^start lateness:   min .* p99 .* max ")
        self.assertRegex(r.stderr, r"(?m)^missed ticks:     \d+$")


if __name__ == "__main__":
    unittest.main()
