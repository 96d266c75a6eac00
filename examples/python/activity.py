#!/usr/bin/env python3
"""Activity of a camera stream file, frame by frame.

Reads a Kestrova stream file through the module and writes one PNG: the
activity of every picture over time (the mean absolute difference of its
luma from the picture before, in grey levels), with the changes of the
stream's user data marked and labelled, pictures after damage marked red,
and below it a contact sheet of the most active pictures.

    examples/python/activity.py camera.kst -o activity.png [--top 8]

Needs numpy and matplotlib (Debian: python3-numpy, python3-matplotlib) and
the kestrova package (pip install python/, or PYTHONPATH=python) with the
module: installed, or KESTROVA_LIBRARY_DIR=build/lib.
"""

import argparse
import heapq
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kestrova  # noqa: E402

THUMB_WIDTH = 240
CANDIDATES = 4  # pictures kept per place on the sheet, to choose apart in time
MIN_GAP_SECONDS = 0.5  # the sheet's pictures are this far apart where they can be


def choose(candidates, top):
    """The `top` most active candidates, at least MIN_GAP_SECONDS apart
    where there are enough of them, in the order of the stream."""
    chosen = []
    for entry in sorted(candidates, reverse=True):
        if len(chosen) < top and all(abs(entry[2] - c[2]) >= MIN_GAP_SECONDS for c in chosen):
            chosen.append(entry)
    for entry in sorted(candidates, reverse=True):
        if len(chosen) < top and entry not in chosen:
            chosen.append(entry)
    return sorted(chosen, key=lambda e: e[1])


def measure(path, top):
    """Times, activities, user-data changes, damage marks and the `top` most
    active pictures (as small RGB images) of one stream file."""
    times, activity, changes, damaged = [], [], [], []
    best = []  # a heap of (activity, index, time, thumbnail)
    previous, user = None, ("", (0, 0))  # no user data yet, as kestrova-decode counts its changes
    with kestrova.open(path, damage="warn") as stream:
        fps = float(stream.info.fps)
        for p in stream:
            t = p.time_ms / 1000 if p.time_ms is not None else p.index / fps
            y = p.y.astype(np.int16)
            a = float(np.abs(y - previous).mean()) if previous is not None and previous.shape == y.shape else 0.0
            previous = y
            times.append(t)
            activity.append(a)
            if (p.user_text, p.user_values) != user:
                user = (p.user_text, p.user_values)
                changes.append((t, p.user_text or "(no text)", p.user_values))
            if p.after_damage:
                damaged.append(t)
            keep = top * CANDIDATES
            if len(best) < keep or a > best[0][0]:
                step = max(1, p.width // THUMB_WIDTH)
                entry = (a, p.index, t, p.to_rgb()[::step, ::step])
                (heapq.heappush if len(best) < keep else heapq.heapreplace)(best, entry)
    return np.array(times), np.array(activity), changes, damaged, choose(best, top), stream


def draw(path, output, top):
    times, activity, changes, damaged, best, stream = measure(path, top)
    columns = min(4, max(1, len(best)))
    rows = (len(best) + columns - 1) // columns
    figure = plt.figure(figsize=(12, 4 + 2.6 * rows), layout="constrained")
    grid = figure.add_gridspec(1 + rows, columns, height_ratios=[1.6] + [1] * rows)

    plot = figure.add_subplot(grid[0, :])
    plot.plot(times, activity, color="#1f5fa8", linewidth=1.2)
    plot.fill_between(times, activity, color="#1f5fa8", alpha=0.15)
    top_line = activity.max() if len(activity) else 1
    for t, text, values in changes:
        plot.axvline(t, color="#d08000", linestyle="--", linewidth=1)
        plot.annotate(
            f"{text} {values[0]},{values[1]}",
            (t, top_line),
            xytext=(3, -2),
            textcoords="offset points",
            rotation=90,
            va="top",
            fontsize=8,
            color="#805000",
        )
    for t in damaged:
        plot.axvline(t, color="#c00000", linewidth=2)
    for a, index, t, _ in best:
        plot.plot(t, a, "o", color="#c03030", markersize=4)
    plot.set_xlabel("time (s)")
    plot.set_ylabel("mean |ΔY| (grey levels)")
    plot.set_xlim(times[0] if len(times) else 0, times[-1] if len(times) else 1)
    plot.set_ylim(0, top_line * 1.05 + 0.1)
    plot.set_title(
        f"{pathlib.Path(path).name}: {len(times)} pictures, {stream.info.width}x{stream.info.height} "
        f"at {stream.info.fps} fps; dashed: user data changes" + ("; red: after damage" if damaged else "")
    )
    plot.grid(alpha=0.3)

    for i, (a, index, t, thumb) in enumerate(best):
        cell = figure.add_subplot(grid[1 + i // columns, i % columns])
        cell.imshow(thumb, interpolation="bilinear")
        cell.set_title(f"#{index}  {t:.2f} s  activity {a:.1f}", fontsize=9)
        cell.axis("off")
    figure.savefig(output, dpi=80)
    plt.close(figure)
    return len(times), len(changes), len(best)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[1], formatter_class=argparse.RawTextHelpFormatter
    )
    parser.add_argument("stream", help="the stream file (- for standard input)")
    parser.add_argument("-o", "--output", help="the PNG to write (default: STREAM-activity.png)")
    parser.add_argument("--top", type=int, default=8, help="pictures on the contact sheet (default 8)")
    options = parser.parse_args(argv)
    if options.top < 1:
        parser.error("--top wants 1 or more")
    output = options.output or (pathlib.Path(options.stream).stem + "-activity.png")
    try:
        pictures, changes, shown = draw(options.stream, output, options.top)
    except kestrova.KestrovaError as e:
        print(f"activity.py: {e}", file=sys.stderr)
        return 2
    print(f"{output}: {pictures} pictures, {changes} user-data change(s), the {shown} most active shown")
    return 0


if __name__ == "__main__":
    sys.exit(main())
