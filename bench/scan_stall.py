#!/usr/bin/env python3
"""How long GET /api/v1/test waits while a directory scan runs: the scan's request goes out first, then PROBES
keep-alive connections (the service spreads connections over its event loops in turn, so some share the scan's
loop) each ask for /api/v1/test in turn until the scan has answered. Prints the longest and the median wait.

    scan_stall.py PORT STORAGE_ID PROBES
"""
import socket
import statistics
import sys
import time

LIMIT_S = 120  # the whole measurement, at most


def request(method, target):
    return f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n".encode()


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before a reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside a reply")
        body += chunk
    return head.split(b"\r\n")[0].decode(), body[:length]


def main():
    port, storage, probes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    scan = socket.create_connection(("127.0.0.1", port), timeout=LIMIT_S)
    scan.sendall(request("POST", f"/api/v1/storages/{storage}/scan"))
    start = time.monotonic()
    connections = [socket.create_connection(("127.0.0.1", port), timeout=LIMIT_S) for _ in range(probes)]
    waits = []
    scan.setblocking(False)
    answered = None
    while answered is None and time.monotonic() - start < LIMIT_S:
        for conn in connections:
            sent = time.monotonic()
            conn.sendall(request("GET", "/api/v1/test"))
            status, _ = read_reply(conn)
            waits.append(time.monotonic() - sent)
            if not status.endswith("200 OK"):
                raise RuntimeError("probe got " + status)
        try:
            if scan.recv(1, socket.MSG_PEEK):
                answered = time.monotonic() - start
        except BlockingIOError:
            pass
    scan.setblocking(True)
    status, body = read_reply(scan)
    print(f"scan: {status}, {' '.join(body.decode().split())}, answered after {answered:.2f} s")
    print(f"probes: {len(waits)} requests on {probes} connections during the scan, "
          f"longest wait {max(waits) * 1000:.1f} ms, median {statistics.median(waits) * 1000:.2f} ms")


if __name__ == "__main__":
    main()
