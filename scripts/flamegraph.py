#!/usr/bin/env python3
"""Draws folded stacks (one "frame;frame;frame count" per line, as vboard --profile writes them) as
a flame graph in SVG: each frame a box as wide as its share of the cycles, callers below callees.
Hover a box for its name, cycles and share.

    scripts/flamegraph.py profile.folded > profile.svg
    scripts/flamegraph.py --title "The light, 60 s" --busy profile.folded > busy.svg
"""
import argparse
import html
import sys
import zlib


def read_folded(lines):
    root = {"name": "all", "cycles": 0, "children": {}}
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if not line:
            continue
        stack, sep, count = line.rpartition(" ")
        if not sep or not count.isdigit():
            raise ValueError(f"line {number}: expected 'frame;frame count', got {line!r}")
        cycles = int(count)
        node = root
        node["cycles"] += cycles
        for frame in stack.split(";"):
            node = node["children"].setdefault(frame, {"name": frame, "cycles": 0, "children": {}})
            node["cycles"] += cycles
    return root


def colour(name):
    # Handlers (their stacks start with "[...]") in blue, the rest in warm colours, stable per name.
    h = zlib.crc32(name.encode())
    if name.startswith("["):
        return f"rgb({80 + h % 40},{140 + h % 60},{220 + h % 35})"
    return f"rgb({205 + h % 50},{90 + (h >> 8) % 120},{40 + (h >> 16) % 40})"


def draw(root, title, width, min_share):
    frame_h, top = 18, 40
    boxes = []

    def depth_of(node):
        return 1 + max((depth_of(c) for c in node["children"].values()), default=0)

    depth = depth_of(root)
    height = top + depth * frame_h + 10
    total = max(root["cycles"], 1)

    def walk(node, x, level):
        w = width * node["cycles"] / total
        if node["cycles"] / total < min_share:
            return
        y = height - 10 - (level + 1) * frame_h
        boxes.append((x, y, w, node))
        cx = x
        for child in sorted(node["children"].values(), key=lambda c: c["name"]):
            walk(child, cx, level + 1)
            cx += width * child["cycles"] / total

    walk(root, 0.0, 0)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="monospace" font-size="11">',
           f'<rect width="100%" height="100%" fill="#f8f8f4"/>',
           f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">{html.escape(title)}</text>']
    for x, y, w, node in boxes:
        share = 100.0 * node["cycles"] / total
        tip = f'{node["name"]}: {node["cycles"]:,} cycles ({share:.2f} %)'
        out.append(f'<g><title>{html.escape(tip)}</title>'
                   f'<rect x="{x:.2f}" y="{y}" width="{max(w - 0.5, 0.1):.2f}" height="{frame_h - 1}" '
                   f'fill="{colour(node["name"])}" rx="2"/>')
        chars = int(w / 7)
        if chars >= 3:
            label = node["name"] if len(node["name"]) <= chars else node["name"][: chars - 2] + ".."
            out.append(f'<text x="{x + 3:.2f}" y="{y + 13}">{html.escape(label)}</text>')
        out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folded", nargs="?", help="the folded stacks (default: standard input)")
    parser.add_argument("--title", default="cycles by call stack")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--min-share", type=float, default=0.0,
                        help="leave out frames below this share of all cycles (e.g. 0.001)")
    parser.add_argument("--busy", action="store_true",
                        help="leave out the idle wait (the [idle] frames): where the busy cycles go")
    args = parser.parse_args()
    try:
        with (open(args.folded) if args.folded else sys.stdin) as f:
            lines = [l for l in f if not (args.busy and l.rpartition(" ")[0].endswith("[idle]"))]
            root = read_folded(lines)
    except (OSError, ValueError) as e:
        print(f"flamegraph: {e}", file=sys.stderr)
        return 2
    if root["cycles"] == 0:
        print("flamegraph: no cycles in the input", file=sys.stderr)
        return 2
    sys.stdout.write(draw(root, args.title, args.width, args.min_share))
    return 0


if __name__ == "__main__":
    sys.exit(main())
