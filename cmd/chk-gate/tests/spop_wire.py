"""The agent protocol's own encodings, for the tests' and the benches' peers
that speak it in HAProxy's or the agent's place: its varints (not protobuf's)
and its length-prefixed texts."""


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
    """(value, position after it) of the varint at data[pos]."""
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
    t = t.encode() if isinstance(t, str) else t
    return varint(len(t)) + t
