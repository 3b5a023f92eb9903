"""An HTTP CONNECT proxy on 127.0.0.1 that stands for the name service: it
tunnels only the host:port pairs it was given to ports on 127.0.0.1 and
refuses every other target with 403, so a program that reaches the maker's
host names through its proxy setting (https_proxy) talks to local doubles
and nothing is ever resolved or sent outside.

    proxy = ConnectProxy({"api.orvalinde.example:443": 41234})
    env["https_proxy"] = proxy.url

`established_headers` go with the tunnel's "200 Connection established"
(a client must not take them for the answer's).
"""
import select
import socket
import threading


class ConnectProxy:
    def __init__(self, routes, established_headers=()):
        self.routes = dict(routes)
        self._established = b"HTTP/1.1 200 Connection established\r\n" + b"".join(
            ("%s: %s\r\n" % pair).encode("latin-1") for pair in established_headers) + b"\r\n"
        self.tunnelled = []
        self.refused = []
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(32)
        self.url = "http://127.0.0.1:%d" % self._sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 16384:
                part = conn.recv(4096)
                if not part:
                    return
                head += part
            words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            target = words[1] if len(words) == 3 and words[0] == "CONNECT" else None
            port = self.routes.get(target)
            with self._lock:
                (self.tunnelled if port else self.refused).append(target or " ".join(words[:2]))
            if not port:
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            with upstream:
                upstream.settimeout(None)
                conn.sendall(self._established)
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    upstream.sendall(rest)
                self._pipe(conn, upstream)

    @staticmethod
    def _pipe(a, b):
        peers = {a: b, b: a}
        while True:
            ready, _, _ = select.select(list(peers), [], [], 60)
            if not ready:
                return
            for sock in ready:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                try:
                    peers[sock].sendall(data)
                except OSError:
                    return

    def close(self):
        self._sock.close()
