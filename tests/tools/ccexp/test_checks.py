"""ccexp's checks of a run (tools/checks.py) on made-up runs that fail them, the rate over
at least one srtt (tools/flowtrace.py) on sparse samples, and --strict."""
import contextlib
import io
import json
import math
import os
import tempfile
import textwrap
import unittest

from fixtures import T0, pair_records, result_folder, write_trace

from ccexpkit import checks, cli, flowtrace, links, report, runner  # noqa: E402

PATH_MBIT = 20.0
MSS = 1448

COMPETE = textwrap.dedent("""\
    name = "fixture-checks"
    kind = "compete"
    repeat = 2
    settle = "1s"
    [path]
    rate = "20mbit"
    rtt = "40ms"
    loss = 1
    [[flow]]
    algorithm = "cubic"
    duration = "10s"
    [[flow]]
    algorithm = "bbr"
    duration = "10s"
    """)

# cclink's statistics of a healthy 10 s run at 1 % loss: 17000 packets, 170 dropped at random.
GOOD_LINK = {"a_to_b": {"packets_in": 17000, "drops_loss": 170, "achieved_bps": 19990000,
                        "delay_error_us": {"p50": 40, "p99": 600, "max": 800.0}},
             "b_to_a": {"packets_in": 8000, "drops_loss": 80,
                        "delay_error_us": {"p50": 40, "p99": 500, "max": 700.0}}}
GOOD_TUN = {"a": {"qdisc": "pfifo", "packets": 17000, "dropped": 0},
            "b": {"qdisc": "pfifo", "packets": 8000, "dropped": 0}}
GOOD_CPU = {"relay": {"seconds": 10, "busiest_thread": 0.2, "longest_wait": 0.01, "cores": 0.3,
                      "load": [0.5, 0.5, 0.5]},
            "cclink": {"seconds": 10, "busiest_thread": 0.3, "longest_wait": 0.02, "cores": 0.6,
                       "load": [0.5, 0.5, 0.5]}}

# /proc/net/netstat as a namespace shows it (cut down), and /proc/net/sockstat.
NETSTAT = ("TcpExt: SyncookiesSent TCPMemoryPressures TCPMemoryPressuresChrono TCPTimeouts\n"
           "TcpExt: 0 {pressures} {chrono} 7\n"
           "IpExt: InNoRoutes InTruncatedPkts\n"
           "IpExt: 0 0\n")
SOCKSTAT = ("sockets: used 54\nTCP: inuse 37 orphan 0 tw 9 alloc 37 mem {pages}\n"
            "UDP: inuse 0 mem 0\n")


def memory_reading(pressures_b=0, chrono_b=0, pages=767, host=5):
    """One reading of runner.read_tcp_memory, made from the files' text."""
    return {"netstat": {"a": checks.netstat_counters(NETSTAT.format(pressures=3, chrono=120)),
                        "b": checks.netstat_counters(NETSTAT.format(pressures=pressures_b,
                                                                    chrono=chrono_b)),
                        "host": checks.netstat_counters(NETSTAT.format(pressures=host,
                                                                       chrono=900))},
            "mem_pages": checks.sockstat_pages(SOCKSTAT.format(pages=pages)),
            "tcp_mem": [287802, 383739, 575604]}


GOOD_MEMORY = {"before": memory_reading(), "after": memory_reading(pages=2442)}
# The receiving namespace entered pressure once during the run, for 45 ms.
PRESSED = {"before": memory_reading(), "after": memory_reading(1, 45, pages=390000)}
# cclink's statistics with --queue-log: the largest queue of each direction.
QUEUE_STATS = {"max_packets": 77, "max_bytes": 115500, "max_wait_us": 45893.2, "samples": 345,
               "samples_lost": 0}


def flows(**kw):
    """A cubic and a bbr flow sharing the path for 10 s, each at 10 Mbit/s."""
    args = {"srtt_ms": 60.0, "min_rtt_ms": 40.6}
    args.update(kw)
    return (pair_records(1, "cubic", 0.0, 10.0, 10.0, client_port=1, **args),
            pair_records(2, "bbr", 0.0, 10.0, 10.0, client_port=2, listen_port=20003, **args))


def rwnd_limited(records, share):
    return [dict(r, rwnd_limited_us=int(r["busy_us"] * share)) if "busy_us" in r else r
            for r in records]


def with_hole(records, start, end):
    return [r for r in records if not (r["event"] == "sample" and
                                       T0 + start < r["time"] < T0 + end)]


