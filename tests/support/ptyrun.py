#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of a given width and records what it
writes there, byte for byte, the way a terminal would receive it.

    ptyrun.py COLUMNS TRANSCRIPT TIMEOUT_SECONDS COMMAND [ARG...]

The command's standard input, output and error are all the terminal (as
when a person runs it), the window size is set before it starts, and the
exit status is the command's own (124 when it ran out of time).
"""

import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    columns, transcript, limit = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    command = sys.argv[4:]

    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)

    deadline = time.monotonic() + limit
    timed_out = False
    with open(transcript, "wb") as record:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                os.killpg(child.pid, signal.SIGKILL)
                break
            ready, _, _ = select.select([master], [], [], min(left, 1.0))
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            record.write(chunk)
    os.close(master)
    status = child.wait()
    if timed_out:
        sys.exit(124)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
