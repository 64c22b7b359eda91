#!/usr/bin/env python3
"""Memory under steady bursts: the server's resident memory after each of several bursts of
idle relayed pairs, with a connection relayed every few seconds in between so that the server
is never idle (its idle-time clean-up never runs). Prints VmRSS after each burst and its ratio
to the first; exits 1 when a ratio passes --max-ratio.

    python3 bench/memory_bursts.py --bin build/relay/ccserver [--bursts 10] [--pairs 3000]
"""
import argparse
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# Between bursts a connection goes through the relay this often: the server never sees the
# 10 s without a connection after which its idle threads leave.
KEEP_BUSY_EVERY_S = 2.0
# Time the pairs of a burst get to close before the memory is read.
SETTLE_S = 3.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_range():
    """Two consecutive ports below the ephemeral range that nobody holds."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for base in range(max(1024, low - 12000), low - 2, 7):
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", base))
                b.bind(("127.0.0.1", base + 1))
            return base
        except OSError:
            continue
    raise SystemExit("no free port range")


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def block(num, payload):
    data = payload.encode()
    return struct.pack(">II", num, len(data)) + data


def burst(port, destination, pairs):
    """Relays pairs idle connections at once, then closes them all."""
    clients, far = [], []
    for _ in range(pairs):
        clients.append(socket.create_connection(("127.0.0.1", port), timeout=30))
    destination.settimeout(30)
    for _ in range(pairs):
        far.append(destination.accept()[0])
    for s in clients + far:
        s.close()


def keep_busy(port, destination_port, stop):
    """A short relayed connection every KEEP_BUSY_EVERY_S until stop is set."""
    while not stop.wait(KEEP_BUSY_EVERY_S):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/relay/ccserver")
    parser.add_argument("--bursts", type=int, default=10)
    parser.add_argument("--pairs", type=int, default=3000)
    parser.add_argument("--max-ratio", type=float, default=1.5)
    args = parser.parse_args()

    # Each pair costs this process two descriptors and the server three.
    need = 2 * args.pairs + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))

    control_port = free_port()
    work = tempfile.mkdtemp(prefix="ccserver-bursts-")
    server = subprocess.Popen([os.path.abspath(args.bin), str(control_port)], cwd=work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    try:
        for _ in range(200):
            try:
                control = socket.create_connection(("127.0.0.1", control_port), timeout=10)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit("the server did not start")
        destination = socket.socket()
        destination.bind(("127.0.0.1", 0))
        destination.listen(4096)
        dest_port = destination.getsockname()[1]
        base = free_range()
        control.sendall(block(1, '<?xml version="1.0"?>\n'
                                 f'<Command PortRange="{base}-{base + 1}" '
                                 f'cIp="127.0.0.1:{dest_port}">\n'
                                 ' <CongestionControl ccName="reno" />\n</Command>\n'))
        if b"AcceptServerPort" not in control.recv(65536):
            raise SystemExit("the relay command failed")
        # The keep-busy connections leave their far ends in the destination's queue; the
        # bursts accept them with their own (harmless: both ends close).
        busy = threading.Thread(target=keep_busy, args=(base, dest_port, stop), daemon=True)
        busy.start()
        before = vm_rss_kb(server.pid)
        print(f"VmRSS before the first burst: {before} kB (load {os.getloadavg()[0]:.2f})")
        first = None
        worst = 0.0
        for n in range(1, args.bursts + 1):
            burst(base, destination, args.pairs)
            time.sleep(SETTLE_S)
            rss = vm_rss_kb(server.pid)
            first = first or rss
            ratio = rss / first
            worst = max(worst, ratio)
            print(f"burst {n:2d}: {args.pairs} pairs, VmRSS {rss} kB, {ratio:.2f} x the first")
            sys.stdout.flush()
        print(f"largest ratio {worst:.2f} (limit {args.max_ratio}), "
              f"load {os.getloadavg()[0]:.2f}")
        return 0 if worst <= args.max_ratio else 1
    finally:
        stop.set()
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    sys.exit(main())
