#!/usr/bin/env python3
"""TCP proxy that delays every byte by a fixed time in each direction. Standard library only.

For latency tests and benchmarks on loopback, where the kernel may offer no netem:

    delay_proxy.py --port-file FILE --target-port PORT --delay-ms MS [--target-host HOST]
                   [--rate BYTES_PER_SECOND]

It binds 127.0.0.1 on a free port chosen by the kernel, writes that port number to the port
file once it listens, and forwards each connection to the target. Data read at time t is
written on at t + delay, in order; a half-close travels with the same delay, and a new
connection reaches the target one round trip late, as its handshake would. Bandwidth is not
limited unless --rate is given: a round trip costs 2 x delay. With --rate, each direction is one
link of that many bytes per second, shared by every connection: a byte leaves once the bytes
before it have (and its delay has passed), and a connection holds at most what the link carries
in a round trip (at least 1 MiB) before the proxy stops reading it, as a sender's window would.
"""

import argparse
import asyncio
import os
import socket

READ_SIZE = 1 << 20
# Pieces a rate-limited link sends at a time: small enough to keep the pace smooth.
PACE_SIZE = 64 << 10


class Link:
    """One direction of the link, shared by every connection."""

    def __init__(self, rate):
        self.rate = rate
        self.free_at = 0.0  # when the link has sent every byte handed to it so far


async def pump(reader, writer, delay, link):
    loop = asyncio.get_running_loop()
    rate = link.rate
    queue = asyncio.Queue()
    held = 0  # bytes read and not yet written on
    room = asyncio.Event()
    room.set()
    limit = max(1 << 20, int(rate * 2 * delay)) if rate else 0

    async def deliver():
        nonlocal held
        while True:
            at, data = await queue.get()
            wait = at - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    if writer.can_write_eof():
                        writer.write_eof()
                except OSError:
                    pass
                return
            if not rate:
                writer.write(data)
                await writer.drain()
                continue
            for i in range(0, len(data), PACE_SIZE):
                piece = data[i:i + PACE_SIZE]
                link.free_at = max(link.free_at, at) + len(piece) / rate
                wait = link.free_at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(piece)
                await writer.drain()
                held -= len(piece)
                if held <= limit:
                    room.set()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(READ_SIZE)
            queue.put_nowait((loop.time() + delay, data if data else None))
            if not data:
                break
            if rate:
                held += len(data)
                if held > limit:
                    room.clear()
                    await room.wait()
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
    finally:
        if not sender.done():
            sender.cancel()


async def handle(client_reader, client_writer, args, up, down):
    # The connection is accepted here at once; on a real link its handshake costs a round trip.
    await asyncio.sleep(2 * args.delay_ms / 1000.0)
    try:
        server_reader, server_writer = await asyncio.open_connection(args.target_host,
                                                                     args.target_port)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        sock = w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    delay = args.delay_ms / 1000.0
    await asyncio.gather(pump(client_reader, server_writer, delay, up),
                         pump(server_reader, client_writer, delay, down),
                         return_exceptions=True)
    for w in (client_writer, server_writer):
        try:
            w.close()
        except OSError:
            pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--target-host", default="127.0.0.1")
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--rate", type=float, default=0,
                        help="bytes per second in each direction; 0: unlimited")
    args = parser.parse_args()
    up, down = Link(args.rate), Link(args.rate)
    server = await asyncio.start_server(lambda r, w: handle(r, w, args, up, down), "127.0.0.1", 0,
                                        limit=READ_SIZE)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
