#!/usr/bin/env python3
"""A bench agent for HAProxy's SPOE filter that acknowledges every NOTIFY at
once with txn.chk.outcome = "allow" and asks nothing: HAProxy's own cost of the
filter, with no decision behind it.

    python3 bench/haproxy_ack_agent.py SOCKET
"""

import asyncio
import os
import sys


def varint(x):
    if x < 240:
        return bytes([x])
    out = [(x & 0xFF) | 0xF0]
    x = (x - 240) >> 4
    while x >= 128:
        out.append((x & 0xFF) | 0x80)
        x = (x - 128) >> 7
    out.append(x)
    return bytes(out)


def read_varint(data, pos):
    x = data[pos]
    pos += 1
    if x >= 240:
        shift = 4
        while True:
            b = data[pos]
            pos += 1
            x += b << shift
            shift += 7
            if b < 128:
                break
    return x, pos


def text(t):
    return varint(len(t)) + t


HELLO = (text(b"version") + b"\x08" + text(b"2.0") + text(b"max-frame-size") + b"\x03" +
         varint(16380) + text(b"capabilities") + b"\x08" + text(b"pipelining"))
ALLOW = b"\x01\x03\x02" + text(b"outcome") + b"\x08" + text(b"allow")


def frame(ftype, ids, payload):
    body = bytes([ftype]) + b"\x00\x00\x00\x01" + ids + payload
    return len(body).to_bytes(4, "big") + body


class Agent(asyncio.Protocol):
    def connection_made(self, transport):
        self.t = transport
        self.buf = b""

    def data_received(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            n = int.from_bytes(self.buf[:4], "big")
            if len(self.buf) < 4 + n:
                break
            body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
            _, pos = read_varint(body, 5)
            _, pos = read_varint(body, pos)
            ids = body[5:pos]
            if body[0] == 3:
                out.append(frame(103, ids, ALLOW))
            elif body[0] == 1:
                out.append(frame(101, ids, HELLO))
                if b"healthcheck" in body:
                    self.t.write(b"".join(out))
                    self.t.close()
                    return
            else:
                self.t.write(b"".join(out) + frame(102, ids, text(b"status-code") + b"\x03\x00" +
                                                   text(b"message") + b"\x08\x00"))
                self.t.close()
                return
        if out:
            self.t.write(b"".join(out))


async def main(path):
    if os.path.exists(path):
        os.unlink(path)
    server = await asyncio.get_running_loop().create_unix_server(Agent, path)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
