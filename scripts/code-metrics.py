#!/usr/bin/env python3
"""Counts of the library code's shape, for comparing two revisions.

thread_locals, never-destroyed process objects, link-time wraps in the
build, and functions longer than a limit (80 lines by default), over the
three libraries, the platform layer and the tools. Usage:
  scripts/code-metrics.py [--repo DIR] [--limit N] [--list]
"""
import argparse
import os
import re
import sys

CODE_DIRS = ["tolvex", "libzelmo_base", "libzelmo_intstd", "platform", "pkcs11", "tools"]
BUILD_DIRS = ["", "cmake", "tests", "fuzz", "bench", "tolvex", "platform", "libzelmo_base",
              "libzelmo_intstd", "tools", "pkcs11"]

# A definition starts at column 0 (clang-format style of the tree) and its
# body closes with "}" at column 0.
START = re.compile(r"^[A-Za-z_][\w:<>,\s\*&~]*\b([\w:~]+)\s*\(")
NOT_FN = re.compile(r"^(namespace|struct|class|enum|union|typedef|using|extern|template\s*<[^>]*>\s*(struct|class))\b")


def sources(repo, dirs, exts):
    for d in dirs:
        root = os.path.join(repo, d)
        for dirpath, dirnames, files in os.walk(root):
            dirnames[:] = [n for n in dirnames if not n.startswith("build") and n != ".git"]
            for f in files:
                if f.endswith(exts):
                    yield os.path.join(dirpath, f)


def long_functions(path, limit):
    out = []
    with open(path, encoding="latin-1") as fh:
        lines = fh.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        m = START.match(line)
        if m and not NOT_FN.match(line) and not line.rstrip().endswith(";"):
            # find the opening brace of the body within a few lines
            j = i
            while j < len(lines) and j < i + 8 and "{" not in lines[j] and not lines[j].rstrip().endswith(";"):
                j += 1
            if j < len(lines) and "{" in lines[j] and not lines[j].rstrip().endswith("}"):
                k = j + 1
                while k < len(lines) and not lines[k].startswith("}"):
                    k += 1
                n = k - i + 1
                if n > limit:
                    out.append((n, f"{path}:{i + 1}", m.group(1)))
                i = k + 1
                continue
        i += 1
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", default=".")
    ap.add_argument("--limit", type=int, default=80)
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    repo = a.repo
    tl, singletons, longs, wraps = [], [], [], []
    for p in sources(repo, CODE_DIRS, (".cpp", ".h")):
        with open(p, encoding="latin-1") as fh:
            for n, line in enumerate(fh, 1):
                s = line.strip()
                if s.startswith("//"):
                    continue
                if re.search(r"\bthread_local\b", s):
                    tl.append(f"{os.path.relpath(p, repo)}:{n}")
                if re.search(r"static\s+[\w:<>]+\s*\*\s*\w+\s*=\s*(\(\w+\s*=\s*)?new\s*\(", s):
                    singletons.append(f"{os.path.relpath(p, repo)}:{n}")
        longs += [(n, os.path.relpath(w, repo), f) for n, w, f in long_functions(p, a.limit)]
    for d in BUILD_DIRS:
        root = os.path.join(repo, d)
        for dirpath, dirnames, files in os.walk(root):
            dirnames[:] = [x for x in dirnames if not x.startswith("build") and x != ".git"]
            if d == "":
                dirnames[:] = []
            for f in files:
                if f == "CMakeLists.txt" or f.endswith(".cmake"):
                    p = os.path.join(dirpath, f)
                    with open(p, encoding="latin-1") as fh:
                        for n, line in enumerate(fh, 1):
                            if not line.lstrip().startswith("#"):
                                wraps += [f"{os.path.relpath(p, repo)}:{n}"] * len(re.findall(r"--wrap[=,]", line))
    # tests/ and fuzz/ thread_locals are the test programs' own, not counted
    print(f"thread_local (library, platform, tools): {len(tl)}")
    print(f"never-destroyed process objects: {len(singletons)}")
    print(f"--wrap in the build: {len(wraps)}")
    print(f"functions over {a.limit} lines: {len(longs)}")
    if a.list:
        for x in tl:
            print("  thread_local", x)
        for x in singletons:
            print("  singleton", x)
        for x in wraps:
            print("  wrap", x)
        for n, w, f in sorted(longs, reverse=True):
            print(f"  {n:4d} {f} {w}")


if __name__ == "__main__":
    sys.exit(main())
