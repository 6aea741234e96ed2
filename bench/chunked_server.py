"""Serves the files of one folder on 127.0.0.1 with chunked transfer coding and no length.

The bundled update service always sends a Content-Length, so the benchmark's chunked
downloads come from here. Chunks are 1 MiB.

    python3 chunked_server.py <folder> <port>
"""

import http.server
import os
import sys

CHUNK = 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = os.path.basename(self.path)
        path = os.path.join(self.server.folder, name)
        if not name or name.startswith(".") or not os.path.isfile(path):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        # The chunk bodies go out through sendfile: copying them through Python would make
        # the server, not the client, the bottleneck.
        sock = self.connection
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            offset = 0
            while offset < size:
                length = min(CHUNK, size - offset)
                sock.sendall(b"%x\r\n" % length)
                while length:
                    sent = os.sendfile(sock.fileno(), f.fileno(), offset, length)
                    offset += sent
                    length -= sent
                sock.sendall(b"\r\n")
        self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler)
    server.folder = sys.argv[1]
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
