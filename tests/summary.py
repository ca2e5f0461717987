"""One summary line over every suite that ran (ctest's JUnit files), then
the tests skipped, each with the reason it gave.
    summary.py JUNIT_FILE...    (files that do not exist are left out)"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def reason(case):
    output = (case.findtext("system-out") or "").splitlines()
    lines = [line.strip() for line in output if line.strip()]
    # GoogleTest: "file:line: Skipped" and the message on the next line.
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1]
    for line in reversed(lines):
        if not line.startswith("[") and not line.startswith("Note:"):
            return line
    skipped = case.find("skipped")
    return skipped.get("message", "no reason given") if skipped is not None else "no reason given"


def main(files):
    passed = failed = 0
    skipped = []
    for name in files:
        if not os.path.exists(name):
            continue
        for case in ElementTree.parse(name).getroot().iter("testcase"):
            status = case.get("status")
            if status == "run":
                passed += 1
            elif status == "disabled":
                skipped.append((case.get("name"), "disabled (see the test's comment)"))
            elif status == "notrun" or case.find("skipped") is not None:
                skipped.append((case.get("name"), reason(case)))
            else:
                failed += 1
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(skipped)))
    for name, why in skipped:
        print("  skipped %s: %s" % (name, why))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
