"""ccexp's figures: statistics, trace reading, solo fidelity and compete fairness from fixture
traces, and the report (summary.md and charts) of fixture result folders."""
import importlib.util
import json
import math
import os
import tempfile
import textwrap
import unittest

from fixtures import T0, iperf3_report, pair_records, result_folder, write_trace

from ccexpkit import analysis, charts, errors, flowtrace, report, stats, sweepreport  # noqa: E402
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


class StatisticsTest(unittest.TestCase):
    def test_jain_index(self):
        self.assertAlmostEqual(stats.jain([5, 5, 5]), 1.0)
        self.assertAlmostEqual(stats.jain([10, 0, 0, 0]), 0.25)  # one has all: 1/n
        self.assertAlmostEqual(stats.jain([15, 5]), 0.8)  # 400 / (2 * 250)
        self.assertIsNone(stats.jain([0, 0]))

    def test_students_t_quantiles(self):
        # Table values, and the expansion beyond the table against published quantiles.
        for df, t in ((1, 12.706), (2, 4.303), (10, 2.228), (30, 2.042), (40, 2.021),
                      (60, 2.000), (120, 1.980)):
            with self.subTest(df=df):
                self.assertAlmostEqual(stats.t975(df), t, delta=1.5e-3)

    def test_mean_and_confidence_interval(self):
        m, ci = stats.mean_ci([1.0, 2.0, 3.0])
        self.assertAlmostEqual(m, 2.0)
        self.assertAlmostEqual(ci, 4.303 * 1.0 / 3 ** 0.5, places=3)
        self.assertEqual(stats.mean_ci([4.0]), (4.0, None))
        self.assertEqual(stats.mean_ci([None, None]), (None, None))

    def test_percentile_is_the_nearest_rank_as_in_ccctl_trace(self):
        self.assertEqual(stats.percentile([5, 1, 4, 2, 3], 0.5), 3)
        self.assertEqual(stats.percentile([1, 2, 3, 4], 0.5), 2)  # one of the values, not 2.5
        self.assertEqual(stats.percentile(list(range(1, 101)), 0.95), 95)
        self.assertEqual(stats.percentile(list(range(1, 101)), 0.951), 96)
        self.assertEqual(stats.percentile([7], 0.95), 7)


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "t.jsonl")

    def tearDown(self):
        self.dir.cleanup()

    def test_pairs_samples_closes_bad_lines_and_a_restart(self):
        control = pair_records(1, "cubic", 0.0, 0.3, 0.01, client_port=1)
        data = pair_records(2, "cubic", 0.05, 1.0, 8.0, client_port=2)
        write_trace(self.path, control, data)
        again = pair_records(1, "cubic", 5.0, 0.5, 4.0, client_port=3)  # server restarted
        with open(self.path, "a") as f:
            f.write('{"event":"sample","pair":2,"side"\n')  # cut short by a crash
            f.write("[1, 2]\n\n")
            for r in again:
                f.write(json.dumps(r) + "\n")
        t = flowtrace.read_trace(self.path)
        self.assertEqual([p.key for p in t.pairs], ["1", "2", "2:1"])
        self.assertEqual((t.bad_lines, t.first_bad[0]), (2, len(control) + len(data) + 1))
        self.assertEqual(len(t.pairs[1].samples["dest"]), 10)
        self.assertEqual(t.pairs[1].acked(), 1_000_000)
        self.assertIs(analysis.data_pair(t), t.pairs[1])
        self.assertEqual(t.pairs[2].open["client"], "127.0.0.1:3")

    def test_a_pair_without_close_ends_at_its_last_sample(self):
        recs = pair_records(1, "bbr", 0.0, 1.0, 8.0)[:-1]
        write_trace(self.path, recs)
        p = flowtrace.read_trace(self.path).pairs[0]
        self.assertIsNone(p.close)
        self.assertAlmostEqual(p.t_end, T0 + 1.0)
        self.assertEqual(p.last("bytes_acked"), 1_000_000)


