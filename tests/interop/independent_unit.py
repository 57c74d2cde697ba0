#!/usr/bin/env python3
"""A unit written from the protocol description alone, to show that the tool finds and drives
any program speaking it, not just the unit that grew up beside it. Standard library only."""

import argparse
import os
import re
import signal
import socket
import sys

REPORT_LENGTH = 11  # data bytes of every report; the report id comes on top

DESCRIPTOR = bytes([
    0x06, 0x00, 0xFF,  # Usage Page (vendor defined)
    0x09, 0x01,        # Usage
    0xA1, 0x01,        # Collection (Application)
    0x15, 0x00,        #   Logical Minimum 0
    0x26, 0xFF, 0x00,  #   Logical Maximum 255
    0x75, 0x08,        #   Report Size 8
    0x85, 0x01,        #   Report ID 1
    0x95, REPORT_LENGTH,
    0x09, 0x01,
    0x81, 0x02,        #   Input (Data, Var, Abs)
    0x85, 0x02,        #   Report ID 2
    0x95, REPORT_LENGTH,
    0x09, 0x02,
    0x81, 0x02,        #   Input (Data, Var, Abs)
    0x85, 0x01,        #   Report ID 1
    0x95, REPORT_LENGTH,
    0x09, 0x03,
    0x91, 0x02,        #   Output (Data, Var, Abs)
    0xC0,              # End Collection
])

CMD_READ_MEMORY = 0x04
REPLY_ID = 0x02
NV_START, NV_END = 0x8000, 0x8100  # non-volatile block; its reply tags carry no high byte


class Terminated(Exception):
    pass


def on_term(signum, frame):
    # Raising out of the blocked accept/recv is what lets the finally blocks close the
    # connection and take the socket file away.
    raise Terminated()


def build_memory(boot_pid, major, minor):
    memory = bytearray(0x10000)
    memory[NV_START:NV_END] = b"\xff" * (NV_END - NV_START)
    memory[0x8100] = boot_pid & 0xFF
    memory[0x8101] = boot_pid >> 8
    memory[0x1012] = minor
    memory[0x1013] = major
    return memory


def memory_reply(memory, address):
    tag = (address + 8) & 0xFFFF
    if NV_START <= address < NV_END:
        tag &= 0x00FF
    data = bytes(memory[(address + i) & 0xFFFF] for i in range(8))
    return bytes([REPLY_ID, 8, tag & 0xFF, tag >> 8]) + data


def serve(conn, memory, log):
    conn.sendall(DESCRIPTOR)
    while True:
        report = conn.recv(4096)
        if not report:
            return
        log.write(" ".join("%02X" % b for b in report) + "\n")
        log.flush()
        if len(report) >= 4 and report[1] == CMD_READ_MEMORY:
            conn.sendall(memory_reply(memory, report[2] | (report[3] << 8)))
        # Writes and the other commands only need to be seen in the log.


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--vendor", required=True, type=lambda s: int(s, 0))
    parser.add_argument("--product", default=0xB695, type=lambda s: int(s, 0))
    parser.add_argument("--label", default="independent")
    parser.add_argument("--log", required=True)
    parser.add_argument("--boot-pid", default=0xB699, type=lambda s: int(s, 0))
    parser.add_argument("--firmware", default="1.3")
    args = parser.parse_args()
    if not re.fullmatch(r"[A-Za-z0-9_-]{1,32}", args.label):
        parser.error("label must be 1 to 32 of A-Za-z0-9_-")
    major, minor = (int(part) for part in args.firmware.split("."))

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)

    memory = build_memory(args.boot_pid, major, minor)
    name = "%04x-%04x-%s.sock" % (args.vendor, args.product, args.label)
    final_path = os.path.join(args.dir, name)
    # Bound and listening under a name the tool ignores, then renamed: the tool must never see
    # the socket file before connections to it are accepted.
    staging_path = os.path.join(args.dir, ".staging-%d" % os.getpid())

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    published = None
    try:
        with open(args.log, "w", encoding="ascii") as log:
            listener.bind(staging_path)
            published = staging_path
            listener.listen(4)
            os.rename(staging_path, final_path)
            published = final_path
            while True:
                conn, _ = listener.accept()
                try:
                    serve(conn, memory, log)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the tool went away; wait for the next connection
                finally:
                    conn.close()
    except Terminated:
        return 0
    finally:
        listener.close()
        if published is not None:
            try:
                os.unlink(published)
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    sys.exit(main())
