#!/usr/bin/env python3
"""Groups a target's sources into unity files, and checks the groups.

A unity file includes several sources of one target, so that the headers they
share are parsed, and the inline functions and templates they share are
instantiated and compiled, once instead of once per source. Sources of one
group see each other's file-local names (anonymous namespaces, statics, local
classes, aliases, using-declarations, macros), which could quietly change what
a name means in a later source. So two sources share a group only when no name
declared at namespace scope in one of them occurs as a word anywhere in the
other; a source that defines a macro it does not undefine again, or has a
using-directive other than one of the standard literal namespaces, is compiled
on its own.

  unity.py batch --root ROOT --out DIR --name NAME --max N SOURCE...
      writes DIR/NAME_<k>.cpp (only when its text changes) and prints, one a
      line, what the target compiles: the unity files and the sources left
      alone. Unity files include the sources relative to ROOT (which is on
      the include path), so that the compiler cache finds them again from
      another checkout.
  unity.py check --root ROOT --stamp FILE UNITY_FILE...
      fails when a group no longer holds (a source changed since the build
      was configured); re-running cmake groups the sources again.
"""

import argparse
import os
import re
import sys

WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
INCLUDE = re.compile(r'^#include "([^"]+)"$')
LITERAL_NAMESPACES = {
    "std::literals",
    "std::chrono_literals",
    "std::string_literals",
    "std::string_view_literals",
    "std::literals::chrono_literals",
    "std::literals::string_literals",
    "std::literals::string_view_literals",
}
KEYWORDS = {
    "alignas", "auto", "bool", "char", "class", "const", "consteval",
    "constexpr", "constinit", "double", "enum", "explicit", "extern", "float",
    "friend", "inline", "int", "long", "noexcept", "operator", "short",
    "signed", "static", "struct", "template", "thread_local", "typename",
    "union", "unsigned", "void", "volatile", "final", "override", "typedef",
}


