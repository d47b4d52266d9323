#!/usr/bin/env python3
"""A bench agent for HAProxy's SPOE filter that acknowledges every NOTIFY at
once with txn.chk.outcome = "allow" and asks nothing: HAProxy's own cost of the
filter, with no decision behind it.

    python3 bench/haproxy_ack_agent.py SOCKET
"""

import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmd",
                                "chk-gate", "tests"))
import spop_wire  # noqa: E402

t, v = spop_wire.text, spop_wire.varint
HELLO = (t(b"version") + b"\x08" + t(b"2.0") + t(b"max-frame-size") + b"\x03" + v(16380) +
         t(b"capabilities") + b"\x08" + t(b"pipelining"))
ALLOW = b"\x01\x03\x02" + t(b"outcome") + b"\x08" + t(b"allow")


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
            _, pos = spop_wire.read_varint(body, 5)
            _, pos = spop_wire.read_varint(body, pos)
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
                self.t.write(b"".join(out) + frame(102, ids, t(b"status-code") + b"\x03\x00" +
                                                   t(b"message") + b"\x08\x00"))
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
