#!/usr/bin/env python3
"""Sends scripting commands to a running Audacity through mod-script-pipe.

usage: audacity-pipe.py SECONDS COMMAND...

Prints each command and Audacity's answer; exits 1 when a command does not finish
with "BatchCommand finished: OK" or gets no answer within SECONDS.
"""
import os
import select
import sys
import time

FINISHED = b"BatchCommand finished: "


def main():
    limit = float(sys.argv[1])
    uid = os.getuid()
    # Audacity opens its answer pipe first, then the command pipe; opening the answer
    # pipe without waiting lets either order of opening meet.
    answers = os.open(f"/tmp/audacity_script_pipe.from.{uid}", os.O_RDONLY | os.O_NONBLOCK)
    commands = os.open(f"/tmp/audacity_script_pipe.to.{uid}", os.O_WRONLY)
    for command in sys.argv[2:]:
        os.write(commands, (command + "\n").encode())
        answer = b""
        deadline = time.monotonic() + limit
        while FINISHED not in answer or not answer.endswith(b"\n\n"):
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([answers], [], [], max(0.0, remaining))
            if not ready or remaining <= 0:
                print(f"> {command}\nno answer within {limit} s")
                return 1
            chunk = os.read(answers, 65536)
            if not chunk:
                time.sleep(0.05)  # Audacity has not opened its end yet
                continue
            answer += chunk
        text = answer.decode(errors="replace").strip()
        print(f"> {command}\n{text}")
        if not text.endswith(FINISHED.decode() + "OK"):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
