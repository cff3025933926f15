"""What the driver shows while it runs, as the surfrecon program does: on a
terminal, a bar of the tiles done, their points and the time left; with -v,
a line for each stage, into any stream; with -q, nothing but errors."""

import sys
import time


def clock(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class Progress:
    WIDTH = 24  # characters of the bar

    def __init__(self, quiet, verbose, stream=None):
        self.stream = stream or sys.stderr
        self.verbose = verbose and not quiet
        self.bar = not quiet and self.stream.isatty()
        self.started = time.monotonic()
        self.shown = False

    def stage(self, text):
        """A stage's line, with -v."""
        if self.verbose:
            self.clear()
            print(f"{text} ({time.monotonic() - self.started:.2f} s)", file=self.stream, flush=True)

    def tiles(self, what, done, total, points, all_points, since):
        """The bar: `done` of `total` tiles `what` (measured, meshed),
        `points` of `all_points` of their own, the time left at the rate so
        far (from `since`)."""
        if not self.bar:
            return
        filled = self.WIDTH * done // max(total, 1)
        left = "--:--:--"
        if points:
            elapsed = time.monotonic() - since
            left = clock(elapsed * (all_points - points) / points)
        line = (f"{what} [{'#' * filled}{'.' * (self.WIDTH - filled)}] {done}/{total} tiles, "
                f"{points:,} of {all_points:,} points, ETA {left}")
        self.stream.write("\r" + line + "\x1b[K")
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False
