#!/usr/bin/env python3
"""One room of many members, each a pt-node-harness process (LAN-only on
127.0.0.1): one owner, the others joined by invite code in batches the
owner accepts (it lets at most 5 approvals wait at once), every member
connected only to the owner when the joins are done. Measures, in real
time, each figure being the time the last node needed:

  join      the batches' joins: from a batch's first join command to its
            last RoomJoined, summed over the batches (the owner makes each
            batch's invites in between; those are not counted)
  settled   from the first join command until every node lists everyone
  first     a member's first line, from Say to the last other node's Chat
            (first_p50: to the median node's)
  later     the median of the next few lines, the same span
  leave     a member's LeaveRoom until every other node lists it no more
  kick      the owner's RemoveMember until every remaining node lists the
            member no more and the member itself has dropped the room

and, between the lines and the leave, each node's resident memory and its
CPU over --idle quiet seconds (mean and max per node).

The first line goes out --pause seconds after the room settled: a new
member's address note reaches the others a little after its certificate
does, and a line sent in between cannot reach it. A node that did not get
there within --limit seconds counts as missed, and the script then exits
non-zero. Prints one line per figure with the load average, and writes the
figures to <build-dir>/bench-results/room_members.json.

Usage: room_members_bench.py <build-dir> [--nodes N] [--batch B] [--lines L]
         [--pause S] [--limit S] [--idle S] [--trace FILE]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path


class Node:
    """A harness process; every line it prints is kept, parsed, with the
    time it was read."""

    def __init__(self, exe, folder, nick):
        self.nick = nick
        self.key = None
        self.lines = []  # (time, parsed JSON or None, raw line)
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [str(exe), "--data-dir", str(folder), "--nick", nick],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, bufsize=1)
        # Read at once, always: a node whose output pipe fills up stalls.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            at = time.monotonic()
            raw = raw.rstrip("\n")
            try:
                ev = json.loads(raw)
            except ValueError:
                ev = None
            with self.cond:
                if isinstance(ev, dict) and "key" in ev and self.key is None:
                    self.key = ev["key"]
                self.lines.append((at, ev, raw))
                self.cond.notify_all()

    def send(self, command, **fields):
        self.proc.stdin.write(json.dumps({command: fields}, separators=(",", ":")) + "\n")
        self.proc.stdin.flush()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait(self, match, limit, start=0):
        """The first (index, time, event) from line `start` on whose event
        `match` accepts, or None after `limit` seconds."""
        end = time.monotonic() + limit
        i = start
        with self.cond:
            while True:
                while i < len(self.lines):
                    at, ev, _ = self.lines[i]
                    if isinstance(ev, dict) and match(ev):
                        return i, at, ev
                    i += 1
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        try:
            self.proc.stdin.write("shutdown\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass


def event(name):
    return lambda ev: name in ev


def room_members(ev, room):
    """The member keys of `room` in a RoomJoined or RoomUpdated, else None."""
    for kind in ("RoomJoined", "RoomUpdated"):
        if kind in ev and ev[kind]["info"]["id"] == room:
            return {m["id"] for m in ev[kind]["info"]["members"]}
    return None


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_secs(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_all(nodes, match, limit, marks):
    """Waits for every node under one deadline; returns the arrival times
    and the nicks of the nodes that did not get there."""
    end = time.monotonic() + limit
    times, missed = [], []
    for n in nodes:
        got = n.wait(match, max(0.0, end - time.monotonic()), marks[n.nick])
        if got is None:
            missed.append(n.nick)
        else:
            times.append(got[1])
    return times, missed


class Figures:
    def __init__(self, nodes, batch):
        self.values = {"nodes": nodes, "batch": batch, "load_before": os.getloadavg()[0]}
        self.missed = False

    def add(self, name, secs, missed=(), goal=None):
        self.values[name] = round(secs, 3)
        self.values[name + "_missed"] = len(missed)
        self.missed |= bool(missed)
        text = f"room_members {name}: {secs:.3f} s"
        if goal is not None:
            text += f" (goal < {goal} s)"
        if missed:
            text += f", missed by {len(missed)}: {' '.join(missed[:8])}"
        print(text, flush=True)


def run(a, exe, tmp, nodes, figures):
    for i in range(a.nodes):
        nodes.append(Node(exe, tmp / f"n{i:02}", f"n{i:02}"))
    for n in nodes:
        if n.wait(lambda ev: "key" in ev, 60) is None:
            raise RuntimeError(f"{n.nick} did not start")
    owner, members = nodes[0], nodes[1:]
    owner.send("CreateRoom", name="bench")
    got = owner.wait(event("RoomJoined"), 30)
    if got is None:
        raise RuntimeError("the owner made no room")
    room = got[2]["RoomJoined"]["info"]["id"]

    # A room holds at most 20 open invites: each batch gets its own.
    invite_from = [owner.mark()]

    def invites(count):
        for _ in range(count):
            owner.send("CreateInvite", room=room, ttl_secs=3600)
        codes = []
        for _ in range(count):
            got = owner.wait(event("InviteReady"), 30, invite_from[0])
            if got is None:
                raise RuntimeError("the owner made no invite")
            codes.append(got[2]["InviteReady"]["code"])
            invite_from[0] = got[0] + 1
        return codes

    # The owner's user accepts every request as it comes.
    done = threading.Event()

    def accept():
        at = owner.mark()
        while not done.is_set():
            got = owner.wait(event("JoinRequest"), 0.2, at)
            if got is not None:
                at = got[0] + 1
                owner.send("AnswerJoin", request=got[2]["JoinRequest"]["request"], accept=True)

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    joins, join_missed, t_first_join = 0.0, [], None
    for b in range(0, len(members), a.batch):
        batch = members[b:b + a.batch]
        codes = invites(len(batch))
        marks = {n.nick: n.mark() for n in batch}
        t0 = time.monotonic()
        t_first_join = t_first_join or t0
        for n, code in zip(batch, codes):
            n.send("JoinWithInvite", code=code)
        times, missed = wait_all(batch, event("RoomJoined"), a.limit, marks)
        joins += (max(times) if times else time.monotonic()) - t0
        join_missed += missed
    figures.add("join", joins, join_missed, 15)
    done.set()
    acceptor.join()

    everyone = {n.key for n in nodes}

    def lists_everyone(ev):
        got = room_members(ev, room)
        return got is not None and got >= everyone

    times, missed = wait_all(nodes, lists_everyone, a.limit, {n.nick: 0 for n in nodes})
    figures.add("settled", (max(times) if times else time.monotonic()) - t_first_join, missed)

    time.sleep(a.pause)
    speaker = members[len(members) // 2]
    others = [n for n in nodes if n is not speaker]
    later = []
    for i in range(1 + a.lines):
        text = f"line {i} from {speaker.nick}"
        marks = {n.nick: n.mark() for n in others}
        t0 = time.monotonic()
        speaker.send("Say", room=room, text=text)
        times, missed = wait_all(
            others, lambda ev, t=text: "Chat" in ev and ev["Chat"]["text"] == t, a.limit, marks)
        span = (max(times) if times else time.monotonic()) - t0
        if i == 0:
            if times:
                figures.add("first_p50", statistics.median(times) - t0, (), 1)
            figures.add("first", span, missed, 2)
        else:
            later.append(span)
            figures.missed |= bool(missed)
    if later:
        figures.add("later", statistics.median(later))

    # Memory and idle CPU of each node, the room settled and quiet.
    rss = [resident_mb(n.proc.pid) for n in nodes]
    before = [cpu_secs(n.proc.pid) for n in nodes]
    t0 = time.monotonic()
    time.sleep(a.idle)
    span = time.monotonic() - t0
    cpu = [100 * (cpu_secs(n.proc.pid) - b) / span for n, b in zip(nodes, before)]
    for name, vals, unit in (("rss_mb", rss, "MB"), ("idle_cpu_pct", cpu, "%")):
        figures.values[name + "_mean"] = round(statistics.mean(vals), 2)
        figures.values[name + "_max"] = round(max(vals), 2)
        print(f"room_members {name}: mean {statistics.mean(vals):.2f} {unit}, "
              f"max {max(vals):.2f} {unit} per node", flush=True)

    def gone(key):
        def match(ev):
            got = room_members(ev, room)
            return got is not None and key not in got
        return match

    leaver = members[1]
    rest = [n for n in nodes if n is not leaver]
    marks = {n.nick: n.mark() for n in rest}
    t0 = time.monotonic()
    leaver.send("LeaveRoom", room=room)
    times, missed = wait_all(rest, gone(leaver.key), a.limit, marks)
    figures.add("leave", (max(times) if times else time.monotonic()) - t0, missed, 2)

    kicked = members[2]
    rest = [n for n in rest if n is not kicked]
    marks = {n.nick: n.mark() for n in rest + [kicked]}
    t0 = time.monotonic()
    owner.send("RemoveMember", room=room, peer=kicked.key)
    times, missed = wait_all(rest, gone(kicked.key), a.limit, marks)
    dropped = kicked.wait(event("RoomLeft"), max(0.0, t0 + a.limit - time.monotonic()),
                          marks[kicked.nick])
    if dropped is None:
        missed.append(kicked.nick)
    else:
        times.append(dropped[1])
    figures.add("kick", (max(times) if times else time.monotonic()) - t0, missed, 2)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--nodes", type=int, default=50)
    p.add_argument("--batch", type=int, default=5)
    p.add_argument("--lines", type=int, default=5, help="lines after the first")
    p.add_argument("--pause", type=float, default=2.0,
                   help="seconds between the settled room and the first line")
    p.add_argument("--limit", type=float, default=60.0, help="seconds allowed per step")
    p.add_argument("--idle", type=float, default=10.0,
                   help="seconds of quiet over which idle CPU is measured")
    p.add_argument("--trace", help="write every node's output, with its time, to this file")
    a = p.parse_args(argv)
    exe = Path(a.build) / "pt-node" / "pt-node-harness"
    if not exe.exists():
        print(f"room_members: {exe} not built")
        return 0
    tmp = Path(tempfile.mkdtemp(prefix="pt_room_members_"))
    nodes = []
    figures = Figures(a.nodes, a.batch)
    failed = False
    try:
        run(a, exe, tmp, nodes, figures)
    except RuntimeError as e:
        print(f"room_members: {e}")
        failed = True
    finally:
        for n in nodes:
            n.stop()
        for n in nodes:
            try:
                n.proc.wait(15)
            except subprocess.TimeoutExpired:
                n.proc.kill()
                n.proc.wait()
        if a.trace:
            rows = sorted((at, n.nick, raw) for n in nodes for at, _, raw in n.lines)
            with open(a.trace, "w") as f:
                for at, nick, raw in rows:
                    f.write(f"{at:.3f} {nick} {raw}\n")
        if os.environ.get("PT_BENCH_KEEP"):
            print(f"room_members: data folders kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    figures.values["load_after"] = os.getloadavg()[0]
    out = Path(a.build) / "bench-results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "room_members.json").write_text(json.dumps(figures.values) + "\n")
    print(f"room_members: load average {figures.values['load_before']:.1f} before, "
          f"{figures.values['load_after']:.1f} after")
    return 1 if failed or figures.missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
