"""The functions of wgnode that callgrind saw run, in the order that its profiles first name
them, for lld's --symbol-ordering-file (cmake/wgnode-start.order, see scripts/start-order).

usage: start_order.py WGNODE PROFILE... > ORDER

Each PROFILE is a callgrind output of one agent, made with --demangle=no (lld wants the
symbols' own names). Functions of the libraries and of ld.so are left out; a function that
several profiles name comes once, where the first names it."""
import os
import re
import sys

ENTRY = re.compile(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$")


def functions(profile, binary):
    """The functions of `binary` that have costs in `profile`, in the order named. Callgrind
    names each object and function in full once and by its number after that; `ob=` sets
    the object of the `fn=` lines that follow, `cob=`/`cfn=` name callees only."""
    objects, names, current, out = {}, {}, None, []
    with open(profile) as f:
        for line in f:
            m = ENTRY.match(line.rstrip("\n"))
            if not m:
                continue
            kind, number, name = m.groups()
            table = objects if kind.endswith("ob") else names
            if name:
                table[number] = name
            if kind == "ob":
                current = objects[number]
            elif kind == "fn" and current and os.path.realpath(current) == binary:
                out.append(names[number])
    return out


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().split("\n\n")[1])
    binary = os.path.realpath(sys.argv[1])
    seen = set()
    for profile in sys.argv[2:]:
        for name in functions(profile, binary):
            # Callgrind names code without a symbol by its address: nothing to order.
            if name not in seen and not name.startswith("0x"):
                seen.add(name)
                print(name)


if __name__ == "__main__":
    main()
