# make_corpus: writes the seed corpus of fuzz-radio-replies: one typical reply of each query
import os
import struct
import sys


# Byte order of the attributes: netlink carries the host's ("="); "--big-endian" writes ">".
ORDER = "="


def attr(kind, payload):
    a = struct.pack(ORDER + "HH", 4 + len(payload), kind) + payload
    return a + b"\0" * (-len(a) % 4)


def u8(v): return struct.pack(ORDER + "B", v)
def u16(v): return struct.pack(ORDER + "H", v)
def u32(v): return struct.pack(ORDER + "I", v)
def u64(v): return struct.pack(ORDER + "Q", v)


def nest(kind, *attrs):
    return attr(kind, b"".join(attrs))


def ie(eid, data):
    return bytes([eid, len(data)]) + data


MAC_STA = bytes.fromhex("020000000100")
MAC_AP = bytes.fromhex("020000000000")
LO = 1


def seeds():
    return {
        "interface": (0, [attr(3, u32(LO)), attr(4, b"wlan1\0"), attr(6, MAC_STA), attr(52, b"tarnlet lab"),
                          attr(5, u32(2)), attr(1, u32(1)), attr(38, u32(2437)), attr(159, u32(1)),
                          attr(39, u32(1))]),
        "scan": (1, [attr(3, u32(LO)), nest(47, attr(1, MAC_AP), attr(2, u32(2437)), attr(3, u64(123456789)),
                                            attr(4, u16(100)), attr(5, u16(0x421)),
                                            attr(6, ie(0, b"tarnlet lab") + ie(1, b"\x82\x84\x8b\x96")
                                                 + ie(3, b"\x06") + ie(221, b"\x00\x50\xf2\x02")),
                                            attr(7, u32(0xFFFFF448)), attr(9, u32(1)))]),
        "scan-essid-seen": (0x11, [attr(3, u32(LO)), nest(47, attr(1, MAC_AP), attr(6, ie(0, b" ab ") + b"\x00\x20"),
                                                        attr(9, u32(0)))]),
        "station": (2, [attr(3, u32(LO)), attr(6, MAC_AP),
                        nest(21, attr(1, u32(220)), attr(7, u8(0xC4)), attr(2, u32(472)),
                             nest(8, attr(1, u16(540)), attr(5, u32(540)), attr(2, u8(7)), attr(4, b"")))]),
        # A station dump entry with every figure of core.radio: 64-bit byte counters beside the
        # 32-bit ones, a receive rate in the 16-bit field, a mesh peer link state.
        "station-dump": (2, [attr(3, u32(LO)), attr(6, MAC_STA),
                             nest(21, attr(1, u32(220)), attr(2, u32(7)), attr(3, u32(9)), attr(6, u8(4)),
                                  attr(7, u8(0xC4)), nest(8, attr(5, u32(650)), attr(2, u8(7))),
                                  attr(9, u32(31)), attr(10, u32(17)), attr(11, u32(3)), attr(12, u32(1)),
                                  attr(13, u8(0xC2)), nest(14, attr(1, u16(540))), attr(16, u32(42)),
                                  attr(23, u64((5 << 32) + 7)), attr(24, u64(1 << 40)))]),
        "survey": (3, [attr(3, u32(LO)), nest(84, attr(1, u32(2437)), attr(2, u8(0xA1)), attr(3, b""),
                                              attr(4, u64(112)), attr(5, u64(14)), attr(6, u64(3)),
                                              attr(7, u64(5)), attr(8, u32(9)))]),
        "wiphy": (4, [attr(1, u32(1)), attr(2, b"phy1\0"), attr(63, u32(0xFFFFFFFF)), attr(64, u32(500))]),
    }


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, (selector, attrs) in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([selector]) + b"".join(attrs))


if __name__ == "__main__":
    # make_corpus.py [DIR] [--big-endian]: corpus/ in the host's byte order, corpus-be/ in big-endian
    args = [a for a in sys.argv[1:] if a != "--big-endian"]
    if len(args) < len(sys.argv) - 1:
        ORDER = ">"
    here = os.path.dirname(os.path.abspath(__file__))
    main(args[0] if args else os.path.join(here, "corpus" if ORDER == "=" else "corpus-be"))
