#!/usr/bin/env python3
"""Makes the user guide's pictures from screenshots of the page.

    make_images.py SCREENSHOT_DIR DOCUMENTATION_DIR

Each guide-NAME.png that scripts/streamcask-screenshots took becomes NAME.svg:
the screenshot embedded unchanged (as PNG data) in an SVG of its size, so the
guide's pictures are what the page really looks like and scale in a browser.
"""
import base64
import pathlib
import struct
import sys

PICTURES = ["gui1", "gui2", "newfile", "uploadfile", "downloadfile"]


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def svg(png: bytes) -> str:
    width, height = png_size(png)
    encoded = base64.b64encode(png).decode("ascii")
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
        f'width="{width}" height="{height}" viewBox="0 0 {width} {height}">\n'
        f'<image width="{width}" height="{height}" xlink:href="data:image/png;base64,{encoded}"/>\n'
        f"</svg>\n"
    )


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    shots, docs = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    for name in PICTURES:
        source = shots / f"guide-{name}.png"
        target = docs / f"{name}.svg"
        target.write_text(svg(source.read_bytes()), encoding="ascii")
        print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
