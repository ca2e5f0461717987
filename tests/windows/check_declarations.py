"""check_declarations.py OBJDUMP DLL RIMLA_BAS RIMLA_H

Checks the Visual Basic declarations against the two things they must agree
with: every Alias is a name of the DLL's export table, each export declared
once; and each function's parameters are, in order, what the header declares
them to be (int and unsigned int: ByVal Long; char pointers: ByVal String;
a void pointer: ByRef Any), every result a Long, every Lib "Rimla.dll"."""

import re
import subprocess
import sys

objdump, dll, bas_path, header_path = sys.argv[1:5]
problems = []

dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
table = dump.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
exports = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table, re.M))
if len(exports) != 22:
    problems.append("the DLL has %d exports, not 22" % len(exports))

# The header's prototypes: name -> list of C parameter types.
header = open(header_path).read()
prototypes = {}
for name, params in re.findall(
        r"RIMLA_API\s+int\s+RIMLA_(?:STDCALL|CDECL)\s+(\w+)\s*\(([^)]*)\)", header):
    params = " ".join(params.split())
    types = []
    if params != "void":
        for p in params.split(","):
            p = p.strip()
            if p == "...":
                continue
            types.append(re.sub(r"\s*\b\w+$", "", p).replace(" *", "*").strip())
    prototypes[name] = types

VB_OF_C = {"int": "ByVal Long", "unsigned int": "ByVal Long", "const char*": "ByVal String",
           "char*": "ByVal String", "const void*": "ByRef Any"}

text = open(bas_path, "rb").read().decode("ascii")
if "\n" in text.replace("\r\n", ""):
    problems.append("Rimla.bas: a line ends without CR LF (Visual Basic reads CR LF)")
declared = re.findall(
    r'^Public Declare Function (\w+) Lib "([^"]+)" Alias "([^"]+)" \(([^)]*)\) As (\w+)\r?$',
    text, re.M)
if len(re.findall(r"^\s*(?:Public |Private )?Declare ", text, re.M)) != len(declared):
    problems.append("a Declare line is not of the expected form")
aliases = [alias for _, _, alias, _, _ in declared]
for alias in sorted(set(aliases)):
    if aliases.count(alias) > 1:
        problems.append("%s is declared %d times" % (alias, aliases.count(alias)))
for missing in sorted(exports - set(aliases)):
    problems.append("export %s has no declaration" % missing)
for name, lib, alias, params, result in declared:
    where = "%s (Alias %s)" % (name, alias)
    if lib != "Rimla.dll":
        problems.append("%s: Lib \"%s\"" % (where, lib))
    if alias not in exports:
        problems.append("%s: no such export" % where)
    if result != "Long":
        problems.append("%s: returns %s, not Long" % (where, result))
    if name not in prototypes:
        problems.append("%s: not a function of rimla.h" % where)
        continue
    vb = [re.sub(r"^(ByVal|ByRef) \w+ As (\w+)$", r"\1 \2", p.strip())
          for p in params.split(",") if p.strip()]
    wanted = [VB_OF_C.get(t, "?" + t) for t in prototypes[name]]
    if vb != wanted:
        problems.append("%s: parameters %s, the header says %s" % (where, vb, wanted))
    # A decorated export name says how many bytes of arguments it takes.
    size = re.search(r"@(\d+)$", alias)
    if size and int(size.group(1)) != 4 * len(vb):
        problems.append("%s: %d parameters for @%s" % (where, len(vb), size.group(1)))

for problem in problems:
    print(problem)
if not problems:
    print("%d declarations agree with %s and rimla.h" % (len(declared), dll))
sys.exit(1 if problems else 0)
