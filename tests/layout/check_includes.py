"""Checks that the tree's folders are its libraries and that no file includes from a folder whose
library its own may not link.

Each top-level folder of the product holds one library (add_library in its CMakeLists.txt); a
library may use the libraries it links (target_link_libraries), and what those link in turn. A
file may include headers of its own folder and of the folders of those libraries, nothing else:
an include that runs back up the graph, or across it, fails here with the file, the line and the
edge the graph lacks. The graph is read from the CMakeLists files themselves, so the README's
drawing, the build and this check say the same thing.

  python3 check_includes.py SOURCE_DIR
"""
import os
import re
import sys

EXTENSIONS = (".h", ".cc")
# Folders that hold no library of the product: they may include anything.
OUTSIDE = {"tests", "fuzz", "bench", "build", "man", "packaging", "scripts", "cmake", ".ci", ".git"}


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def libraries(root):
    """{folder: (library, [linked orv_ libraries])} for every top-level folder with a library."""
    found = {}
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if folder in OUTSIDE or not os.path.isdir(path):
            continue
        names, links = [], {}
        for base, _, files in os.walk(path):
            if "CMakeLists.txt" not in files:
                continue
            text = strip_comments(open(os.path.join(base, "CMakeLists.txt")).read())
            names += re.findall(r"add_library\(\s*(\w+)", text)
            for lib, args in re.findall(r"target_link_libraries\(\s*(\w+)([^)]*)\)", text):
                links.setdefault(lib, []).extend(re.findall(r"\borv_\w+", args))
        if not names:
            continue
        if len(names) != 1:
            sys.exit("%s/ holds %d libraries (%s): each library has a folder of its own" %
                     (folder, len(names), ", ".join(names)))
        found[folder] = (names[0], links.get(names[0], []))
    return found


def allowed_folders(found):
    """{folder: the folders its library links, directly or not}."""
    folder_of = {lib: folder for folder, (lib, _) in found.items()}
    direct = {}
    for folder, (lib, links) in found.items():
        unknown = [l for l in links if l not in folder_of]
        if unknown:
            sys.exit("%s links %s, which no folder holds" % (lib, ", ".join(unknown)))
        direct[folder] = {folder_of[l] for l in links}
    closure = {}
    for folder in found:
        seen, todo = set(), list(direct[folder])
        while todo:
            f = todo.pop()
            if f not in seen:
                seen.add(f)
                todo.extend(direct[f])
        closure[folder] = seen
    return closure


def main():
    root = os.path.abspath(sys.argv[1])
    found = libraries(root)
    allowed = allowed_folders(found)
    failures = []
    for folder in found:
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(EXTENSIONS):
                    continue
                path = os.path.join(base, name)
                for number, line in enumerate(open(path, encoding="utf-8"), 1):
                    m = re.match(r'\s*#\s*include\s+"([^/"]+)/', line)
                    if not m or m.group(1) not in found:
                        continue
                    target = m.group(1)
                    if target != folder and target not in allowed[folder]:
                        failures.append("%s:%d: %s includes from %s/, but %s does not link %s" % (
                            os.path.relpath(path, root), number, folder, target, found[folder][0],
                            found[target][0]))
    for f in failures:
        print(f)
    if failures:
        sys.exit(1)
    for folder in sorted(found, key=lambda f: (len(allowed[f]), f)):
        print("%-10s %-22s links %s" % (folder + "/", found[folder][0],
                                         ", ".join(sorted(allowed[folder])) or "nothing of ours"))


main()
