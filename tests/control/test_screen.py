"""End to end: the board gives each display's current frame, as the GUI hands it to the display
path, as PNG over the control socket (base64 in the answer, or written to a path)."""
import base64
import struct
import zlib


def png_pixels(data):
    """Width, height, colour type and the unfiltered rows of an 8-bit PNG without interlace."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        assert zlib.crc32(kind + body) == crc
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = ihdr
    assert depth == 8 and interlace == 0
    bpp = 3 if colour == 2 else 1
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, corner = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, colour, rows


def test_each_display_gives_its_frame_as_png(launch, tmp_path):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    device.wait_until(lambda: device.call("screen", display="back")["ok"], what="the back display's first frame")
    device.wait_until(lambda: device.call("screen", display="front")["ok"], what="the front display's first frame")
    for name, size, colour in (("front", (72, 16), 2), ("back", (160, 80), 0)):
        reply = device.call("screen", display=name)
        assert (reply["width"], reply["height"]) == size and reply["frames"] >= 1
        width, height, got_colour, rows = png_pixels(base64.b64decode(reply["png"]))
        assert (width, height, got_colour) == (*size, colour) and len(rows) == size[1]
        path = tmp_path / f"{name}.png"
        written = device.call("screen", display=name, path=str(path))
        assert written["ok"] and written["path"] == str(path)
        assert png_pixels(path.read_bytes())[:2] == size


def test_bad_requests_get_a_clear_error(launch, tmp_path):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    assert "front" in device.call("screen", display="side")["error"]
    assert not device.call("screen", display=0)["ok"]
    device.wait_until(lambda: device.call("screen", display="back")["ok"], what="the back display's first frame")
    assert "cannot write" in device.call("screen", display="back", path=str(tmp_path / "no" / "such.png"))["error"]