class SoloFiguresTest(unittest.TestCase):
    def test_native_figures_come_from_iperf3(self):
        f = analysis.iperf3_figures(iperf3_report(19.0, [40, 42, 44, 90], retrans=7))
        self.assertEqual(f["throughput_mbit"], 19.0)
        self.assertEqual((f["srtt_median_ms"], f["retrans"]), (42, 7))  # nearest rank
        self.assertAlmostEqual(f["srtt_mean_ms"], 54.0)
        self.assertEqual(f["srtt_p95_ms"], 90)

    def test_an_iperf3_error_is_no_figure(self):
        with self.assertRaisesRegex(ValueError, "unable to connect"):
            analysis.iperf3_figures({"error": "unable to connect to server"})

    def test_relayed_figures_come_from_the_traces_data_pair(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.jsonl")
            write_trace(path, pair_records(1, "reno", 0, 0.2, 0.01, srtt_ms=1),
                        pair_records(2, "reno", 0.01, 2.0, 16.0, srtt_ms=45, retrans=3,
                                     relay_queued=2048, sndbuf_limited_us=20000))
            f = analysis.relayed_figures(iperf3_report(18.0, [0.05]), flowtrace.read_trace(path))
        self.assertEqual(f["throughput_mbit"], 18.0)  # the receiver's, as natively
        self.assertEqual((f["srtt_median_ms"], f["retrans"], f["pair"]), (45.0, 3, "2"))
        self.assertEqual((f["relay_queued_mean_kib"], f["relay_queued_max_kib"]), (2.0, 2.0))
        self.assertAlmostEqual(f["sndbuf_limited_pct"], 1.0)  # 20 ms of 2 s busy
        self.assertAlmostEqual(f["trace_throughput_mbit"], 16.0, places=3)


class TimelineTest(unittest.TestCase):
    def timeline(self, first_mbit, second_mbit, settle=1.0, srtt=(40.0, 40.0)):
        """Flow 1 alone at 20 Mbit/s for 4 s, then with flow 2 until 10 s."""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.jsonl")
            write_trace(path,
                        pair_records(1, "cubic", 0.0, 10.0,
                                     lambda t: 20.0 if t < 4 else first_mbit,
                                     srtt_ms=srtt[0], min_rtt_ms=40.0, client_port=1),
                        pair_records(2, "bbr", 4.0, 6.0, second_mbit, srtt_ms=srtt[1],
                                     min_rtt_ms=41.0, client_port=2))
            pairs = flowtrace.read_trace(path).pairs
        return analysis.Timeline([(1, "1 cubic"), (2, "2 bbr")], pairs, 0.1, settle)

    def test_equal_shares_are_fair(self):
        tl = self.timeline(10.0, 10.0)
        self.assertAlmostEqual(tl.steady[0], 5.0)  # the last start (4 s) + settle
        self.assertAlmostEqual(tl.steady[1], 10.0)
        self.assertAlmostEqual(tl.jain, 1.0)
        self.assertAlmostEqual(tl.flow_figures(0)["throughput_steady_mbit"], 10.0, places=3)
        self.assertAlmostEqual(tl.flow_figures(1)["share_steady_pct"], 50.0, places=3)
        # Flow 1 has the whole path before flow 2 comes, half of it afterwards.
        self.assertAlmostEqual(tl.shares[0][10], 1.0)
        self.assertIsNone(tl.shares[1][10])
        self.assertAlmostEqual(tl.shares[0][60], 0.5)

    def test_unequal_shares_lower_the_index(self):
        tl = self.timeline(15.0, 5.0)
        self.assertAlmostEqual(tl.jain, 0.8, places=4)
        self.assertAlmostEqual(tl.flow_figures(1)["share_steady_pct"], 25.0, places=3)
        self.assertAlmostEqual(tl.flow_figures(0)["throughput_life_mbit"],
                               (4 * 20 + 6 * 15) / 10, places=3)

    def test_queueing_delay_is_srtt_above_the_smallest_min_rtt_of_any_flow(self):
        tl = self.timeline(10.0, 10.0, srtt=(60.0, 52.0))
        self.assertEqual(tl.base_rtt_ms, 40.0)
        self.assertAlmostEqual(tl.flow_figures(0)["queueing_mean_ms"], 20.0)
        self.assertAlmostEqual(tl.flow_figures(1)["queueing_p95_ms"], 12.0)

    def test_no_steady_state_when_the_settling_time_outlasts_the_overlap(self):
        tl = self.timeline(10.0, 10.0, settle=6.0)
        self.assertFalse(tl.steady_ok)
        self.assertIsNone(tl.jain)
        self.assertIsNone(tl.flow_figures(0)["share_steady_pct"])

    def test_cumulative_is_piecewise_linear_and_flat_beyond_the_ends(self):
        pts = [(1.0, 0.0), (2.0, 100.0), (4.0, 300.0)]
        self.assertEqual([flowtrace.cumulative(pts, t) for t in (0, 1.5, 3, 9)],
                         [0.0, 50.0, 200.0, 300.0])


class BandsTest(unittest.TestCase):
    """The median and interquartile band across runs of the cwnd and srtt chart."""

    def test_quartiles_per_bin_across_curves(self):
        curves = {"cubic": [[(0.05, 10), (0.15, 20)], [(0.05, 30), (0.15, 40)],
                            [(0.05, 50), (0.15, 60)], [(0.05, 70)]]}
        times, lo, mid, hi, n = charts.bands(curves, 0.1)["cubic"]
        self.assertEqual(n, 4)
        self.assertEqual([round(t, 2) for t in times], [0.05, 0.15])
        self.assertEqual((lo[0], mid[0], hi[0]), (25, 40, 55))  # of 10 30 50 70
        self.assertEqual((lo[1], mid[1], hi[1]), (30, 40, 50))  # of 20 40 60: three of four

    def test_a_side_left_out_holds_its_value_and_a_bin_of_too_few_curves_is_dropped(self):
        # The trace leaves out a side that sent nothing: 0.15 and 0.25 hold 10.
        self.assertEqual(charts.binned([(0.05, 10), (0.35, 5)], 0.1, 5),
                         [10, 10, 10, 5, None])
        times, _, mid, _, _ = charts.bands(
            {"bbr": [[(0.05, 1), (0.15, 2), (0.25, 3)], [(0.05, 5)], [(0.05, 7)]]}, 0.1)["bbr"]
        self.assertEqual(mid[0], 5)
        self.assertTrue(all(math.isnan(m) for m in mid[1:]))  # one curve of three: no line

    def test_an_idle_gap_holds_its_value_and_a_hole_is_never_filled(self):
        # cwnd 20 at 0.05 s; the same state at 0.45 s (idle: the trace left the socket out);
        # then the counters move between 0.55 s and 1.05 s without a sample (a hole).
        def sample(t, acked, cwnd):
            return {"event": "sample", "pair": 1, "side": "dest", "time": T0 + t, "t": t,
                    "bytes_acked": acked, "bytes_sent": acked, "bytes_received": 0,
                    "retrans": 0, "ca_state": 0, "cwnd": cwnd, "srtt_us": 40000}
        recs = [{"event": "open", "pair": 1, "time": T0, "algo": "cubic", "interval_ms": 100},
                sample(0.05, 1000, 20), sample(0.45, 1000, 20), sample(0.55, 5000, 30),
                sample(1.05, 90000, 40), {"event": "close", "pair": 1, "time": T0 + 1.1}]
        pair = flowtrace.read_trace([json.dumps(r) for r in recs]).pairs[0]
        curve = charts.series(pair, T0, "cwnd", interval=0.1)
        self.assertEqual([(round(a, 3), round(b, 3)) for a, b in curve.holes], [(0.55, 1.05)])
        self.assertEqual(charts.binned(curve, 0.1, 11),
                         [20, 20, 20, 20, 20, 30, None, None, None, None, 40])
        # One curve of two with a hole: a bin has half of them, the other's value alone.
        times, lo, mid, hi, n = charts.bands({"cubic": [curve, [(0.05 + k / 10, 10)
                                                                for k in range(11)]]},
                                             0.1)["cubic"]
        self.assertEqual(mid[6:10], [10, 10, 10, 10])
        self.assertEqual(mid[:2], [15, 15])
        # Where no curve has a bin, the line breaks rather than joins across it.
        times, _, mid, _, _ = charts.bands({"cubic": [curve]}, 0.1)["cubic"]
        self.assertEqual(len(times), 11)
        self.assertEqual([math.isnan(m) for m in mid], [False] * 6 + [True] * 4 + [False])
        # The queueing-delay line of the fairness chart breaks at the hole, not at the gap.
        xs, ys = charts.with_breaks([(t, 1.0) for t in (0.05, 0.45, 0.55, 1.05)], curve.holes)
        self.assertEqual([x for x, y in zip(xs, ys) if math.isnan(y)], [1.05])


SOLO = textwrap.dedent("""\
    name = "fixture-solo"
    repeat = 2
    [[flow]]
    algorithm = "reno"
    duration = "2s"
    [[flow]]
    algorithm = "cubic"
    duration = "2s"
    """)

COMPETE = textwrap.dedent("""\
    name = "fixture-compete"
    kind = "compete"
    settle = "1s"
    [[flow]]
    algorithm = "cubic"
    duration = "10s"
    [[flow]]
    algorithm = "bbr"
    start = "4s"
    duration = "6s"
    """)


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def solo_folder(self, out=None, text=None, relayed_mbit=18.81, native_mbits=(19.0, 19.4)):
        out = out or self.out
        for sub in ("iperf3", "traces"):
            os.makedirs(os.path.join(out, sub))
        runs = []
        for r, native_mbit in zip((1, 2), native_mbits):
            for label in ("reno", "cubic"):
                unit = f"r{r}-{label}"
                with open(os.path.join(out, "iperf3", f"{unit}-native.json"), "w") as f:
                    json.dump(iperf3_report(native_mbit, [40, 44, 48], retrans=5), f)
                with open(os.path.join(out, "iperf3", f"{unit}-relayed.json"), "w") as f:
                    json.dump(iperf3_report(relayed_mbit, [0.05]), f)
                write_trace(os.path.join(out, "traces", f"{unit}-relayed.jsonl"),
                            pair_records(1, label, 0, 2.0, 18.8, srtt_ms=46, retrans=4))
                runs += [{"run": r, "kind": "solo", "label": label, "algorithm": label,
                          "arm": "native", "iperf3": f"iperf3/{unit}-native.json"},
                         {"run": r, "kind": "solo", "label": label, "algorithm": label,
                          "arm": "relayed", "iperf3": f"iperf3/{unit}-relayed.json",
                          "trace": f"traces/{unit}-relayed.jsonl",
                          "link": {"summary": "cclink: a->b 100 packets, 1 dropped (queue 1, "
                                              "loss 0); b->a 50 packets, 0 dropped",
                                   "stats": {"a_to_b": {"delay_error_us": {"p50": 41, "p99": 560},
                                                        "achieved_bps": 19995000},
                                             "b_to_a": {"delay_error_us": {"p50": 43}}}}}]
        result_folder(out, text or SOLO, runs)

    def test_reno_under_loss_is_set_against_the_mathis_model_per_arm(self):
        self.solo_folder(text=SOLO.replace('repeat = 2\n', 'repeat = 2\n[path]\nloss = 1\n'),
                         relayed_mbit=4.0, native_mbits=(3.4, 3.6))
        result = report.write_report(self.out, ccplot=None)
        # By hand: MSS 1448 bytes (the trace's mss), base RTT 40 ms asked + 1500 bytes at
        # 20 Mbit/s (0.6 ms) = 40.6 ms, p = 0.01: 1448 * 8 / 0.0406 * 1.22 / 0.1 bit/s.
        model = 1448 * 8 / 0.0406 * 1.22 / 0.1 / 1e6
        self.assertAlmostEqual(model, 3.48091, places=5)
        # Over the mean srtt instead: the relayed trace's 46 ms, iperf3's 44 ms native.
        over_srtt = {"relayed": 1448 * 8 / 0.046 * 12.2 / 1e6,
                     "native": 1448 * 8 / 0.044 * 12.2 / 1e6}
        measured = {"relayed": 4.0, "native": 3.5}
        rows = {r["arm"]: r for r in result["mathis"]}
        self.assertEqual(sorted(rows), ["native", "relayed"])  # reno only, not cubic
        for arm, row in rows.items():
            with self.subTest(arm):
                self.assertEqual(row["mss"], [1448])
                self.assertAlmostEqual(row["base_rtt_ms"][0], 40.6)
                self.assertAlmostEqual(row["model_mbit"][0], model, places=6)
                self.assertAlmostEqual(row["measured_mbit"][0], measured[arm])
                self.assertAlmostEqual(row["ratio"][0], measured[arm] / model, places=6)
                self.assertAlmostEqual(row["model_srtt_mbit"][0], over_srtt[arm], places=6)
                self.assertAlmostEqual(row["ratio_srtt"][0], measured[arm] / over_srtt[arm],
                                       places=6)
        with open(os.path.join(self.out, "summary.md")) as f:
            summary = f.read()
        self.assertIn("## Reno against the Mathis model", summary)
        self.assertIn("40 ms asked + 0.60 ms to send one 1500-byte packet", summary)
        self.assertIn(f"| reno | relayed | 1448 | 40.60 ± 0.00 | {model:.2f} ± 0.00 | "
                      f"4.00 ± 0.00 | {4.0 / model:.3f} ± 0.000 |", summary)
        self.assertIn(f"| reno | native | 1448 | 40.60 ± 0.00 | {model:.2f} ± 0.00 | "
                      f"3.50 ± 1.27 | {3.5 / model:.3f} ± ", summary)
        with open(os.path.join(self.out, "figures.json")) as f:
            figures = json.load(f)
        self.assertAlmostEqual(figures["mathis"][0]["model_mbit"]["mean"], model, places=6)
        self.assertEqual(len(figures["mathis"][0]["runs"]), 2)
        # Without loss there is no model to set against.
        self.tearDown()
        self.setUp()
        self.solo_folder()
        self.assertEqual(report.write_report(self.out, ccplot=None)["mathis"], [])

    def test_solo_report_holds_ratios_with_confidence_intervals_and_goals(self):
        self.solo_folder()
        result = report.write_report(self.out, ccplot=None)
        row = result["solo"][0]
        self.assertEqual(row["label"], "reno")
        m, ci = row["ratio_throughput_mbit"]
        self.assertAlmostEqual(m, (18.81 / 19.0 + 18.81 / 19.4) / 2)
        self.assertAlmostEqual(ci, 12.706 * abs(18.81 / 19.0 - 18.81 / 19.4) / 2, places=3)
        self.assertAlmostEqual(row["ratio_srtt_median_ms"][0], 46 / 44)
        self.assertTrue(row["goals_met"])  # 0.98 and 1.045
        with open(os.path.join(self.out, "summary.md")) as f:
            summary = f.read()
        self.assertIn("| reno | 18.81 ± 0.00 | 19.20 ± 2.54 | 0.980 ± 0.130 | 4 ± 0 | 5 ± 0 |",
                      summary)
        self.assertIn("per-flow charts skipped: no ccplot", summary)
        self.assertIn("cclink: a->b 100 packets, 1 dropped (queue 1, loss 0); b->a 50 packets, "
                      "0 dropped (a->b delay error p50 41 us, p99 560 us, achieved 20.00 Mbit/s; "
                      "b->a delay error p50 43 us, p99 ? us)", summary)
        with open(os.path.join(self.out, "figures.json")) as f:
            figures = json.load(f)
        self.assertEqual(figures["solo"][1]["label"], "cubic")
        if HAVE_MATPLOTLIB:
            self.assertIn("![fidelity](charts/fidelity.png)", summary)
            for ext in ("png", "svg"):
                self.assertGreater(os.path.getsize(
                    os.path.join(self.out, "charts", f"fidelity.{ext}")), 10000)

    def test_a_solo_sweep_reports_the_tables_of_each_point(self):
        point = {"point": {"rate": "20mbit"}, "label": "rate 20mbit",
                 "folder": os.path.join("points", "p1-rate-20mbit")}
        self.solo_folder(os.path.join(self.out, point["folder"]))
        with open(os.path.join(self.out, "experiment.toml"), "w") as f:
            f.write(SOLO + '[sweep]\nrate = ["20mbit"]\n')
        sweepreport.write_report(self.out, {"points": [point], "emulation": "cclink (fixture)",
                                            "emulation_name": "cclink"})
        with open(os.path.join(self.out, "summary.md")) as f:
            summary = f.read()
        self.assertIn("## Point 1: rate 20mbit", summary)
        self.assertIn("| reno | 18.81 ± 0.00 | 19.20 ± 2.54 | 0.980 ± 0.130 | 4 ± 0 | 5 ± 0 |",
                      summary)

    def test_per_flow_charts_come_from_ccplot_for_each_relayed_data_pair(self):
        self.solo_folder()
        ccplot = os.path.join(self.out, "fake-ccplot")
        calls = os.path.join(self.out, "calls")
        with open(ccplot, "w") as f:  # records its arguments; fails for cubic
            f.write(f"#!/bin/sh\nprintf '%s\\t' \"$@\" >> {calls}; echo >> {calls}\n"
                    "case \"$*\" in *cubic*) echo 'no samples' >&2; exit 2;; esac\n")
        os.chmod(ccplot, 0o755)
        result = report.write_report(self.out, ccplot=ccplot)
        with open(calls) as f:
            first = f.readline().split("\t")[:-1]
        title = first.pop(first.index("--title") + 1)
        self.assertEqual(first, [os.path.join(self.out, "traces/r1-reno-relayed.jsonl"),
                                 "--out", os.path.join(self.out, "charts", "flows-r1-reno"),
                                 "--side", "dest", "--title", "--pair", "1"])
        # The chart names the experiment, its path and the run.
        self.assertEqual(title, "fixture-solo: 20 Mbit/s, RTT 40 ms, buffer 67 packets (1 BDP), "
                                "loss 0 %; run 1 reno")
        with open(os.path.join(self.out, "summary.md")) as f:
            summary = f.read()
        self.assertIn("- run 1 reno: [charts/flows-r1-reno.png](charts/flows-r1-reno.png)",
                      summary)
        self.assertIn("ccplot failed for run 1 cubic: no samples", result["notes"])

    def test_compete_report_names_jain_and_each_flows_share(self):
        os.makedirs(os.path.join(self.out, "traces"))
        write_trace(os.path.join(self.out, "traces", "r1-compete.jsonl"),
                    # The bbr flow connected first: ports, not order, say which pair is whose.
                    pair_records(1, "bbr", 4.0, 6.0, 5.0, client_port=2, listen_port=20003),
                    pair_records(2, "cubic", 0.0, 10.0, lambda t: 20.0 if t < 4 else 15.0,
                                 client_port=1, listen_port=20001))
        flows = [{"flow": 1, "label": "1 cubic", "algorithm": "cubic", "start_s": 0,
                  "client": "127.0.0.1:1", "finished": True, "listen_port": 20001},
                 {"flow": 2, "label": "2 bbr", "algorithm": "bbr", "start_s": 4,
                  "client": "127.0.0.1:2", "finished": True, "listen_port": 20003}]
        result_folder(self.out, COMPETE, [{"run": 1, "kind": "compete",
                                           "trace": "traces/r1-compete.jsonl", "flows": flows}])
        result = report.write_report(self.out, ccplot=None)
        self.assertAlmostEqual(result["jain"][0], 0.8, places=4)
        shares = {label: figs["share_steady_pct"][0]
                  for (_, label), figs in result["compete"].items()}
        self.assertAlmostEqual(shares["1 cubic"], 75.0, places=2)
        self.assertAlmostEqual(shares["2 bbr"], 25.0, places=2)
        with open(os.path.join(self.out, "summary.md")) as f:
            summary = f.read()
        self.assertIn("Jain's fairness index over the steady state: **0.800**", summary)
        self.assertIn("| 2 | bbr | 4s | 6s | 5.00 | 25.0 |", summary)
        if HAVE_MATPLOTLIB:
            self.assertTrue(os.path.exists(os.path.join(self.out, "charts", "fairness-r1.png")))

    def test_an_interrupted_run_is_reported_from_the_trace_it_left(self):
        # Killed 12 s into run 1: runs.json holds the run as begun (no sender port learnt,
        # no flow finished), its trace has no close record; run 2's trace was never named.
        os.makedirs(os.path.join(self.out, "traces"))
        cut = [[r for r in pair_records(n, algo, 0.0, 12.0, mbit, client_port=n,
                                        listen_port=port) if r["event"] != "close"]
               for n, algo, mbit, port in ((1, "cubic", 12.0, 20001), (2, "bbr", 8.0, 20003))]
        write_trace(os.path.join(self.out, "traces", "r1-compete.jsonl"), *cut)
        write_trace(os.path.join(self.out, "traces", "r2-compete.jsonl"), cut[0][:3])
        flows = [{"flow": n, "label": f"{n} {a}", "algorithm": a, "start_s": 0, "client": None,
                  "finished": None, "listen_port": port}
                 for n, a, port in ((1, "cubic", 20001), (2, "bbr", 20003))]
        text = COMPETE.replace('start = "4s"\n', "").replace("6s", "10s").replace("10s", "20s")
        result_folder(self.out, text, [{"run": 1, "kind": "compete", "complete": False,
                                        "trace": "traces/r1-compete.jsonl", "flows": flows}])
        result = report.write_report(self.out, ccplot=None)
        self.assertIn("run 1 is incomplete (interrupted): its figures come from the 12.0 s of "
                      "trace that it left", result["notes"])
        self.assertIn("traces/r2-compete.jsonl is of a run that did not finish; not counted",
                      result["notes"])
        # The steady state runs from settle to the last sample: 12 and 8 Mbit/s.
        shares = {label: figs["share_steady_pct"][0]
                  for (_, label), figs in result["compete"].items()}
        self.assertAlmostEqual(shares["1 cubic"], 60.0, places=1)
        self.assertAlmostEqual(result["jain"][0], 400 / (2 * (144 + 64)), places=3)
        with open(os.path.join(self.out, "summary.md")) as f:
            summary = f.read()
        self.assertIn("| 2 | bbr |", summary)
        self.assertNotIn("every flow ended as planned", summary)
        if HAVE_MATPLOTLIB:
            self.assertFalse(any("matplotlib" in n for n in result["notes"]), result["notes"])
            for chart in ("fairness-r1.png", "cwnd-srtt.png"):
                self.assertTrue(os.path.exists(os.path.join(self.out, "charts", chart)), chart)

    def test_a_folder_without_runs_is_told_not_charted(self):
        with self.assertRaisesRegex(errors.RunFailed, "holds no runs.json"):
            report.write_report(self.out, ccplot=None)

    def test_a_flow_whose_port_was_not_learnt_takes_its_listeners_pair(self):
        os.makedirs(os.path.join(self.out, "traces"))
        write_trace(os.path.join(self.out, "traces", "r1-compete.jsonl"),
                    pair_records(1, "cubic", 0.0, 10.0, 10.0, client_port=1, listen_port=20001),
                    pair_records(2, "bbr", 4.0, 6.0, 10.0, client_port=2, listen_port=20003))
        flows = [{"flow": 1, "label": "1 cubic", "algorithm": "cubic", "start_s": 0,
                  "client": None, "finished": True, "listen_port": 20001},
                 {"flow": 2, "label": "2 bbr", "algorithm": "bbr", "start_s": 4,
                  "client": None, "finished": False, "listen_port": 20003}]
        result_folder(self.out, COMPETE, [{"run": 1, "kind": "compete",
                                           "trace": "traces/r1-compete.jsonl", "flows": flows}])
        result = report.write_report(self.out, ccplot=None)
        tl = result["timelines"][1]
        self.assertEqual([p.key for _, _, p in tl.flows], ["1", "2"])
        self.assertIn("run 1: did not finish in time (stopped): 2 bbr", result["notes"])


if __name__ == "__main__":
    unittest.main()
