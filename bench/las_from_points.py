#!/usr/bin/python3
"""Writes a point set as LAS 1.2 (point format 3, with RGB), for trying
surfrecon's LAS reader on real scans and for timing it beside PLY.

    bench/las_from_points.py INPUT OUTPUT.las [--scale S] [--ply OUTPUT.ply]

INPUT is binary little-endian PLY whose vertices have x y z as float or
double (other properties are skipped), or xyz text. The coordinates are
stored at the scale S (0.01 by default: centimetres, or hundredths of a
foot), offset to the points' lowest corner rounded down; the colour is a
ramp of height, in 16-bit values, so that the reader's scaling is tried
too. With --ply, the same stored coordinates are written as binary PLY of
doubles, so that both files hold exactly the same points.
"""
import argparse
import math
import struct
import sys

PLY_TYPES = {'char': 'b', 'int8': 'b', 'uchar': 'B', 'uint8': 'B', 'short': 'h', 'int16': 'h',
             'ushort': 'H', 'uint16': 'H', 'int': 'i', 'int32': 'i', 'uint': 'I', 'uint32': 'I',
             'float': 'f', 'float32': 'f', 'double': 'd', 'float64': 'd'}


def read_ply(data):
    end = data.index(b'end_header\n') + len(b'end_header\n')
    lines = data[:end].decode('ascii').splitlines()
    if 'format binary_little_endian 1.0' not in lines:
        sys.exit('only binary little-endian PLY is read')
    count, properties, in_vertex = 0, [], False
    for line in lines:
        words = line.split()
        if words[:1] == ['element']:
            in_vertex = words[1] == 'vertex'
            if in_vertex:
                count = int(words[2])
        elif words[:1] == ['property'] and in_vertex:
            properties.append((words[2], PLY_TYPES[words[1]]))
    layout = '<' + ''.join(kind for _, kind in properties)
    names = [name for name, _ in properties]
    at = [names.index(axis) for axis in 'xyz']
    size = struct.calcsize(layout)
    points = []
    for values in struct.iter_unpack(layout, data[end:end + count * size]):
        points.append((values[at[0]], values[at[1]], values[at[2]]))
    return points


def read_xyz(text):
    points = []
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 3 and not words[0].startswith('#'):
            points.append(tuple(float(w) for w in words[:3]))
    return points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('input')
    parser.add_argument('output')
    parser.add_argument('--scale', type=float, default=0.01)
    parser.add_argument('--ply')
    arguments = parser.parse_args()
    data = open(arguments.input, 'rb').read()
    points = read_ply(data) if data.startswith(b'ply\n') else read_xyz(data.decode())
    scale = arguments.scale
    offset = [math.floor(min(p[a] for p in points)) for a in range(3)]
    stored = [tuple(round((p[a] - offset[a]) / scale) for a in range(3)) for p in points]
    low, high = min(s[2] for s in stored), max(s[2] for s in stored)
    lows = [min(s[a] for s in stored) * scale + offset[a] for a in range(3)]
    highs = [max(s[a] for s in stored) * scale + offset[a] for a in range(3)]

    header = bytearray(227)
    header[0:4] = b'LASF'
    header[24], header[25] = 1, 2
    header[26:26 + 9] = b'surfrecon'
    header[58:58 + 23] = b'bench/las_from_points.py'[:23]
    struct.pack_into('<HIIBHI', header, 94, 227, 227, 0, 3, 34, len(points))
    struct.pack_into('<3d3d', header, 131, scale, scale, scale, *offset)
    struct.pack_into('<6d', header, 179, highs[0], lows[0], highs[1], lows[1], highs[2], lows[2])
    record = struct.Struct('<iiiHBBbBH d HHH')
    assert record.size == 34
    with open(arguments.output, 'wb') as out:
        out.write(header)
        chunk = bytearray()
        for s in stored:
            level = (s[2] - low) / max(1, high - low)
            red, green, blue = (int(65535 * level), int(65535 * (1 - abs(2 * level - 1))), int(65535 * (1 - level)))
            chunk += record.pack(s[0], s[1], s[2], 0, 0x09, 0, 0, 0, 0, 0.0, red, green, blue)
            if len(chunk) > 1 << 22:
                out.write(chunk)
                chunk = bytearray()
        out.write(chunk)
    if arguments.ply:
        with open(arguments.ply, 'wb') as out:
            out.write(('ply\nformat binary_little_endian 1.0\nelement vertex %d\n'
                       'property double x\nproperty double y\nproperty double z\nend_header\n'
                       % len(points)).encode())
            out.write(b''.join(struct.pack('<3d', *(s[a] * scale + offset[a] for a in range(3)))
                               for s in stored))


if __name__ == '__main__':
    main()
