#!/usr/bin/env bash
# Every module includes only itself and the modules its CMakeLists.txt links,
# so the link lines stay the true layering; and of another module only the
# headers at the top of its folder: its subfolders that are no module of
# their own (platform/linux) are its inside. The tests, benchmarks and tools
# reach the modules the same way: each included file is checked, and no
# source file is ever included.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 - <<'PY'
import os, re, sys
src = 'src'
libs = {}
for root, _, files in os.walk(src):
    if 'CMakeLists.txt' not in files or root == src: continue
    text = open(os.path.join(root, 'CMakeLists.txt')).read()
    for m in re.finditer(r'add_library\((\w+) STATIC', text):
        name = m.group(1)
        link = re.search(r'target_link_libraries\(%s PUBLIC ([^)]*)\)' % name, text)
        libs[os.path.relpath(root, src)] = (name, set(link.group(1).split()) if link else set())
folders = {f: name for f, (name, _) in libs.items()}
def module_of(inc):
    target = os.path.dirname(inc)
    while target and target not in folders: target = os.path.dirname(target)
    return target
bad = []
for folder, (name, linked) in libs.items():
    d = os.path.join(src, folder)
    own = []
    for root, dirs, files in os.walk(d):
        dirs[:] = [x for x in dirs if not os.path.exists(os.path.join(root, x, 'CMakeLists.txt'))]
        own += [os.path.relpath(os.path.join(root, f), d) for f in files if f.endswith(('.h', '.cpp'))]
    for f in own:
        for inc in re.findall(r'#include "([^"]+)"', open(os.path.join(d, f)).read()):
            target = module_of(inc)
            if not target or target == folder: continue
            if folders[target] not in linked:
                bad.append(f'{folder}/{f} includes {inc} but {name} does not link {folders[target]}')
            if os.path.dirname(inc) != target or not inc.endswith('.h') or not os.path.isfile(os.path.join(src, inc)):
                bad.append(f'{folder}/{f} includes {inc}, not a header at the top of {target}/')
for top in ('tests', 'bench', 'tools'):
    for root, _, files in os.walk(top):
        if 'node_modules' in root: continue
        for f in files:
            if not f.endswith(('.h', '.cpp')): continue
            path = os.path.join(root, f)
            for inc in re.findall(r'#include "([^"]+)"', open(path, errors='replace').read()):
                if inc.endswith(('.cpp', '.cc', '.c')):
                    bad.append(f'{path} includes the source file {inc}')
                    continue
                target = module_of(inc)
                # The test folders mirror the module folders: their own files first.
                if any(os.path.isfile(os.path.join(d, inc)) for d in (root, top, 'tests')): continue
                if target and (os.path.dirname(inc) != target or not os.path.isfile(os.path.join(src, inc))):
                    bad.append(f'{path} includes {inc}, not a header at the top of {target}/')
for b in bad: print(b)
sys.exit(1 if bad else 0)
PY
echo "layers: ok"
