#!/usr/bin/env python3
"""Renders the client's bundled images from two open icon sets into PNGs under client/assets/.

Run by hand when the set of images changes (not at build or test time): the PNGs and the sets'
licences are committed, so the client needs no SVG support and the build downloads nothing.

  flags: npm "flag-icons" (MIT), 4:3 flags, one PNG per two-letter code (not its "xx"
         placeholder), 80x60.
  icons: npm "@material-design-icons/svg" (Apache-2.0), filled style, white on transparent,
         96x96; the client tints them in its own colours.

Needs npm and rsvg-convert (Debian: librsvg2-bin) on the developer's machine.
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

FLAGS_PACKAGE = "flag-icons@7.6.0"
ICONS_PACKAGE = "@material-design-icons/svg@0.14.15"
# Our name -> the set's name (filled style).
ICONS = {
    "settings": "settings",
    "back": "arrow_back",
    "chevron_right": "chevron_right",
    "check": "check",
    "check_circle": "check_circle",
    "radio_unchecked": "radio_button_unchecked",
    "close": "close",
    "add_circle": "add_circle",
    "bolt": "bolt",
    "alt_route": "alt_route",
    "analytics": "analytics",
    "speed": "speed",
    "science": "science",
    "content_copy": "content_copy",
    "shield": "shield",
    "public": "public",
}
FLAG_SIZE = (80, 60)
ICON_SIZE = 96

ROOT = pathlib.Path(__file__).resolve().parent.parent
ASSETS = ROOT / "client" / "assets"


def unpack(spec: str, work: pathlib.Path) -> pathlib.Path:
    out = subprocess.run(["npm", "pack", spec, "--silent"], cwd=work, check=True,
                         capture_output=True, text=True).stdout.strip().splitlines()[-1]
    target = work / out.replace(".tgz", "")
    with tarfile.open(work / out) as archive:
        archive.extractall(target, filter="data")
    return target / "package"


def render(svg: pathlib.Path, png: pathlib.Path, width: int, height: int, white: bool) -> None:
    source = svg
    if white:
        # Material glyphs carry no fill: paint them white so the client can tint by alpha.
        text = svg.read_text()
        text = re.sub(r"<svg ", '<svg fill="#ffffff" ', text, count=1)
        source = png.with_suffix(".svg.tmp")
        source.write_text(text)
    subprocess.run(["rsvg-convert", "-w", str(width), "-h", str(height), "-o", str(png), str(source)], check=True)
    if white:
        source.unlink()


def main() -> int:
    for tool in ("npm", "rsvg-convert"):
        if not shutil.which(tool):
            print(f"{tool} is needed (rsvg-convert: apt-get install librsvg2-bin)", file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        flags_pkg = unpack(FLAGS_PACKAGE, work)
        icons_pkg = unpack(ICONS_PACKAGE, work)

        flags = ASSETS / "flags"
        shutil.rmtree(flags, ignore_errors=True)
        flags.mkdir(parents=True)
        for svg in sorted((flags_pkg / "flags" / "4x3").glob("*.svg")):
            # "xx" is the set's placeholder: the client draws its own globe for unknown codes.
            if re.fullmatch(r"[a-z]{2}", svg.stem) and svg.stem != "xx":
                render(svg, flags / f"{svg.stem}.png", *FLAG_SIZE, white=False)
        shutil.copy(flags_pkg / "LICENSE", flags / "LICENSE")

        icons = ASSETS / "icons"
        shutil.rmtree(icons, ignore_errors=True)
        icons.mkdir(parents=True)
        for ours, theirs in ICONS.items():
            render(icons_pkg / "filled" / f"{theirs}.svg", icons / f"{ours}.png", ICON_SIZE, ICON_SIZE, white=True)
        shutil.copy(icons_pkg / "LICENSE", icons / "LICENSE")
    return 0


if __name__ == "__main__":
    sys.exit(main())
