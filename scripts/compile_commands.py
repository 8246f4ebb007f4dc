#!/usr/bin/env python3
"""compile_commands.json at the top of the tree, for clangd: the builds' compile databases in one.

  compile_commands.py OUT BUILD...   each BUILD's compile_commands.json that exists, in order; a
                                     source in several takes the last one's entry

The Makefile passes the run build, the host build, then the target build: the sources of sim/ and
the tests as the host build compiles them, the firmware's as the target build does (the ARM
compiler's flags; clangd needs --query-driver=/usr/bin/arm-none-eabi-* to find its headers, as
.vscode/settings.json sets it).

The host builds' precompiled headers are left out: their entries, and their flags in the
commands (a precompiled header is one compiler's, of one version: clangd or another clang cannot
read it), and each source includes what it uses itself. scripts/static-analysis.sh takes its
compile database from here for the same reason.
"""
import json
import os
import re
import sys

# CMake's flags that take a precompiled header: GCC's (-include of the header beside its .gch) and
# clang's (-include-pch, then -include of the header).
PCH = re.compile(r' -Winvalid-pch| -Xclang -include-pch -Xclang \S+\.pch(?= |$)'
                 r'| (?:-Xclang )?-include (?:-Xclang )?\S*/cmake_pch\.hxx(?= |$)')


def source(entry):
    """The entry as a source's, or None for a precompiled header's own."""
    if re.search(r'/cmake_pch\.hxx\.cx*$', entry['file']):
        return None
    entry['command'] = PCH.sub('', entry['command'])
    return entry


if len(sys.argv) < 3:
    print(__doc__, file=sys.stderr)
    sys.exit(2)
entries = {}
for build in sys.argv[2:]:
    path = os.path.join(build, 'compile_commands.json')
    if os.path.exists(path):
        for e in json.load(open(path)):
            # CMake's Ninja generator writes each entry's command as one string.
            if source(e):
                entries[e['file']] = e
out = sys.argv[1]
text = json.dumps([entries[f] for f in sorted(entries)], indent=1) + '\n'
try:
    if open(out).read() == text:
        sys.exit(0)
except OSError:
    pass
if os.path.islink(out):
    os.remove(out)
with open(out + '.new', 'w') as f:
    f.write(text)
os.replace(out + '.new', out)
