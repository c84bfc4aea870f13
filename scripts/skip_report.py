#!/usr/bin/python3
"""Counts the tests GoogleTest skipped in the result folders given, lists each with its reason,
and fails when one skipped for a reason this machine is not allowed to lack.

ctest reports a skipped case as passed; this is where a skip becomes visible.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET

# What a CI machine may lack, each with why; any other skip is a fault of the suite or the setup.
ALLOWED = [
    ("the kernel refuses loop mounts here",
     "containers often have no /dev/loop-control; only the mount is skipped"),
    ("cannot mount a small file system here",
     "the same: a loop or tmpfs mount the container does not permit"),
    ("tmpfs mount not permitted",
     "a container without CAP_SYS_ADMIN cannot mount a tmpfs"),
    ("file system without user extended attributes",
     "overlay or tmpfs build folders may refuse user.* attributes"),
    ("/dev/full cannot be opened here",
     "minimal containers may have no /dev/full"),
    ("seccomp filters not permitted",
     "a sandbox may forbid its processes seccomp(2), which makes a full disk without a mount"),
    ("IPC namespaces not permitted here",
     "a container without CAP_SYS_ADMIN cannot make the IPC namespace a full set table is made in"),
    ("pkexec is installed on this machine",
     "a desktop machine may have polkit's pkexec; a missing one cannot be shown there"),
]


def skipped_cases(folder):
    for path in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            yield path, "<unreadable result file>", "cannot parse %s: %s" % (path, e)
            continue
        for case in root.iter("testcase"):
            skip = case.find("skipped")
            if skip is None:
                continue
            name = "%s.%s" % (case.get("classname"), case.get("name"))
            reason = (skip.get("message") or "").split("\n", 1)[-1].strip()
            yield os.path.basename(path)[:-4], name, reason


def main():
    total = 0
    refused = []
    for folder in sys.argv[1:]:
        for binary, name, reason in skipped_cases(folder):
            total += 1
            allowed = any(text in reason for text, _ in ALLOWED)
            print("skipped: %s %s: %s%s" % (binary, name, reason, "" if allowed else "  [NOT ALLOWED]"))
            if not allowed:
                refused.append(name)
    print("%d test(s) skipped" % total)
    if refused:
        print("error: %d skip(s) for a reason not in the allowed list of scripts/skip_report.py"
              % len(refused))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
