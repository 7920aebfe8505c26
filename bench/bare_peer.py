"""The least a program can do for one LAN message: the baseline of
latency.py. "recv PORT" accepts connections, reads one length-prefixed frame
from each and prints {"event": "message", "text": ...} per frame; "send"
reads lines "HOST PORT TEXT" and, for each, connects, writes one frame and
closes. Both start by printing {"event": "started"}."""

import json
import socket
import struct
import sys


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def receiver(port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(16)
    emit({"event": "started"})
    while True:
        conn, _ = srv.accept()
        with conn:
            head = recv_exact(conn, 4)
            body = recv_exact(conn, struct.unpack(">I", head)[0]) if head else None
        if body:
            emit({"event": "message", "text": json.loads(body).get("text", "")})


def sender():
    emit({"event": "started"})
    for line in sys.stdin:
        host, port, text = line.rstrip("\n").split(" ", 2)
        payload = json.dumps({"type": "msg", "text": text}).encode()
        with socket.create_connection((host, int(port))) as s:
            s.sendall(struct.pack(">I", len(payload)) + payload)


if __name__ == "__main__":
    if sys.argv[1] == "recv":
        receiver(int(sys.argv[2]))
    else:
        sender()
