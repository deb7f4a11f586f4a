"""What the commands share: one-line errors, loading a checkpoint with a
clear message, and progress on stderr.

A command reports bad input as one line on stderr, `lumivox-NAME: error:
...`, and exits with status 2 (argparse's own status for bad arguments);
a traceback is for faults of the program, not of its input.
"""
import argparse
import sys


class UsageError(Exception):
    """Bad input a command reports as one line and exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse whose errors are one line (pointing at --help), not the usage
    text followed by the error."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def run(prog, main, argv=None):
    """Runs `main(argv)`, turning a UsageError into one line and exit status 2."""
    try:
        return main(argv)
    except UsageError as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        raise SystemExit(2) from None


def load_checkpoint(path):
    """(field, occupancy, config) of a checkpoint, or a UsageError naming the
    file and what is wrong with it."""
    from pathlib import Path

    from lumivox_app.field import model as models

    path = Path(path)
    if not path.exists():
        raise UsageError(f"checkpoint {path}: no such file")
    if not path.is_file():
        raise UsageError(f"checkpoint {path}: not a file")
    try:
        return models.load_checkpoint(path)
    except models.CheckpointError as e:  # names the file and what is wrong with it
        raise UsageError(f"checkpoint {e}") from None


def progress(total, what, quiet=False):
    """A progress bar on stderr over `total` items of `what` (frames,
    chunks); a line now and then where stderr is no terminal."""
    from tqdm import tqdm

    return tqdm(total=total, unit=what, file=sys.stderr, disable=quiet, dynamic_ncols=True,
                mininterval=0.5 if sys.stderr.isatty() else 5.0, leave=True)
