#!/usr/bin/env python3
"""Plans the guest batch of one build tree from CTest's own list of its tests.

usage: plan.py TREE JOB_DIR

Guest tests are the tests whose command is the Wine emulator with a PE32
program, or scripts/guest/in-guest.sh with a script that starts them. Each one is written as a script under JOB_DIR/tests/<key>.sh with
the same command, arguments, working folder and environment as CTest gives
it; <key> is what scripts/guest/replay.sh computes again from the
emulator's working folder, arguments and environment, so CTest later gets
the recorded result of that exact command.

Also written: setup.list (host tests labelled "wineprefix", which change the
Wine prefix, repeated first in the guest's prefix), lanes.list (one line of
keys per group of tests that must run one after another: shared resource
locks, fixtures or dependencies between them; longest first), serial.list
(RUN_SERIAL tests, run alone), mounts.list (what the guest mounts where),
index/<hash> (the environment names of the key) and host-first.list (the
host tests that make what the guest tests need, run on the host before the
boot)."""
import hashlib
import json
import os
import shlex
import subprocess
import sys

tree, job = sys.argv[1], sys.argv[2]
factor = float(os.environ.get("VYR_GUEST_TIME_FACTOR", "1"))
default_timeout = float(os.environ.get("VYR_GUEST_DEFAULT_TIMEOUT", "900"))

info = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, check=True,
                                 capture_output=True, text=True).stdout)


def is_pe32(path):
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return False
    if head[:2] != b"MZ" or len(head) < 64:
        return False
    pe = int.from_bytes(head[60:64], "little")
    if pe + 6 > len(head) or head[pe:pe + 4] != b"PE\0\0":
        return False
    return int.from_bytes(head[pe + 4:pe + 6], "little") == 0x14C


def key_of(cwd, argv, env, names):
    h = hashlib.sha256()
    for part in [cwd] + argv:
        h.update(part.encode() + b"\0")
    index = h.hexdigest()
    for n in names:
        h.update(f"{n}={env[n]}".encode() + b"\0")
    return index, h.hexdigest()


tests = []
for t in info["tests"]:
    cmd = t.get("command")
    if not cmd:
        continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    env = {}
    for item in props.get("ENVIRONMENT", []):
        if "=" in item:
            n, v = item.split("=", 1)
            env[n] = v
    as_list = lambda v: v if isinstance(v, list) else [v]
    tests.append({
        "name": t["name"],
        "cmd": cmd,
        "env": env,
        "cwd": os.path.realpath(props.get("WORKING_DIRECTORY", tree)),
        "timeout": float(props.get("TIMEOUT", 0)) or default_timeout,
        "setup": set(as_list(props.get("FIXTURES_SETUP", []))),
        "required": set(as_list(props.get("FIXTURES_REQUIRED", []))),
        "cleanup": set(as_list(props.get("FIXTURES_CLEANUP", []))),
        "locks": set(as_list(props.get("RESOURCE_LOCK", []))),
        "depends": set(as_list(props.get("DEPENDS", []))),
        "labels": set(as_list(props.get("LABELS", []))),
        "serial": bool(props.get("RUN_SERIAL", False)),
        "guest": (os.path.basename(cmd[0]) == "wine-run.sh" and len(cmd) > 1 and is_pe32(cmd[1]))
                 or (os.path.basename(cmd[0]) == "in-guest.sh" and len(cmd) > 1),
    })

guest = [t for t in tests if t["guest"]]
only = os.environ.get("VYR_GUEST_ONLY")
if only:
    guest = [t for t in guest if key_of(t["cwd"], t["cmd"][1:], {}, [])[0] == only]
if os.environ.get("VYR_GUEST_TESTS"):  # a regular expression, for trying a few by hand
    import re
    guest = [t for t in guest if re.search(os.environ["VYR_GUEST_TESTS"], t["name"])]
if not guest:
    sys.exit(3)
by_name = {t["name"]: t for t in tests}
guest_fixtures = set().union(*(t["setup"] for t in guest))
needed = set().union(*(t["required"] for t in guest))
# (A test run alone is run by CTest, which has made its fixtures already.)
host_first = [t for t in tests if not only and not os.environ.get("VYR_GUEST_TESTS") and not t["guest"] and not t["cleanup"] and t["setup"] & needed
              and not t["required"] & guest_fixtures]
prefix_setup = [t for t in tests if not t["guest"] and "wineprefix" in t["labels"]]

timings = {}
try:
    with open(os.path.join(os.path.dirname(job), "timings")) as f:
        for line in f:
            n, s = line.split()
            timings[n] = float(s)
except (OSError, ValueError):
    pass


def before(a, b):
    """a must run before b (both in the guest)."""
    return bool(a["setup"] & b["required"]) or a["name"] in b["depends"]