class Source:
    """The names a source declares at namespace scope and the words it uses."""

    def __init__(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.path = path
        self.words = set(WORD.findall(text))
        self.declared = set()
        self.aliases = {}
        self.alone = False
        self.includes = set(re.findall(r'^#include "([^"]+)"', text, re.M))
        # A function of a named namespace that the source's own header
        # declares is seen alike by every source that includes that header.
        self.header = None
        self.public = set()
        header_words = set()
        stem = os.path.splitext(path)[0] + ".h"
        if os.path.exists(stem):
            self.header = stem
            with open(stem, encoding="utf-8", errors="replace") as f:
                header_words = set(WORD.findall(f.read()))
        self.namespaces = []
        defined = set()
        undefined = set()
        for line in text.splitlines():
            before = set(self.declared)
            self._scan(line, defined, undefined)
            new = self.declared - before
            if (new and self.namespaces and "" not in self.namespaces and
                    not line.startswith("static") and "(" in line):
                for name in new & header_words:
                    self.declared.discard(name)
                    self.public.add(name)
        if defined - undefined:
            self.alone = True
        self.declared |= defined

    def _scan(self, line, defined, undefined):
        m = re.match(r"#\s*define\s+(\w+)", line)
        if m:
            defined.add(m.group(1))
            return
        m = re.match(r"#\s*undef\s+(\w+)", line)
        if m:
            undefined.add(m.group(1))
            return
        if re.match(r"\}\s*//\s*namespace", line) and self.namespaces:
            self.namespaces.pop()
            return
        if not line or not (line[0].isalpha() or line[0] == "_"):
            return
        m = re.match(r"using\s+namespace\s+([\w:]+)\s*;", line)
        if m:
            if m.group(1).lstrip(":") not in LITERAL_NAMESPACES:
                self.alone = True
            return
        m = re.match(r"namespace\s+(\w+)\s*=\s*([\w:]+)\s*;", line)
        if m:
            self.aliases[m.group(1)] = "namespace " + m.group(2).lstrip(":")
            return
        m = re.match(r"namespace\s+(\w+)\s*=", line)
        if m:
            self.declared.add(m.group(1))
            return
        m = re.match(r"namespace\s*([\w:]*)\s*\{", line)
        if m:
            self.namespaces.append(m.group(1))
            return
        if line.startswith(("namespace", "template", "extern \"C\"")):
            return
        m = re.match(r"using\s+(\w+)\s*=\s*([\w:]+)\s*;", line)
        if m:
            self.aliases[m.group(1)] = m.group(2).lstrip(":")
            return
        m = re.match(r"using\s+(\w+)\s*=", line)
        if m:
            self.declared.add(m.group(1))
            return
        m = re.match(r"using\s+([\w:]*::(\w+))\s*;", line)
        if m:
            self.aliases[m.group(2)] = m.group(1).lstrip(":")
            return
        m = re.match(r"([A-Z][A-Z0-9_]*)\((\w+)", line)
        if m:
            # Test macros name a suite that several sources may share; a
            # matcher or any other macro defines the name it is given.
            if not m.group(1).startswith(("TEST", "TYPED_TEST", "INSTANTIATE_")):
                self.declared.add(m.group(2))
            return
        m = re.match(r"(?:(?:class|struct|union|enum)\s+)+(?:\[\[[^\]]*\]\]\s*)?(\w+)", line)
        if m:
            self.declared.add(m.group(1))
            return
        # A variable or function: the last word before the first "(", "=",
        # "[", "{" or ";", unless it is qualified (a member or a name of
        # another namespace defined here) or an operator.
        head = re.split(r"[(=\[{;]", line, maxsplit=1)[0]
        if "operator" in head:
            return
        words = list(WORD.finditer(head))
        if not words:
            return
        last = words[-1]
        if last.group(0) in KEYWORDS or head[: last.start()].rstrip().endswith("::"):
            return
        self.declared.add(last.group(0))


def clashes(a, b):
    """The names one source declares that the other uses.

    An alias or using-declaration that both declare alike means the same in
    both and is no clash.
    """
    names = (a.declared & b.words) | (b.declared & a.words)
    for x, y in ((a, b), (b, a)):
        if x.public & y.words and not any(x.header.endswith("/" + i) for i in y.includes):
            names |= x.public & y.words
        for name, target in x.aliases.items():
            if name in y.words and y.aliases.get(name) != target:
                names.add(name)
    return sorted(names)


def batch(args):
    sources = [Source(s) for s in args.sources]
    groups = []
    alone = []
    for s in sources:
        if s.alone:
            alone.append(s)
            continue
        for g in groups:
            if len(g) < args.max and all(not clashes(s, o) for o in g):
                g.append(s)
                break
        else:
            groups.append([s])
    os.makedirs(args.out, exist_ok=True)
    wanted = set()
    out = []
    k = 0
    for g in groups:
        if len(g) == 1:
            alone.append(g[0])
            continue
        name = os.path.join(args.out, f"{args.name}_{k}.cpp")
        k += 1
        lines = ["// Generated by scripts/unity.py: sources of one target compiled together.\n"]
        for s in g:
            rel = os.path.relpath(s.path, args.root)
            lines.append(f'#include "{rel}"\n')
        text = "".join(lines)
        old = None
        if os.path.exists(name):
            with open(name, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(name, "w", encoding="utf-8") as f:
                f.write(text)
        wanted.add(os.path.basename(name))
        out.append(name)
    for f in os.listdir(args.out):
        if re.fullmatch(re.escape(args.name) + r"_\d+\.cpp", f) and f not in wanted:
            os.remove(os.path.join(args.out, f))
    order = {s.path: i for i, s in enumerate(sources)}
    out += [s.path for s in sorted(alone, key=lambda s: order[s.path])]
    print("\n".join(out))


def check(args):
    bad = []
    for u in args.unity:
        with open(u, encoding="utf-8") as f:
            paths = [m.group(1) for m in map(INCLUDE.match, f.read().splitlines()) if m]
        group = [Source(os.path.join(args.root, p)) for p in paths]
        for i, a in enumerate(group):
            if a.alone:
                bad.append(f"{u}: {a.path} must be compiled on its own now")
            for b in group[i + 1:]:
                names = clashes(a, b)
                if names:
                    bad.append(f"{u}: {a.path} and {b.path} share {', '.join(names)}")
    if bad:
        print("\n".join(bad), file=sys.stderr)
        print("A source changed since cmake grouped the sources into unity files; "
              "re-run cmake on this build tree.", file=sys.stderr)
        return 1
    with open(args.stamp, "w", encoding="utf-8") as f:
        f.write("")
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("batch")
    b.add_argument("--root", required=True)
    b.add_argument("--out", required=True)
    b.add_argument("--name", required=True)
    b.add_argument("--max", type=int, default=6)
    b.add_argument("sources", nargs="+")
    c = sub.add_parser("check")
    c.add_argument("--root", required=True)
    c.add_argument("--stamp", required=True)
    c.add_argument("unity", nargs="*")
    args = p.parse_args()
    if args.cmd == "batch":
        batch(args)
        return 0
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
