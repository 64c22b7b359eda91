"""Tests of report.py: the medians and same-round ratios, the summary kept for the page, the chart."""
import importlib.util
import os
import tempfile
import unittest

import report

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "..", "docs", "BENCHMARKS.md")
PAGE_RUN = os.path.join(HERE, "page-run.tsv")
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def raw_rows(figures):
    """figures: {(scenario, metric): [value per round]} -> rows as compare.sh records them."""
    return [(str(rnd + 1), scen, metric, str(v))
            for (scen, metric), values in figures.items() for rnd, v in enumerate(values)]


class SummarizeTest(unittest.TestCase):
    def test_ratio_is_the_median_of_same_round_ratios(self):
        # The machine is twice as fast in round 3; the ratio of the medians (6/4 = 1.5) would
        # mix rounds, the same-round ratios are 0.5 in every round.
        s = report.summarize(raw_rows({
            ("direct", "throughput_Bps"): [4, 4, 8],
            ("ccserver-ar", "throughput_Bps"): [2, 2, 4],
        }), "short")
        self.assertEqual(s.get("ccserver-ar", "throughput_Bps"), 2)
        self.assertEqual(s.get("ccserver-ar", "throughput_Bps", "vs direct"), 0.5)
        self.assertEqual(s.rounds, 3)

    def test_ratios_only_where_they_mean_something(self):
        s = report.summarize(raw_rows({
            ("direct", "cps_8"): [10, 10],
            ("haproxy", "cps_8"): [5, 4],
            ("ccserver-cr", "cps_8"): [4, 4],
            ("haproxy", "cpu_s_per_GiB"): [1, 1],
            ("direct", "cpu_s_per_GiB"): [0, 0],
        }), "short")
        cases = [  # scenario, metric, column, expected
            ("ccserver-cr", "cps_8", "vs direct", 0.4),
            ("ccserver-cr", "cps_8", "vs haproxy", 0.9),  # median of 0.8 and 1.0
            ("ccserver-cr", "cps_8", "vs haproxy-splice", None),  # not in this run
            ("haproxy", "cps_8", "vs haproxy", None),  # only ours are held against haproxy
            ("direct", "cps_8", "vs direct", None),
            ("haproxy", "cpu_s_per_GiB", "vs direct", None),  # direct has no relay process
        ]
        for scen, metric, column, expected in cases:
            with self.subTest(scen=scen, metric=metric, column=column):
                got = s.get(scen, metric, column)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)

    def test_round_missing_its_direct_figure_is_left_out_of_the_ratio(self):
        rows = raw_rows({("direct", "rtt_median_us"): [10, 10],
                         ("socat", "rtt_median_us"): [20, 30, 90]})
        s = report.summarize(rows, "short")
        self.assertEqual(s.get("socat", "rtt_median_us", "vs direct"), 2.5)
        self.assertEqual(s.get("socat", "rtt_median_us"), 30)


class SummaryFileTest(unittest.TestCase):
    def test_written_summary_reads_back_to_the_same_table(self):
        s = report.summarize(raw_rows({
            ("direct", "throughput_Bps"): [3e9, 2.5e9, 2.8e9],
            ("ccserver-ar", "throughput_Bps"): [1.6e9, 1.5e9, 1.7e9],
            ("haproxy", "throughput_Bps"): [0.9e9, 0.8e9, 1e9],
            ("direct", "cps_1"): [9000, 9100, 9500],
            ("ccserver-ar", "cps_1"): [3500, 3600, 3700],
            ("haproxy", "cps_1"): [3400, 3300, 3900],
            ("ccserver-ar", "rss_KiB_per_idle_conn"): [19.5, 19.1, 20.2],
            ("haproxy", "rss_KiB_per_idle_conn"): [-0.01, 0.02, -0.03],
        }), "full")
        s.label = "run 9"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "summary.tsv")
            report.write_summary(s, path)
            back = report.read_summary(path)
        self.assertEqual((back.mode, back.rounds, back.label), ("full", 3, "run 9"))
        self.assertEqual(report.table(back), report.table(s))

    def test_page_run_is_the_run_shown_on_the_page(self):
        # The chart on the page is drawn from bench/page-run.tsv: its tables must be the page's.
        with open(PAGE) as f:
            page = f.read().splitlines()
        rows = [line for line in report.table(report.read_summary(PAGE_RUN)) if line.startswith("| ")]
        self.assertGreater(len(rows), 2)
        for row in rows:
            with self.subTest(row=row):
                self.assertIn(row, page)


@unittest.skipUnless(HAVE_MATPLOTLIB, "needs python3-matplotlib (bash tools/deps.sh python3-matplotlib)")
class ChartTest(unittest.TestCase):
    PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

    def draw(self, summary):
        with tempfile.TemporaryDirectory() as d:
            png = os.path.join(d, "chart.png")
            report.chart(summary, png)
            with open(png, "rb") as f:
                return f.read(len(self.PNG_SIGNATURE))

    def test_draws_the_page_run(self):
        self.assertEqual(self.draw(report.read_summary(PAGE_RUN)), self.PNG_SIGNATURE)

    def test_draws_a_run_without_relay_figures(self):
        # A run of direct TCP and one relay, with no CPU or memory figures at all.
        s = report.summarize(raw_rows({("direct", "rtt_p99_us"): [70, 72],
                                       ("socat", "rtt_p99_us"): [140, 150]}), "short")
        self.assertEqual(self.draw(s), self.PNG_SIGNATURE)


if __name__ == "__main__":
    unittest.main()
