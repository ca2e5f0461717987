"""The manual page and the README say what the tool's own help says: every
command, every option of every command (ship's are in its help alone, which
the manual points to), and the short forms."""

import os
import re
import subprocess
import unittest

TOOL = os.environ.get("RIMLA_TOOL", "rimla")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)


def help_text(*args):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


def manual():
    with open(os.path.join(SOURCE, "tools", "rimla.1.in")) as f:
        text = f.read()
    # As a reader sees it: no font changes, plain hyphens.
    return re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-")


def commands():
    """The commands --help lists, in its blocks after the usage line."""
    blocks = help_text("--help").split("\n\n")
    return re.findall(r"^  ([a-z]+) ", blocks[1] + "\n" + blocks[2], re.M)


class Manual(unittest.TestCase):
    def test_every_command_and_its_options_are_in_the_manual(self):
        page = manual()
        names = commands()
        self.assertIn("ship", names)
        for name in names:
            entry = re.search(r"^\.TP\n%s\b(.*?)(?=^\.TP|^\.SH)" % name, page, re.M | re.S)
            self.assertIsNotNone(entry, "no entry for %s in the manual" % name)
            if name == "ship":
                self.assertIn("rimla help ship", entry.group(1))
                continue
            for option in set(re.findall(r"--[a-z][a-z-]+", help_text("help", name))):
                with self.subTest(command=name, option=option):
                    self.assertTrue(option in entry.group(1) or
                                    re.search(r"^\.B.*%s\b" % option, page, re.M),
                                    "%s %s is not in the manual" % (name, option))

    def test_the_short_forms_of_the_help_are_the_manuals(self):
        general = help_text("--help")
        shorts = re.findall(r"(-[a-z]) (--[a-z-]+)", general.split("Short forms:")[1])
        self.assertTrue(shorts)
        page = manual()
        for short, long in shorts:
            with self.subTest(option=long):
                self.assertTrue(re.search(r'%s[ ",|]+%s\b' % (short, long), page),
                                "%s %s is not in the manual" % (short, long))
        self.assertIn("--version", general)
        self.assertIn("--version", page)

    def test_the_readme_shows_every_command(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        section = readme.split("## Using it from the shell")[1].split("\n## ")[0]
        for name in commands():
            with self.subTest(command=name):
                self.assertRegex(section, r"\nrimla %s " % name)


if __name__ == "__main__":
    unittest.main()
