#!/usr/bin/env python3
"""TCP proxy that delays every byte by a fixed time in each direction. Standard library only.

For latency tests and benchmarks on loopback, where the kernel may offer no netem:

    delay_proxy.py --port-file FILE --target-port PORT --delay-ms MS [--target-host HOST]

It binds 127.0.0.1 on a free port chosen by the kernel, writes that port number to the port
file once it listens, and forwards each connection to the target. Data read at time t is
written on at t + delay, in order; a half-close travels with the same delay, and a new
connection reaches the target one round trip late, as its handshake would. Bandwidth is not
limited: a round trip costs 2 x delay.
"""

import argparse
import asyncio
import os
import socket

READ_SIZE = 1 << 20


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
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
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(READ_SIZE)
            queue.put_nowait((loop.time() + delay, data if data else None))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
    finally:
        if not sender.done():
            sender.cancel()


async def handle(client_reader, client_writer, args):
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
    await asyncio.gather(pump(client_reader, server_writer, delay),
                         pump(server_reader, client_writer, delay),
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
    args = parser.parse_args()
    server = await asyncio.start_server(lambda r, w: handle(r, w, args), "127.0.0.1", 0,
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
