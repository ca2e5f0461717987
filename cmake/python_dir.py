"""Prints where a Python finds modules installed under the prefix given,
relative to that prefix: the prefix's own Python when it has one (a venv, a
Python built there), else the rule of the Python that runs this."""
import os
import sys
import sysconfig

prefix = os.path.realpath(sys.argv[1])
if os.path.realpath(sys.prefix) == prefix:
    path = sysconfig.get_path("purelib")
elif "deb_system" in sysconfig.get_scheme_names():
    # Debian's Python reads dist-packages: /usr/lib/python3/dist-packages
    # for its own prefix, lib/python3.X/dist-packages under /usr/local.
    if prefix == "/usr":
        path = os.path.join(prefix, "lib", "python3", "dist-packages")
    else:
        path = os.path.join(prefix, "lib", "python%d.%d" % sys.version_info[:2], "dist-packages")
else:
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
print(os.path.relpath(path, prefix))
