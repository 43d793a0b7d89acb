"""Renders the application's icon and product image: render_images.py RESOURCES OUTPUT_FOLDER"""

import io
import subprocess
import sys
from pathlib import Path

from PIL import Image

ICON_SIZES = [256, 64, 48, 40, 32, 24, 20, 16]
LARGEST_SIMPLE_ICON = 32
PRODUCT_SIZE = 1500


def render(svg, size):
    command = ["rsvg-convert", f"--width={size}", f"--height={size}", svg]
    return Image.open(io.BytesIO(subprocess.check_output(command))).convert("RGBA")


def main(resources, output):
    output.mkdir(parents=True, exist_ok=True)
    render(resources / "product.svg", PRODUCT_SIZE).save(output / "product.png")
    largest, *others = (
        render(resources / ("icon.svg" if size <= LARGEST_SIMPLE_ICON else "product.svg"), size)
        for size in ICON_SIZES
    )
    largest.save(output / "pelmar.ico", sizes=[(s, s) for s in ICON_SIZES], append_images=others)


if __name__ == "__main__":
    main(*map(Path, sys.argv[1:]))
