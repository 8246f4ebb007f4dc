#!/usr/bin/env python3
"""The clang-tidy run's cache: which sources were found clean, and as what.

A source's key is a hash of everything its findings depend on: the tool's version, the checks
(.clang-tidy), its compile command, and the text of the source and of every header of the project
that it includes (from the build's dependency records, `ninja -t deps`). A source whose key is in
the cache was clean as it stands and is not analysed again; any change to it, to a header it
includes or to the checks gives it a new key.

  static_cache.py select DB BUILD SRC CACHE TOOL   the sources of sim/ and firmware/ in the compile
                                                  database DB, one a line as KEY<TAB>FILE, that the
                                                  cache does not hold
  static_cache.py record CACHE KEYS LOGS          adds the sources of KEYS whose log in LOGS holds
                                                  no finding
"""
import hashlib
import json
import os
import re
import subprocess
import sys

FINDING = re.compile(r'^/.*: (warning|error): ', re.M)


def log_name(logs, path):
    return os.path.join(logs, path.replace('/', '_') + '.log')


def read_cache(path):
    """Source -> the key it was clean as."""
    try:
        with open(path) as f:
            return dict(reversed(line.rstrip('\n').split('\t', 1)) for line in f if '\t' in line)
    except FileNotFoundError:
        return {}


def deps_by_object(build):
    """Object file -> the files it was compiled from, as the build recorded them."""
    out = subprocess.run(['ninja', '-C', build, '-t', 'deps'], capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            current = line.split(':', 1)[0]
            deps[current] = []
        elif line.strip() and current is not None:
            deps[current].append(line.strip())
    return deps


def select(db, build, src, cache, tool):
    version = subprocess.run([tool, '--version'], capture_output=True, text=True).stdout
    with open(os.path.join(src, '.clang-tidy'), 'rb') as f:
        checks = f.read()
    known = read_cache(cache)
    deps = deps_by_object(build)
    entries = json.load(open(db))
    for e in sorted(entries, key=lambda e: e['file']):
        path = e['file']
        if not (path.startswith(src + '/sim/') or path.startswith(src + '/firmware/')):
            continue
        h = hashlib.sha256()
        h.update(version.encode())
        h.update(checks)
        h.update(e.get('command', ' '.join(e.get('arguments', []))).encode())
        files = {path}
        # The object file: the entry's output, or the command's -o.
        output = e.get('output') or next(iter(re.findall(r'(?:^|\s)-o\s+(\S+)', e.get('command', ''))), '')
        recorded = deps.get(output)
        for d in recorded or []:
            d = os.path.normpath(os.path.join(build, d))
            if d.startswith(src + '/') and not d.startswith(src + '/build/'):
                files.add(d)
        for name in sorted(files):
            h.update(name.encode())
            with open(name, 'rb') as f:
                h.update(f.read())
        # Without the build's record of its headers a source is analysed every time.
        key = h.hexdigest() if recorded is not None else 'unknown'
        if known.get(path) != key:
            print(f'{key}\t{path}')


def record(cache, keys, logs):
    known = read_cache(cache)
    with open(keys) as f:
        for line in f:
            key, path = line.rstrip('\n').split('\t', 1)
            try:
                with open(log_name(logs, path)) as log:
                    text = log.read()
            except FileNotFoundError:
                continue
            if key != 'unknown' and not FINDING.search(text):
                known[path] = key
            else:
                known.pop(path, None)
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    with open(cache + '.new', 'w') as f:
        f.writelines(f'{key}\t{path}\n' for path, key in sorted(known.items()))
    os.replace(cache + '.new', cache)


if __name__ == '__main__':
    if len(sys.argv) == 7 and sys.argv[1] == 'select':
        select(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == 'record':
        record(*sys.argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
