#!/usr/bin/python3
"""Both ends of a connection whose one side half-closes, for the relay's end-to-end tests.

  half_close_peer.py server --ends client|destination --size N [--record]
      listens on a free loopback port, prints "port P", serves one connection
  half_close_peer.py client --ends client|destination --size N --port P [--redirect D]
      connects to P (naming the destination port D in a ConnectRedirect header first)

With --ends client the client sends a short request and shuts its sending down; the server
reads it to its end and then sends a reply of N bytes. With --ends destination the server
sends the short message and shuts its sending down at once, while the client is uploading N
bytes: the client sends half, reads the message to its end, then sends the rest. Each
receiver prints "received K bytes, intact" (or "differ"); any failure exits non-zero.
"""
import argparse
import hashlib
import socket
import struct
import sys

SHORT = b"GET /large HTTP/1.0\r\n\r\n"
RECORD_SIZE = 12
TIMEOUT_SECONDS = 60


def pattern(size):
    """Bytes that show a lost, doubled or reordered piece."""
    blocks = (hashlib.sha256(struct.pack(">Q", i)).digest() for i in range(size // 32 + 1))
    return b"".join(blocks)[:size]


def recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise SystemExit("end of stream after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def recv_to_end(sock):
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def report(received, expected):
    state = "intact" if received == expected else "differ"
    print("received %d bytes, %s" % (len(received), state), flush=True)


def serve(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT_SECONDS)
    print("port %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(TIMEOUT_SECONDS)
    if args.record:
        record = recv_exact(conn, RECORD_SIZE)
        if record[0:4] != socket.inet_aton("127.0.0.1"):
            raise SystemExit("address record names %s" % socket.inet_ntoa(record[0:4]))
    if args.ends == "client":
        report(recv_to_end(conn), SHORT)
        conn.sendall(pattern(args.size))
    else:
        conn.sendall(SHORT)
        conn.shutdown(socket.SHUT_WR)
        report(recv_to_end(conn), pattern(args.size))
    conn.close()


def connect(args):
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=TIMEOUT_SECONDS)
    if args.redirect:
        # Peer address and port (ignored), then the destination's.
        sock.sendall(b"\0" * 6 + socket.inet_aton("127.0.0.1") + struct.pack(">H", args.redirect))
        status = struct.unpack(">I", recv_exact(sock, 4))[0]
        if status != 0:
            raise SystemExit("the relay answered status %d" % status)
    if args.ends == "client":
        sock.sendall(SHORT)
        sock.shutdown(socket.SHUT_WR)
        report(recv_to_end(sock), pattern(args.size))
    else:
        upload = pattern(args.size)
        half = len(upload) // 2
        sock.sendall(upload[:half])
        report(recv_to_end(sock), SHORT)
        sock.sendall(upload[half:])
        sock.shutdown(socket.SHUT_WR)
    sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", choices=["server", "client"])
    parser.add_argument("--ends", choices=["client", "destination"], required=True)
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--record", action="store_true")
    parser.add_argument("--port", type=int)
    parser.add_argument("--redirect", type=int)
    args = parser.parse_args()
    if args.role == "server":
        serve(args)
    else:
        connect(args)


if __name__ == "__main__":
    sys.exit(main())
