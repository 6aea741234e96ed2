"""Serves one file on 127.0.0.1 the way standard web servers do (ETag, Accept-Ranges, 206 for a
Range whose If-Range still names the file), optionally at a set rate and with connections cut
at given offsets, and counts the body bytes it sends.

    python3 ranged_server.py <file> [--rate MIB_PER_S] [--cut OFFSET,...]

It listens on a port the system picks and prints "listening on PORT". The file is at
/<its name>. GET /served answers the body bytes sent since the last such request (and starts
counting again). Each cut ends the first answer that reaches its offset there, once.
"""

import argparse
import http.server
import os
import re
import sys
import threading
import time

PIECE = 256 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        server = self.server
        if self.path == "/served":
            with server.lock:
                body = b"%d\n" % server.served
                server.served = 0
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path != "/" + os.path.basename(server.file):
            self.send_error(404)
            return

        size = os.path.getsize(server.file)
        start = 0
        match = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if_range = self.headers.get("If-Range")
        if match and (if_range is None or if_range == server.etag):
            start = int(match.group(1))
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", server.etag)
        self.send_header("Content-Length", str(size - start))
        self.send_header("Connection", "close")
        self.end_headers()

        end = size
        with server.lock:
            if server.cuts and start < server.cuts[0] < size:
                end = server.cuts.pop(0)
        sock = self.connection
        began = time.monotonic()
        offset = start
        with open(server.file, "rb") as f:
            try:
                while offset < end:
                    sent = os.sendfile(sock.fileno(), f.fileno(), offset,
                                       min(PIECE, end - offset))
                    if sent <= 0:
                        break
                    offset += sent
                    with server.lock:
                        server.served += sent
                    if server.rate > 0:
                        # Ahead of the rate: wait until the bytes sent so far are due.
                        due = (offset - start) / server.rate
                        ahead = due - (time.monotonic() - began)
                        if ahead > 0:
                            time.sleep(ahead)
            except (BrokenPipeError, ConnectionResetError):
                pass
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--rate", type=float, default=0, help="MiB/s; 0 for no limit")
    parser.add_argument("--cut", default="", help="offsets at which to cut an answer once")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.file = args.file
    server.etag = '"%x-%x"' % (os.path.getsize(args.file), int(os.path.getmtime(args.file)))
    server.rate = args.rate * 1024 * 1024
    server.cuts = sorted(int(c) for c in args.cut.split(",") if c)
    server.served = 0
    server.lock = threading.Lock()
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