class ChecksTest(unittest.TestCase):
    """Each check against a run that fails it, and the same run without the fault."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = self.dir.name
        os.makedirs(os.path.join(self.out, "traces"))
        # The charts are tried in test_analysis; here they would only take time.
        self.pyplot, report.pyplot = report.pyplot, lambda: None
        self.ccplot, cli.find_ccplot = cli.find_ccplot, lambda: None

    def tearDown(self):
        report.pyplot, cli.find_ccplot = self.pyplot, self.ccplot
        self.dir.cleanup()

    def folder(self, bad_trace=None, bad_link=None, bad_cpu=None, bad_tun=None, out=None,
               arms=("relayed",), bad_arm="relayed", text=COMPETE, bad_memory=None):
        """Two runs of each arm; run 2 of bad_arm has the faults given (records of its two
        flows, link, CPU)."""
        out = out or self.out
        os.makedirs(os.path.join(out, "traces"), exist_ok=True)
        runs = []
        for r, arm in ((r, arm) for r in (1, 2) for arm in arms):
            bad = r == 2 and arm == bad_arm
            trace = f"traces/r{r}-compete{'-' + arm if arm != 'relayed' else ''}.jsonl"
            write_trace(os.path.join(out, trace), *(bad_trace if bad and bad_trace else flows()))
            runs.append({"run": r, "kind": "compete", "arm": arm, "trace": trace,
                         "ping_ms": 40.3,
                         "link": {"stats": bad_link if bad and bad_link else GOOD_LINK,
                                  "tun_qdisc": bad_tun if bad and bad_tun else GOOD_TUN,
                                  "summary": f"cclink: a->b {r}000 packets ({arm})"},
                         "cpu": bad_cpu if bad and bad_cpu else GOOD_CPU,
                         "tcp_memory": bad_memory if bad and bad_memory else GOOD_MEMORY,
                         "flows": [{"flow": 1, "label": "1 cubic", "algorithm": "cubic",
                                    "start_s": 0, "client": "127.0.0.1:1", "finished": True,
                                    "listen_port": 20001},
                                   {"flow": 2, "label": "2 bbr", "algorithm": "bbr",
                                    "start_s": 0, "client": "127.0.0.1:2", "finished": True,
                                    "listen_port": 20003}]})
        result_folder(out, text, runs)

    def report(self, *extra):
        stdout = io.StringIO()
        with contextlib.redirect_stdout(stdout):
            code = cli.main(["report", self.out, *extra])
        with open(os.path.join(self.out, "summary.md")) as f:
            return code, stdout.getvalue(), f.read()

    def failed(self, run):
        with open(os.path.join(self.out, "figures.json")) as f:
            entry = json.load(f)["runs"][run - 1]
        return [(c["subject"], c["name"]) for c in entry["checks"] if not c["ok"]]

    def test_a_healthy_run_passes_every_check(self):
        self.folder()
        code, stdout, summary = self.report("--strict")
        self.assertEqual(code, 0)
        self.assertNotIn("check failed", stdout)
        self.assertEqual(self.failed(1), [])
        self.assertIn("## Checks", summary)
        self.assertIn("| run 1 flow 1 cubic | sample coverage | 100.0 % |", summary)
        self.assertNotIn("⚠ failed", summary)

    def test_each_fault_fails_its_check(self):
        stall = json.loads(json.dumps(GOOD_LINK))
        stall["a_to_b"]["delay_error_us"]["max"] = 99400.0  # a 99.4 ms stall
        fast = json.loads(json.dumps(GOOD_LINK))
        fast["a_to_b"]["achieved_bps"] = 23e6
        lossy = json.loads(json.dumps(GOOD_LINK))
        lossy["a_to_b"]["drops_loss"] = 510  # 3 % on a path of 1 %
        cubic, bbr = flows()
        starved = {"relay": dict(GOOD_CPU["relay"], longest_wait=0.3),
                   "cclink": dict(GOOD_CPU["cclink"], busiest_thread=0.99)}
        cases = [
            ("holes", {"bad_trace": (with_hole(cubic, 3.0, 5.0), bbr)},
             [("run 2 flow 1 cubic", "sample coverage")]),
            ("receiver-limited", {"bad_trace": (cubic, rwnd_limited(bbr, 0.3))},
             [("run 2 flow 2 bbr", "receiver-limited")]),
            ("above the path", {"bad_trace": flows()[:1] + (
                pair_records(2, "bbr", 0.0, 10.0, 25.0, client_port=2, listen_port=20003,
                             srtt_ms=60.0, min_rtt_ms=40.6),)},
             [("run 2 flow 2 bbr", "throughput at most the path rate"),
              ("run 2 all flows", "throughput at most the path rate")]),
            ("path shorter than asked", {"bad_trace": flows(min_rtt_ms=38.0)},
             [("run 2", "base RTT not below the path's")]),
            ("link stall", {"bad_link": stall}, [("run 2", "link a->b largest delay error")]),
            ("link too fast", {"bad_link": fast}, [("run 2", "link a->b achieved rate")]),
            ("link drops too many", {"bad_link": lossy}, [("run 2", "link a->b random drops")]),
            ("TUN queue dropped", {"bad_tun": dict(GOOD_TUN, a={"qdisc": "pfifo",
                                                               "packets": 17000, "dropped": 12})},
             [("run 2", "TUN device a qdisc drops")]),
            ("starved", {"bad_cpu": starved},
             [("run 2", "cclink CPU not saturated"), ("run 2", "relay not starved")]),
            ("TCP memory pressure", {"bad_memory": PRESSED}, [("run 2", "TCP memory pressure")]),
            ("TCP memory pressure met by a host's socket",
             {"bad_memory": {"before": memory_reading(), "after": memory_reading(host=6)}},
             [("run 2", "TCP memory pressure")]),
        ]
        for what, fault, expected in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.folder(**fault)
                code, stdout, summary = self.report()
                self.assertEqual(code, 0)  # without --strict a failed check is reported only
                self.assertEqual(self.failed(1), [])
                self.assertEqual(sorted(self.failed(2)), sorted(expected))
                for subject, name in expected:
                    self.assertRegex(stdout, f"ccexp: check failed: {subject}: {name} .*FAILED")
                self.assertIn("1 of 2 runs failed a check and are kept in the means", summary)
                self.assertIn("⚠ failed checks: run 2", summary)
                self.assertIn("| 2 | ", summary)  # the per-run table
                code, _, _ = self.report("--strict")
                self.assertEqual(code, 1)

    def test_memory_pressure_gives_its_figure_and_what_it_means(self):
        self.folder(bad_memory=PRESSED)
        _, _, summary = self.report()
        self.assertIn("| run 1 | TCP memory pressure | no pressure counter grew; TCP memory 2442 "
                      "pages, pressure from 383739 (tcp_mem) |", summary)
        self.assertIn("| run 2 | TCP memory pressure | TCPMemoryPressures +1 in namespace b, "
                      "TCPMemoryPressuresChrono +45 ms in namespace b; TCP memory 390000 pages, "
                      f"pressure from 383739 (tcp_mem) | TCPMemoryPressures and "
                      f"TCPMemoryPressuresChrono unchanged in namespaces a and b and the host's | "
                      f"**FAILED**: "
                      f"{checks.MEMORY_PRESSURE} |", summary)
        # A run without readings (ccexp before this check) has no such check.
        self.assertIsNone(checks.tcp_memory_check("run 1", None))
        self.assertIsNone(checks.tcp_memory_check("run 1", {"before": memory_reading()}))

    def test_the_link_section_names_the_arm_and_the_largest_queue(self):
        queued = json.loads(json.dumps(GOOD_LINK))
        queued["a_to_b"]["queue"] = QUEUE_STATS
        text = COMPETE.replace('kind = "compete"\n',
                               'kind = "compete"\narms = ["relayed", "native"]\n')
        self.folder(arms=("relayed", "native"), bad_link=queued, text=text)
        _, _, summary = self.report()
        link = summary[summary.index("## Link"):summary.index("## Checks")]
        lines = [line for line in link.splitlines() if line.startswith("- ")]
        self.assertEqual([line.split(":")[0] for line in lines],
                         ["- run 1 relayed", "- run 1 native", "- run 2 relayed",
                          "- run 2 native"])
        self.assertIn("cclink: a->b 2000 packets (relayed) (a->b delay error p50 40 us, p99 600 "
                      "us, largest 0.80 ms, achieved 19.99 Mbit/s, largest queue 77 packets, "
                      "45.89 ms; b->a", lines[2])
        self.assertNotIn("largest queue", lines[0])  # no --queue-log: nothing to say

    def test_a_receiver_limited_flow_says_so_and_strict_leaves_its_run_out(self):
        cubic, bbr = flows()
        bbr = pair_records(2, "bbr", 0.0, 10.0, 2.0, client_port=2, listen_port=20003,
                           srtt_ms=60.0, min_rtt_ms=40.6)
        self.folder(bad_trace=(cubic, rwnd_limited(bbr, 0.74)))
        _, _, summary = self.report()
        self.assertIn(f"run 2: {checks.RECEIVER_LIMITED}", summary)
        self.assertIn("74.0 % of busy time", summary)
        with open(os.path.join(self.out, "figures.json")) as f:
            kept = json.load(f)["compete"]["2 bbr"]["throughput_steady_mbit"]["mean"]
        self.assertAlmostEqual(kept, (10.0 + 2.0) / 2, places=2)
        code, _, summary = self.report("--strict")
        self.assertEqual(code, 1)
        self.assertIn("left out of the means (--strict)", summary)
        with open(os.path.join(self.out, "figures.json")) as f:
            left = json.load(f)["compete"]["2 bbr"]["throughput_steady_mbit"]["mean"]
        self.assertAlmostEqual(left, 10.0, places=2)

    def test_every_table_marks_a_failed_run_and_says_whether_its_means_hold_it(self):
        cubic, bbr = flows()
        starved = (cubic, pair_records(2, "bbr", 0.0, 10.0, 2.0, client_port=2,
                                       listen_port=20003, srtt_ms=60.0, min_rtt_ms=40.6))
        text = COMPETE.replace('kind = "compete"\n',
                               'kind = "compete"\narms = ["relayed", "native"]\n')
        for bad_arm in ("relayed", "native"):
            with self.subTest(bad_arm):
                self.tearDown()
                self.setUp()
                self.folder(bad_trace=(starved[0], rwnd_limited(starved[1], 0.5)),
                            arms=("relayed", "native"), bad_arm=bad_arm, text=text)
                _, _, summary = self.report()
                arms = summary[summary.index("## Relayed against native"):]
                arms = arms[:arms.index("\n## ", 3)]
                who = "run 2" + (" native" if bad_arm == "native" else " relayed")
                self.assertIn(f"| share of bbr (%) ⚠ failed checks: {who} |", arms)
                self.assertIn(f"| Jain's index ⚠ failed checks: {who} |", arms)
                self.assertIn("they are kept in these means", arms)
                _, _, summary = self.report("--strict")
                arms = summary[summary.index("## Relayed against native"):]
                self.assertIn("they are left out of these means (--strict)", arms)
                # The failed run's shares are out of the means: bbr's share is 50 % again.
                row = next(line for line in arms.splitlines()
                           if line.startswith("| share of bbr"))
                cells = [c.strip() for c in row.split("|")]
                self.assertEqual(cells[2 if bad_arm == "relayed" else 3], "50.0")  # one run left
                if bad_arm == "relayed":  # the flows' table and the Jain line say it too
                    self.assertIn("| 2 | 0.692 | 40.83 | 40.60 | ⚠ 1 failed (left out of the means) |",
                                  summary)

    def test_a_sweep_marks_failed_points_and_passes_strict_on(self):
        cubic, bbr = flows()
        slow = pair_records(2, "bbr", 0.0, 10.0, 2.0, client_port=2, listen_port=20003,
                            srtt_ms=60.0, min_rtt_ms=40.6)
        text = COMPETE + '[sweep]\nbuffer = ["1bdp", "2bdp"]\n'
        points = []
        for n, buffer in enumerate(("1bdp", "2bdp"), 1):
            folder = os.path.join("points", f"p{n}-buffer-{buffer}")
            points.append({"point": {"buffer": buffer}, "label": f"buffer {buffer}",
                           "folder": folder})
            self.folder(bad_trace=(cubic, rwnd_limited(slow, 0.5)) if n == 2 else None,
                        out=os.path.join(self.out, folder))
        with open(os.path.join(self.out, "experiment.toml"), "w") as f:
            f.write(text)
        with open(os.path.join(self.out, "sweep.json"), "w") as f:
            json.dump({"points": points, "emulation": "cclink (fixture)",
                       "emulation_name": "cclink"}, f)
        for strict, share in ((False, (50 + 100 * 2 / 12) / 2), (True, 50.0)):
            with self.subTest(strict=strict):
                code, stdout, summary = self.report(*(["--strict"] if strict else []))
                self.assertEqual(code, 1 if strict else 0)
                table = summary[summary.index("## The points"):summary.index("## Point 1")]
                good, bad = [line for line in table.splitlines()
                             if line.startswith("| [buffer")]
                self.assertNotIn("⚠", good)
                self.assertIn("⚠ failed checks: run 2", bad)
                self.assertIn("left out of these means (--strict)" if strict else
                              "kept in these means", table)
                headings = table.splitlines()[2].split("|")
                column = [h.strip() for h in headings].index("share bbr (%)")
                self.assertAlmostEqual(float(bad.split("|")[column].split("±")[0]), share,
                                       places=1)
                with open(os.path.join(self.out, points[1]["folder"], "summary.md")) as f:
                    self.assertIn("left out of the means (--strict)" if strict else
                                  "kept in the means", f.read())

    def test_base_rtt_is_the_path_asked_plus_a_packet_and_what_ping_saw(self):
        self.folder()
        _, _, summary = self.report()
        # 40 ms + 1500 B at 20 Mbit/s (0.6 ms) + ping's 40.3 ms less 40 ms and its own 2 x 84 B
        # at 20 Mbit/s (0.0672 ms).
        self.assertIn("Base RTT of the queueing delay (run 1): 40.83 ms = 40 ms asked + 0.60 ms",
                      summary)
        self.assertIn("the smallest min_rtt of any flow was 40.60 ms", summary)


class QueueLogTest(unittest.TestCase):
    """cclink's --queue-log as the fairness chart draws it: the data direction's wait in ms,
    with a hole where samples are more than 1.5 intervals apart."""

    def test_the_data_directions_samples_with_holes_as_nan(self):
        lines = []
        for t in (0.00, 0.01, 0.02, 0.05, 0.06):  # 30 ms between 0.02 and 0.05: a hole
            lines.append(json.dumps({"t_s": t, "time": T0 + t, "dir": "a_to_b",
                                     "packets": int(t * 1000), "bytes": int(t * 1500000),
                                     "wait_us": t * 1e6}))
            lines.append(json.dumps({"t_s": t, "time": T0 + t, "dir": "b_to_a", "packets": 1,
                                     "bytes": 52, "wait_us": 41.6}))
        lines.append('{"t_s":0.07,"time":')  # cut short when cclink was killed
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl") as f:
            f.write("\n".join(lines) + "\n")
            f.flush()
            rows = links.read_queue_log(f.name)
        self.assertEqual([r[1] for r in rows], [0, 10, 20, 50, 60])
        xs, ys = links.queue_series(rows, T0 - 1.0, 0.010)
        self.assertEqual([round(x, 3) for x in xs], [1.0, 1.01, 1.02, 1.05, 1.05, 1.06])
        self.assertEqual([None if math.isnan(y) else round(y, 3) for y in ys],
                         [0.0, 10.0, 20.0, None, 50.0, 60.0])
        # 12 ms apart at a 10 ms interval is late, not a hole; 16 ms is.
        self.assertEqual(len(links.queue_series([(0, 0, 0), (0.012, 0, 1)], 0, 0.010)[0]), 2)
        self.assertEqual(len(links.queue_series([(0, 0, 0), (0.016, 0, 1)], 0, 0.010)[0]), 3)
        self.assertEqual(links.queue_interval_s({"asked": {"queue_interval_us": 5000}}), 0.005)
        self.assertEqual(links.queue_interval_s({}), links.QUEUE_INTERVAL_S)

    def test_a_run_without_a_queue_log_says_why(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertIn("netem", report.queue_of(out, {"link": {"qdisc": "x"}},
                                                   {"emulation_name": "netem"}))
            self.assertIn("no cclink queue log", report.queue_of(out, {"link": {}},
                                                                 {"emulation_name": "cclink"}))
            os.makedirs(os.path.join(out, "link"))
            with open(os.path.join(out, "link", "r1-compete-queue.jsonl"), "w") as f:
                f.write(json.dumps({"t_s": 0, "time": T0, "dir": "a_to_b", "packets": 3,
                                    "bytes": 4500, "wait_us": 3600.0}) + "\n")
            rows, interval = report.queue_of(
                out, {"link": {"queue_log": "link/r1-compete-queue.jsonl",
                               "stats": {"asked": {"queue_interval_us": 10000}}}},
                {"emulation_name": "cclink"})
            self.assertEqual((rows, interval), ([(T0, 3, 3.6)], 0.01))


class NativeSamplesTest(unittest.TestCase):
    # ss -Htin state established dst ADDR: a line of addresses, then a line of figures.
    SS = ("0      0      10.77.0.1:55796 10.77.0.2:5001\n"
          "\t bbr wscale:10,10 rto:208 rtt:45.414/10.762 mss:1448 cwnd:14 bytes_sent:134518 "
          "bytes_retrans:34518 bytes_acked:100001 bbr:(bw:3593646bps,mrtt:40.036) "
          "send 985037311bps pacing_rate 20793089bps delivered:5 busy:44ms "
          "rwnd_limited:4ms(9.1%) retrans:0/3 notsent:2896 minrtt:40.036 snd_wnd:28672\n"
          "0      0      10.77.0.1:55798 10.77.0.2:5001\n"
          "\t cubic rtt:50/2 bytes_acked:1 minrtt:41\n")

    def test_the_senders_sockets_read_as_trace_samples(self):
        (first, a), (second, b) = runner.SocketSampler.parse(self.SS)
        self.assertEqual((first, second), ("10.77.0.1:55796", "10.77.0.1:55798"))
        self.assertEqual(a, {"algo": "bbr", "srtt_us": 45414, "cwnd": 14, "bytes_acked": 100001,
                             "busy_us": 44000, "rwnd_limited_us": 4000, "retrans": 3,
                             "notsent_bytes": 2896, "min_rtt_us": 40036, "snd_wnd": 28672,
                             "delivered": 5, "mss": 1448})
        self.assertEqual(b, {"algo": "cubic", "srtt_us": 50000, "bytes_acked": 1,
                             "min_rtt_us": 41000})


class RateTest(unittest.TestCase):
    """A flow at exactly the path rate, acknowledged a segment at a time, sampled sparsely and
    unevenly: the rate over a window of at least one srtt stays at the path rate, where the
    growth between two close samples would pass it."""

    def pair(self, times, srtt_ms=40.0):
        segment_s = MSS * 8 / (PATH_MBIT * 1e6)
        recs = [{"event": "open", "pair": 1, "time": T0, "algo": "cubic", "interval_ms": 100}]
        for t in times:
            recs.append({"event": "sample", "pair": 1, "side": "dest", "time": T0 + t, "t": t,
                         "bytes_acked": int(t / segment_s) * MSS,
                         "srtt_us": int(srtt_ms * 1000)})
        recs.append({"event": "close", "pair": 1, "time": T0 + times[-1]})
        return flowtrace.read_trace([json.dumps(r) for r in recs]).pairs[0]

    def test_sparse_uneven_samples_stay_at_or_below_the_path_rate(self):
        # 0.10019 s and 0.10079 s lie either side of two segments' acknowledgements.
        times = [0.1, 0.10019, 0.10079, 0.25, 0.2512, 0.2524, 0.6, 0.61, 0.7, 0.9, 0.9011, 1.3,
                 1.4]
        pair = self.pair(times)
        naive = [(b2 - b1) * 8 / (t2 - t1) / 1e6 for (t1, b1), (t2, b2) in
                 zip(flowtrace.acked_points(pair), flowtrace.acked_points(pair)[1:])]
        self.assertGreater(max(naive), PATH_MBIT * 1.5)  # the fault the window prevents
        bins = [T0 + k * 0.1 for k in range(1, 15)]
        rates = [r for r in flowtrace.rates(pair, bins, 0.1) if r is not None]
        self.assertTrue(rates)
        self.assertLessEqual(max(rates), PATH_MBIT * (1 + checks.RATE_TOLERANCE))

    def test_the_cumulative_ack_that_ends_a_recovery_stays_below_the_path_rate(self):
        # A loss at 0.5 s holds bytes_acked still for a round trip while the receiver takes
        # (and SACKs) the path's rate; the repair then acknowledges all of it at once. The
        # kernel's delivered count grows at the path rate throughout.
        segment_s = MSS * 8 / (PATH_MBIT * 1e6)
        recs = [{"event": "open", "pair": 1, "time": T0, "algo": "reno", "interval_ms": 100}]
        for k in range(1, 11):
            t = k * 0.1
            delivered = int(t / segment_s)
            acked = int(min(t, 0.5) / segment_s) if t < 0.7 else delivered
            recs.append({"event": "sample", "pair": 1, "side": "dest", "time": T0 + t, "t": t,
                         "bytes_acked": acked * MSS, "delivered": delivered, "mss": MSS,
                         "srtt_us": 40000})
        recs.append({"event": "close", "pair": 1, "time": T0 + 1.0})
        pair = flowtrace.read_trace([json.dumps(r) for r in recs]).pairs[0]
        acked = flowtrace.acked_points(pair)
        jumps = [(b2 - b1) * 8 / (t2 - t1) / 1e6 for (t1, b1), (t2, b2) in zip(acked, acked[1:])]
        self.assertGreater(max(jumps), PATH_MBIT * 1.5)  # what bytes_acked alone would draw
        rates = [r for r in flowtrace.rates(pair, [T0 + k * 0.1 for k in range(1, 11)], 0.1)
                 if r is not None]
        self.assertEqual(len(rates), 10)
        self.assertLessEqual(max(rates), PATH_MBIT * (1 + checks.RATE_TOLERANCE))
        self.assertGreater(min(rates[1:]), PATH_MBIT * 0.9)

    def test_a_hole_in_the_samples_is_a_hole_in_the_rates(self):
        pair = self.pair([0.1, 0.2, 0.3, 0.9, 1.0])
        rates = flowtrace.rates(pair, [T0 + k * 0.1 for k in range(1, 11)], 0.1)
        self.assertEqual([r is None for r in rates],
                         [False, False, False, True, True, True, True, True, True, False])
        self.assertAlmostEqual(flowtrace.coverage(pair.samples["dest"], T0, T0 + 1.0, 0.1), 0.5)


def state(t, **moved):
    """A dest sample at t of a socket whose counters stand still unless moved."""
    rec = {"event": "sample", "pair": 1, "side": "dest", "time": T0 + t, "t": t,
           "bytes_acked": 500000, "bytes_sent": 500000, "bytes_received": 0, "retrans": 3,
           "ca_state": 0, "cwnd": 20, "srtt_us": 40000, "delivered": 345, "mss": MSS}
    rec.update(moved)
    return rec


def traced(records, close_at=None, close_state=None):
    opened = {"event": "open", "pair": 1, "time": T0, "algo": "cubic", "interval_ms": 100}
    close = [] if close_at is None else [dict(close_state or {}, event="close", pair=1,
                                              time=T0 + close_at)]
    return flowtrace.read_trace([json.dumps(r) for r in [opened] + records + close]).pairs[0]


class GapsTest(unittest.TestCase):
    """A gap in a side's samples is idle (the trace left out a socket whose state did not move:
    covered, drawn flat) when the samples that bound it agree and it is at most the trace's
    idle limit plus GAP_INTERVALS intervals; otherwise it is a hole."""

    INTERVAL = 0.1
    LIMIT = flowtrace.IDLE_LIMIT_S + flowtrace.GAP_INTERVALS * 0.1

    def test_which_gaps_are_idle(self):
        cases = [  # (name, length of the gap after the sample at 0.3 s, what moved, idle)
            ("unchanged for the trace's one second", 1.0, {}, True),
            ("unchanged to the limit", self.LIMIT - 0.001, {}, True),
            ("unchanged but longer than the limit", self.LIMIT + 0.05, {}, False),
            ("unchanged for ten seconds", 10.0, {}, False),
            ("bytes acknowledged moved", 0.5, {"bytes_acked": 501448}, False),
            ("bytes sent moved", 0.5, {"bytes_sent": 501448}, False),
            ("bytes received moved", 0.5, {"bytes_received": 10}, False),
            ("retransmissions moved", 0.5, {"retrans": 4}, False),
            ("ca_state moved", 0.5, {"ca_state": 3}, False),
            ("cwnd moved", 0.5, {"cwnd": 10}, False),
            ("srtt moved", 0.5, {"srtt_us": 41000}, False),
        ]
        for name, length, moved, idle in cases:
            with self.subTest(name):
                end = 0.3 + length
                recs = [state(0.1), state(0.2), state(0.3), state(end, **moved),
                        state(end + 0.1, **moved)]
                pair = traced(recs, close_at=end + 0.1)
                got = flowtrace.gaps(pair.samples["dest"], pair.t_open, pair.t_end,
                                     self.INTERVAL)
                self.assertEqual([(round(a - T0, 3), round(b - T0, 3), i) for a, b, i in got],
                                 [(0.3, round(end, 3), idle)])
                holes = flowtrace.side_holes(pair, "dest", self.INTERVAL)
                self.assertEqual(len(holes), 0 if idle else 1)
                share = flowtrace.coverage(pair.samples["dest"], pair.t_open, pair.t_end,
                                           self.INTERVAL)
                lost = 0 if idle else round(length / self.INTERVAL) - 1
                self.assertAlmostEqual(share, 1 - lost / ((end + 0.1) / self.INTERVAL))

    def test_samples_without_state_and_the_open_bound_holes_and_the_close_may_end_an_idle_gap(
            self):
        bare = traced([{"event": "sample", "pair": 1, "side": "dest", "time": T0 + t, "t": t}
                       for t in (0.1, 0.6)], close_at=0.7)
        self.assertEqual(len(flowtrace.side_holes(bare, "dest", 0.1)), 1)
        late = traced([state(0.5), state(0.6)], close_at=0.7)  # nothing known before 0.5 s
        self.assertEqual([round(a - T0, 3) for a, _ in flowtrace.side_holes(late, "dest", 0.1)],
                         [0.0])
        # The last sample at 0.2 s, the close at 1 s with the same counters: idle to the end.
        last = state(0.2)
        closing = {k: v for k, v in last.items() if k not in ("event", "side", "time", "t")}
        for close_state, holes in ((closing, 0), (dict(closing, bytes_acked=9), 1), (None, 1)):
            pair = traced([state(0.1), last], close_at=1.0, close_state=close_state)
            self.assertEqual(len(flowtrace.side_holes(pair, "dest", 0.1)), holes)
            self.assertEqual(checks.coverage_check("run 1", pair, 0.1).ok, holes == 0)

    def test_a_state_that_moved_in_the_last_interval_after_a_socket_that_held_nothing(self):
        # The trace samples a socket whenever it holds data, else in the first interval its
        # state moves in: after a sample that held nothing, in a trace that lost no records,
        # a gap whose far end moved was idle but for its last interval.
        quiet = {"notsent_bytes": 0, "in_flight": 0, "lost": 0}
        cases = [  # (name, the sample before the gap, records dropped, idle)
            ("held nothing, none dropped", quiet, 0, True),
            ("held nothing, records dropped", quiet, 3, False),
            ("held nothing, the trace still open", quiet, None, False),
            ("data in flight", dict(quiet, in_flight=4), 0, False),
            ("data not sent yet", dict(quiet, notsent_bytes=1448), 0, False),
            ("an older trace, sampled by the relay's writes", {"in_flight": 0}, 0, False),
        ]
        for name, before, dropped, idle in cases:
            with self.subTest(name):
                recs = [state(0.1, **before), state(0.2, **before),
                        state(0.9, bytes_received=5000, **quiet),
                        state(1.0, bytes_received=9000, **quiet)]
                close = None if dropped is None else {"dropped": dropped}
                pair = traced(recs, close_at=None if dropped is None else 1.0,
                              close_state=close)
                got = flowtrace.side_gaps(pair, "dest", self.INTERVAL)
                self.assertEqual([(round(a - T0, 3), round(b - T0, 3), i) for a, b, i in got],
                                 [(0.2, 0.9, idle)])
        # Drawn and counted as such: flat until the last interval, then the step. The bytes
        # sent moved too, so the rate is 0 before it and all of it inside it.
        recs = [state(0.1, **quiet), state(0.2, **quiet),
                state(0.9, bytes_acked=500000 + 14480, delivered=355, **quiet),
                state(1.0, bytes_acked=500000 + 14480, delivered=355, **quiet)]
        pair = traced(recs, close_at=1.0, close_state={"dropped": 0})
        rates = flowtrace.rates(pair, [T0 + k / 10 for k in range(3, 10)], 0.1)
        self.assertEqual([round(r, 4) for r in rates], [0.0] * 6 + [1.1584])

    def test_rates_over_an_idle_gap_are_zero_and_over_a_hole_none(self):
        # Sending at 1.1584 Mbit/s to 0.3 s, idle (same counters) to 1.0 s, sending again to
        # 1.3 s; then a hole: no sample from 1.3 s to 1.8 s while the counters moved.
        sent = [state(k / 10, bytes_acked=k * 14480, delivered=k * 10) for k in range(1, 4)]
        idle_to = state(1.0, bytes_acked=3 * 14480, delivered=30)
        after = [state(1.0 + k / 10, bytes_acked=(3 + k) * 14480, delivered=30 + k * 10)
                 for k in range(1, 4)]
        hole_to = [state(1.8 + k / 10, bytes_acked=(10 + k) * 14480, delivered=100 + k * 10)
                   for k in range(0, 3)]
        pair = traced(sent + [idle_to] + after + hole_to, close_at=2.0)
        bins = [T0 + k / 10 for k in range(1, 21)]
        rates = flowtrace.rates(pair, bins, 0.1)
        self.assertAlmostEqual(rates[1], 1.1584, places=4)
        for k in range(4, 9):  # 0.5 s to 0.9 s: idle, known to be nothing
            self.assertEqual(rates[k], 0.0)
        for k in range(13, 18):  # 1.4 s to 1.8 s: in the hole, or reaching into it
            self.assertIsNone(rates[k], k)
        self.assertAlmostEqual(rates[19], 1.1584, places=4)


class AllFlowsTest(unittest.TestCase):
    """The sum of all flows over a window common to them (at least two intervals and the
    largest srtt): samples of different flows are offset in time, so that the sum over one
    interval passes the path rate where the path never did."""

    PATH_MBIT = 10.0
    INTERVAL = 0.01
    SRTTS_MS = (20.0, 22.0, 25.0)

    def flows(self, excess_from=None, srtt_ms=SRTTS_MS, interval=INTERVAL):
        """Three flows that fill the path together, each rate swinging around a third of it
        by 90 % over a period of the largest srtt (a whole number of them in the common
        window), a third of a period apart from the next (so that the three add up to the path
        rate at every instant), each sampled every interval at an offset of its own; from
        excess_from on (seconds) they get 10 % more."""
        period = max(srtt_ms) / 1e3
        pairs = []
        for f in range(3):
            phase = 2 * math.pi * f / 3

            def delivered(t):  # bytes by t: the integral of the rate
                third = self.PATH_MBIT * 1e6 / 3 / 8
                b = third * (t + 0.9 * period / (2 * math.pi) *
                             (math.cos(phase) - math.cos(2 * math.pi * t / period + phase)))
                return b + (0.1 * third * (t - excess_from) if excess_from is not None and
                            t > excess_from else 0)
            recs = [{"event": "open", "pair": f + 1, "time": T0, "algo": "cubic",
                     "interval_ms": round(interval * 1000)}]
            for n in range(1, round(3.0 / interval)):
                at = n * interval + f * interval / 3
                recs.append({"event": "sample", "pair": f + 1, "side": "dest", "time": T0 + at,
                             "t": at, "bytes_acked": int(delivered(at)), "cwnd": 20,
                             "srtt_us": int(srtt_ms[f] * 1000)})
            recs.append({"event": "close", "pair": f + 1, "time": T0 + 3.0})
            pairs.append(flowtrace.read_trace([json.dumps(r) for r in recs]).pairs[0])
        return pairs

    def test_offset_samples_at_the_path_rate_pass_and_a_real_excess_fails(self):
        bins = [T0 + k * self.INTERVAL for k in range(60, 300)]
        pairs = self.flows()
        per_interval = [sum(r) for r in zip(*(flowtrace.rates(p, bins, self.INTERVAL,
                                                              windows=[self.INTERVAL] * len(bins))
                                              for p in pairs)) if None not in r]
        self.assertGreater(max(per_interval), self.PATH_MBIT * (1 + checks.RATE_TOLERANCE))
        totals = flowtrace.total_rates(pairs, bins, self.INTERVAL)
        self.assertTrue(all(t is not None for t in totals))
        self.assertTrue(checks.throughput_check("all flows", totals, self.PATH_MBIT * 1e6).ok)
        for t in totals:  # over whole periods of the swings: the path rate, to the byte
            self.assertAlmostEqual(t, self.PATH_MBIT, places=2)
        fast = flowtrace.total_rates(self.flows(excess_from=2.0), bins, self.INTERVAL)
        self.assertFalse(checks.throughput_check("all flows", fast, self.PATH_MBIT * 1e6).ok)

    def test_the_common_window_is_two_intervals_the_largest_srtt_or_half_a_second(self):
        cases = [  # (interval, srtts in ms, the window)
            (0.01, self.SRTTS_MS, flowtrace.SUM_WINDOW_MIN_S),
            (0.01, (20.0, 700.0, 25.0), 0.7),
            (0.4, self.SRTTS_MS, 0.8),
        ]
        for interval, srtts, window in cases:
            with self.subTest(interval=interval, srtts=srtts):
                pairs = self.flows(srtt_ms=srtts, interval=interval)
                b = T0 + 2.0
                got = flowtrace.common_rates(pairs, [b], interval)
                for p, (r,) in zip(pairs, got):
                    pts = flowtrace.acked_points(p)
                    want = (flowtrace.cumulative(pts, b) -
                            flowtrace.cumulative(pts, b - window)) * 8 / window / 1e6
                    self.assertAlmostEqual(r, want, places=4)
                # A flow alone keeps its own window: the larger of an interval and its srtt.
                own = flowtrace.rates(pairs[0], [b], interval)[0]
                pts = flowtrace.acked_points(pairs[0])
                w = max(interval, srtts[0] / 1e3)
                self.assertAlmostEqual(own, (flowtrace.cumulative(pts, b) -
                                             flowtrace.cumulative(pts, b - w)) * 8 / w / 1e6,
                                       places=4)


if __name__ == "__main__":
    unittest.main()
