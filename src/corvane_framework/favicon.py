"""The host's tab icon, served at /favicon.ico: a white "C" on a rounded blue square, 32 by 32 pixels,
drawn here (four by four samples a pixel for smooth edges) and packed as a one-image ICO file."""
from __future__ import annotations

import functools
import math
import struct

SIZE = 32
_BLUE = (37, 99, 235)
_WHITE = (255, 255, 255)
_SAMPLES = 4


def _in_square(x: float, y: float) -> bool:
    corner = 7.0
    inner_x = min(max(x, corner), SIZE - corner)
    inner_y = min(max(y, corner), SIZE - corner)
    return math.hypot(x - inner_x, y - inner_y) <= corner


def _in_letter(x: float, y: float) -> bool:
    dx, dy = x - SIZE / 2, y - SIZE / 2
    if not 6.5 <= math.hypot(dx, dy) <= 11.5:
        return False
    return abs(math.degrees(math.atan2(dy, dx))) > 42  # the opening of the C, to the right


def _pixel(col: int, row: int) -> tuple[int, int, int, int]:
    square = letter = 0
    for i in range(_SAMPLES):
        for j in range(_SAMPLES):
            x, y = col + (i + 0.5) / _SAMPLES, row + (j + 0.5) / _SAMPLES
            if _in_square(x, y):
                square += 1
                letter += _in_letter(x, y)
    if not square:
        return 0, 0, 0, 0
    share = letter / square
    r, g, b = (round(c * (1 - share) + w * share) for c, w in zip(_BLUE, _WHITE))
    return r, g, b, round(255 * square / _SAMPLES ** 2)


@functools.lru_cache(maxsize=1)
def favicon_ico() -> bytes:
    """The ICO file: header, one directory entry, then a 32-bit BMP (rows bottom-up, BGRA) and its
    all-clear AND mask; the alpha channel carries the shape."""
    pixels = bytearray()
    for row in reversed(range(SIZE)):
        for col in range(SIZE):
            r, g, b, a = _pixel(col, row)
            pixels += bytes((b, g, r, a))
    mask = bytes(SIZE * ((SIZE + 31) // 32) * 4)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = info + bytes(pixels) + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image