def ordered(group):
    out, left = [], list(group)
    while left:
        for t in left:
            if not any(before(o, t) for o in left if o is not t):
                break
        else:
            t = left[0]  # a cycle: keep CTest's order
        out.append(t)
        left.remove(t)
    return out


# Groups of guest tests that must not overlap: union-find over locks,
# fixtures and dependencies between them.
parent = {t["name"]: t["name"] for t in guest}


def find(n):
    while parent[n] != n:
        parent[n] = parent[parent[n]]
        n = parent[n]
    return n


plain = [t for t in guest if not t["serial"]]
for i, a in enumerate(plain):
    for b in plain[i + 1:]:
        if a["locks"] & b["locks"] or before(a, b) or before(b, a):
            parent[find(a["name"])] = find(b["name"])
groups = {}
for t in plain:
    groups.setdefault(find(t["name"]), []).append(t)
cost = lambda t: timings.get(t["name"], t["timeout"] / 10)
lanes = sorted((ordered(g) for g in groups.values()), key=lambda g: -sum(map(cost, g)))

os.makedirs(os.path.join(job, "tests"), exist_ok=True)
os.makedirs(os.path.join(job, "index"), exist_ok=True)
keys = {}


def write_test(t, in_guest_timeout):
    names = sorted(t["env"])
    index, key = key_of(t["cwd"], t["cmd"][1:], t["env"], names)
    keys[t["name"]] = key
    with open(os.path.join(job, "index", index), "w") as f:
        f.write("\n".join(names) + "\n")
    lines = ["cd %s || exit 1" % shlex.quote(t["cwd"])]
    lines += ["export %s=%s" % (n, shlex.quote(v)) for n, v in sorted(t["env"].items())]
    lines.append("exec timeout -k 10 %d %s" % (in_guest_timeout, " ".join(map(shlex.quote, t["cmd"]))))
    with open(os.path.join(job, "tests", key + ".sh"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(job, "tests", key + ".name"), "w") as f:
        f.write(t["name"] + "\n")
    return key


budget = float(os.environ.get("VYR_GUEST_BATCH_TIMEOUT", "3600"))
limit = lambda t: int(min(max(t["timeout"] * factor, 120), budget))
# The Wine tests' time-outs already allow for the emulation (cmake/Vyr.cmake);
# the host steps' do not, and Wine's first start in the guest is slow.
setup_limit = lambda t: int(min(max(t["timeout"] * 3, 900), budget))
with open(os.path.join(job, "setup.list"), "w") as f:
    for t in ordered(prefix_setup):
        f.write(write_test(t, setup_limit(t)) + "\n")
with open(os.path.join(job, "lanes.list"), "w") as f:
    for lane in lanes:
        f.write(" ".join(write_test(t, limit(t)) for t in lane) + "\n")
with open(os.path.join(job, "serial.list"), "w") as f:
    for t in ordered([t for t in guest if t["serial"]]):
        f.write(write_test(t, limit(t)) + "\n")

# What the guest mounts: the source and build folders over 9p at the same
# paths; the folders of the programs from a disk of their own (Wine maps PE
# files from 9p wrongly); one Wine prefix of the guest's own per prefix path.
def roots(paths):
    out = []
    for p in sorted(set(paths)):
        if not any(p == r or p.startswith(r + "/") for r in out):
            out.append(p)
    return out


tree_real = os.path.realpath(tree)
shares = [tree_real, os.path.dirname(tree_real)]
for t in guest + prefix_setup:
    for n in ("VYR_SOURCE_DIR", "VYR_BINARY_DIR"):
        if n in t["env"]:
            shares.append(os.path.realpath(t["env"][n]))
    shares.append(os.path.dirname(os.path.realpath(t["cmd"][0])))
    shares.append(t["cwd"])
pe_dirs = roots(os.path.dirname(os.path.realpath(t["cmd"][1])) for t in guest if is_pe32(t["cmd"][1]))
prefixes = sorted({os.path.realpath(t["env"]["WINEPREFIX"]) for t in guest + prefix_setup if "WINEPREFIX" in t["env"]})
with open(os.path.join(job, "mounts.list"), "w") as f:
    for i, p in enumerate(roots(shares)):
        f.write(f"share s{i} {p}\n")
    for i, p in enumerate(pe_dirs):
        f.write(f"pe {i} {p}\n")
    for i, p in enumerate(prefixes):
        f.write(f"prefix {i} {p}\n")
with open(os.path.join(job, "host-first.list"), "w") as f:
    for t in host_first:
        f.write(t["name"] + "\n")
with open(os.path.join(job, "keys.list"), "w") as f:
    for n, k in keys.items():
        f.write(f"{k} {n}\n")
print(f"{len(guest)} programs for the guest in {len(lanes)} lanes, "
      f"{len(prefix_setup)} prefix steps, {len(host_first)} host steps first")
