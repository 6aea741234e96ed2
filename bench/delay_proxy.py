"""A loopback TCP proxy that puts a far service behind a near one, for bench/bench.py.

    python3 delay_proxy.py LISTEN_PORT TARGET_PORT RTT_MS
    python3 delay_proxy.py LISTEN_PORT --silent

Listens on 127.0.0.1:LISTEN_PORT (0 picks a free port; the first line printed names it) and
forwards every connection to 127.0.0.1:TARGET_PORT as a link with a round trip of RTT_MS would:
a new connection waits one round trip before its first byte moves (the TCP handshake), and
every piece of data arrives half a round trip after it was sent, in either direction, in order
and without a limit on bandwidth. So one request on a new connection costs two round trips.

With --silent it accepts connections, reads what comes and never answers, as a firewall that
swallows packets or a captive portal would.
"""

import asyncio
import sys
import time


async def forward(reader, writer, delay):
    """Copies reader to writer, each piece `delay` seconds after it arrived."""
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(65536)
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(receive(), send())
    except (ConnectionError, OSError):
        pass


async def serve(listen_port, target_port, rtt, silent):
    async def relay(client_reader, client_writer):
        try:
            if silent:
                while await client_reader.read(65536):
                    pass
                return
            await asyncio.sleep(rtt)
            upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1",
                                                                             target_port)
            await asyncio.gather(forward(client_reader, upstream_writer, rtt / 2),
                                 forward(upstream_reader, client_writer, rtt / 2))
            upstream_writer.close()
        except (ConnectionError, OSError):
            pass
        finally:
            client_writer.close()

    server = await asyncio.start_server(relay, "127.0.0.1", listen_port)
    port = server.sockets[0].getsockname()[1]
    print("listening on 127.0.0.1:%d" % port, flush=True)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) == 3 and sys.argv[2] == "--silent":
        asyncio.run(serve(int(sys.argv[1]), 0, 0.0, True))
    elif len(sys.argv) == 4:
        asyncio.run(serve(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000.0, False))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
