"""A whole job as a blind operator does it, keyboard only, heard through Orca.

Keys go in through the X server (xdotool), as a keyboard's would; what Orca
says is read from its debug log, with the time it said it. Each step waits,
with a generous bound, for what the operator must hear; the log of what was
said, and how long after its key, is printed for whoever compares runs.

    orca_job.py ORCA_DEBUG_LOG

ORCA_POLL_SECONDS (60 unless set) is how long the job polls between its two
visits to the log: a minute's rows at 100 ms are what once kept Orca
counting the log's rows for seconds.
"""
import datetime
import os
import re
import subprocess
import sys
import time

SPOKEN = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+) - SPEECH OUTPUT: '(.*?)'\s*(\{.*)?$")
# A log row as Orca speaks it: its message, then its time of day.
ROW = re.compile(r"(read at |, )\d\d:\d\d:\d\d\.?$")


def seconds_of_day(hours, minutes, seconds):
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def now():
    t = datetime.datetime.now()
    return seconds_of_day(t.hour, t.minute, t.second + t.microsecond / 1e6)


class Orca:
    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.heard = []  # (when, text)
        self.keys = 0

    def take_in(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                lines = f.readlines()
        except FileNotFoundError:
            return
        # A line still being written waits for the next look.
        if lines and not lines[-1].endswith(b"\n"):
            lines.pop()
        self.offset += sum(len(line) for line in lines)
        for line in lines:
            m = SPOKEN.match(line.decode("utf-8", errors="replace").rstrip("\r\n"))
            if m:
                self.heard.append((seconds_of_day(m.group(1), m.group(2), m.group(3)), m.group(4)))

    def key(self, *keys):
        self.take_in()
        mark = len(self.heard)
        for k in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", k], check=True)
            self.keys += 1
        return mark, now()

    def type(self, text):
        self.take_in()
        mark = len(self.heard)
        subprocess.run(["xdotool", "type", "--delay", "120", text], check=True)
        self.keys += len(text)
        return mark, now()

    def wait_for(self, pattern, since, what, bound=15):
        mark, sent = since
        deadline = time.time() + bound
        while time.time() < deadline:
            self.take_in()
            for when, text in self.heard[mark:]:
                if re.search(pattern, text):
                    print("  heard %.2f s after the key: %r" % (when - sent, text), flush=True)
                    return when - sent, text
            time.sleep(0.05)
        said = [t for _, t in self.heard[mark:]]
        print("FAIL: %s: not heard within %d s; heard %r" % (what, bound, said), flush=True)
        sys.exit(1)


def main():
    orca = Orca(sys.argv[1])
    poll_seconds = float(os.environ.get("ORCA_POLL_SECONDS", "60"))

    print("the window opens", flush=True)
    orca.wait_for(r"Modbus RTU Client", (0, now()), "the window", bound=30)
    # The window opens in Slave Address: Qt 5 has Orca say so; under Qt 6
    # Orca says only the field's text selected by the key.
    orca.wait_for(r"Slave Address|^selected", orca.key("alt+a"), "the first field")

    print("port and baud rate", flush=True)
    orca.wait_for(r"COM Port", orca.key("alt+p"), "the port list")
    orca.wait_for(r"Baudrate", orca.key("alt+b"), "the baud rate list")

    print("Connect", flush=True)
    orca.wait_for(r"Connected successfully", orca.key("alt+c"), "Connect's outcome")

    print("Read", flush=True)
    read_took, _ = orca.wait_for(r"Read successful: 0000H \d+, 0001H", orca.key("alt+r"),
                                 "the values read")

    print("Write 55 to register 5", flush=True)
    orca.wait_for(r"Write Value", orca.key("alt+v"), "the value field")
    orca.type("55")
    orca.wait_for(r"Write Register", orca.key("Tab"), "the register field")
    orca.type("5")
    orca.wait_for(r"Wrote 55 to register 0005H", orca.key("alt+w"), "the write's outcome")
    orca.wait_for(r"Read successful: .*0005H 55\b", orca.key("alt+r"), "the value read back")

    print("Poll", flush=True)
    orca.wait_for(r"Polling started, every 100 ms", orca.key("alt+s"), "polling started")
    first_visit, first_row = orca.wait_for(ROW.pattern, orca.key("alt+l"), "a row of the log")
    orca.wait_for(r"Slave Address", orca.key("alt+a"), "back to the slave address")
    print("  polling for %g s" % poll_seconds, flush=True)
    time.sleep(poll_seconds)
    last_visit, last_row = orca.wait_for(ROW.pattern, orca.key("alt+l"), "the newest row")
    if last_row == first_row:
        print("FAIL: back on the log, the row heard is the one heard before: %r" % last_row)
        sys.exit(1)
    orca.wait_for(r"Polling stopped", orca.key("alt+s"), "polling stopped")

    print("An error: slave 7 is not there", flush=True)
    orca.wait_for(r"Slave Address", orca.key("alt+a"), "the slave address")
    orca.type("7")
    orca.wait_for(r"Read error: no response from slave 7", orca.key("alt+r"), "the error's cause",
                  bound=30)

    print("Disconnect", flush=True)
    orca.wait_for(r"Disconnected", orca.key("alt+d"), "Disconnect's outcome")

    print("keys: %d; read to values heard: %.2f s; into the log while polling: %.2f s at the "
          "start, %.2f s after %g s" % (orca.keys, read_took, first_visit, last_visit, poll_seconds))
    # Generous bounds, to catch a reader that falls behind, not to time it
    # (the log's 256 items that keep it up are test_accessibility's).
    if read_took > 20:
        print("FAIL: the values read were heard %.2f s after Read" % read_took)
        sys.exit(1)
    if last_visit > 10:
        print("FAIL: the log took %.2f s to be heard after %g s of polling" % (last_visit,
                                                                             poll_seconds))
        sys.exit(1)
    if orca.keys > 70:
        print("FAIL: the job took %d keys" % orca.keys)
        sys.exit(1)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
