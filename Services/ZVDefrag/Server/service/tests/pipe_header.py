#!/usr/bin/env python3
"""Encodes and decodes pipe message headers with struct alone, as a check that is independent of
the service's own code. Reads lines from stdin:
  encode magic minor major header_size connection_id message_id part_count part_index total_size
         part_size code param result reserved      -> 128 hex digits
  decode <128 hex digits>                          -> the same fields as decimal numbers
"""
import struct
import sys

HEADER = struct.Struct("<8sHHIQQIIIIIIII")
assert HEADER.size == 64


def encode(fields):
    magic = fields[0].encode("ascii")
    return HEADER.pack(magic, *(int(f) for f in fields[1:])).hex()


def decode(text):
    values = HEADER.unpack(bytes.fromhex(text))
    return " ".join([values[0].decode("ascii", "replace")] + [str(v) for v in values[1:]])


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "encode":
        print(encode(words[1:]))
    elif words[0] == "decode":
        print(decode(words[1]))
    else:
        sys.exit("unknown command: " + words[0])
