#!/usr/bin/env python3
"""A whole folder downloaded from a room-mate's share, beside rsync -a over
ssh of the same folder. Two pt-node-harness processes on 127.0.0.1 (LAN
only): ann shares the folder, bob joins her room by invite and queues every
file of it. Measured from bob's ConfirmDownload to the last file placed
(Done), with the CPU seconds each process used in that time. rsync runs
through a private sshd on 127.0.0.1 (its own host key, user key and
settings; nothing of the system's ssh set-up is used or changed), into an
empty folder, with the same folder in the page cache; scp -r beside it.
Every copy is compared byte for byte with the folder.

Sets (--sets, default "small large"):
  small  10,000 files of 1-64 KiB in 12 sub-folders (about 334 MB)
  large  100 files of 10 MiB
Places (--places, default "tmpfs disk"): the folder, both data folders and
the download folder on /dev/shm, or on the disk of --disk-dir (/var/tmp
unless given; refused when it is a tmpfs).

Prints one line per set, place and tool, with the load average, and writes
the figures to <build-dir>/bench-results/folder.json for the summary table.

Usage: folder_bench.py <build-dir> [--sets ...] [--places ...] [--rounds N]
         [--files N] [--disk-dir DIR] [--tools "plumtrove rsync scp"] [--perf]
"""

import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HZ = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """User and system CPU seconds of a live process (its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def child_cpu_of(pid):
    """CPU seconds of every reaped descendant of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / HZ


class Node:
    """A harness process. Its events are read at once (a full pipe stalls
    it); only the ones the script waits for are kept."""

    def __init__(self, exe, folder, nick):
        self.nick = nick
        self.key = None
        self.events = []
        self.done = set()
        self.failed = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [str(exe), "--data-dir", str(folder), "--nick", nick],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            # Progress rows are most of the output: only finished items count.
            if raw.startswith('{"QueueItem"'):
                if '"state":{"Done"' in raw or '"state":{"Failed"' in raw:
                    entry = json.loads(raw)["QueueItem"]["entry"]
                    with self.cond:
                        if "Done" in entry["state"]:
                            self.done.add(entry["id"])
                        else:
                            self.failed.append(entry)
                        self.cond.notify_all()
                continue
            if raw.startswith('{"Queue"') or raw.startswith('{"Transfer"'):
                continue
            try:
                ev = json.loads(raw)
            except ValueError:
                ev = {"Raw": raw.rstrip("\n")}  # "bad command: ..." and the like
            with self.cond:
                if isinstance(ev, dict) and "key" in ev and self.key is None:
                    self.key = ev["key"]
                self.events.append(ev)
                self.cond.notify_all()

    def send(self, command, **fields):
        self.proc.stdin.write(json.dumps({command: fields}, separators=(",", ":")) + "\n")
        self.proc.stdin.flush()

    def wait(self, match, limit, what):
        end = time.monotonic() + limit
        i = 0
        with self.cond:
            while True:
                while i < len(self.events):
                    if match(self.events[i]):
                        return self.events[i]
                    if self.events[i].get("Raw", "").startswith("bad command"):
                        raise RuntimeError(f"{self.nick}: {self.events[i]['Raw']}")
                    i += 1
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"{self.nick}: no {what} within {limit} s")
                self.cond.wait(left)

    def wait_done(self, count, limit):
        end = time.monotonic() + limit
        with self.cond:
            while len(self.done) < count:
                if self.failed:
                    e = self.failed[0]
                    raise RuntimeError(f"{'/'.join(e['path'])} failed: {e['state']}")
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"only {len(self.done)} of {count} files within {limit} s")
                self.cond.wait(min(left, 1.0))

    def stop(self):
        try:
            self.proc.stdin.write("shutdown\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def has(name):
    return lambda ev: name in ev


def make_folder(root, kind, count):
    """The folder of a set, with random content; its file count and bytes."""
    rng = random.Random(73)
    total = 0
    if kind == "small":
        for i in range(count):
            sub = root / f"dir{i % 12:02}"
            sub.mkdir(parents=True, exist_ok=True)
            size = rng.randint(1024, 64 * 1024)
            (sub / f"file{i:05}.bin").write_bytes(os.urandom(size))
            total += size
    else:
        root.mkdir(parents=True, exist_ok=True)
        for i in range(count):
            size = 10 << 20
            (root / f"big{i:03}.bin").write_bytes(os.urandom(size))
            total += size
    return count, total


def same_tree(a, b):
    """Whether folder b holds exactly the files of folder a, byte for byte."""
    for dirpath, dirs, files in os.walk(a):
        rel = Path(dirpath).relative_to(a)
        for name in files:
            x, y = Path(dirpath) / name, b / rel / name
            if not y.is_file() or x.stat().st_size != y.stat().st_size:
                return False
            with open(x, "rb") as fx, open(y, "rb") as fy:
                while True:
                    bx, by = fx.read(1 << 20), fy.read(1 << 20)
                    if bx != by:
                        return False
                    if not bx:
                        break
    count = sum(len(files) for _, _, files in os.walk(b))
    return count == sum(len(files) for _, _, files in os.walk(a))


class PerfStat:
    """perf stat on one live process over the download: its system calls,
    context switches and futex calls, per file. Without perf, or where the
    kernel refuses it, it counts nothing and says so."""

    EVENTS = "raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches"

    def __init__(self, pid):
        self.out = tempfile.NamedTemporaryFile(prefix="pt_perf_", suffix=".csv", delete=False)
        self.out.close()
        self.proc = None
        if shutil.which("perf"):
            self.proc = subprocess.Popen(
                ["perf", "stat", "-x", ",", "-o", self.out.name, "-e", self.EVENTS, "-p", str(pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        """The counts by event name (empty when nothing was counted)."""
        counts = {}
        if self.proc:
            self.proc.send_signal(2)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            for line in Path(self.out.name).read_text().splitlines():
                f = line.split(",")
                if len(f) > 2 and f[0].strip().isdigit():
                    counts[f[2]] = int(f[0])
        os.unlink(self.out.name)
        return counts


def round_plumtrove(exe, base, src, files, limit, perf=False):
    ann = Node(exe, base / "ann", "ann")
    bob = Node(exe, base / "bob", "bob")
    try:
        for n in (ann, bob):
            n.wait(lambda ev: "key" in ev, 60, "start")
        ann.send("CreateRoom", name="bench")
        room = ann.wait(has("RoomJoined"), 30, "room")["RoomJoined"]["info"]["id"]
        ann.send("CreateInvite", room=room, ttl_secs=3600)
        code = ann.wait(has("InviteReady"), 30, "invite")["InviteReady"]["code"]
        bob.send("JoinWithInvite", code=code)
        request = ann.wait(has("JoinRequest"), 30, "join request")["JoinRequest"]["request"]
        ann.send("AnswerJoin", request=request, accept=True)
        bob.wait(has("RoomJoined"), 30, "join")
        down = base / "down"
        bob.send("SetDownloadDir", path=str(down))
        ann.send("CreateShare", room=room, path=str(src), include_hidden=False)

        def ready(ev):
            return ("Share" in ev and not ev["Share"]["info"]["mine"]
                    and ev["Share"]["info"]["count"] == files)
        share = bob.wait(ready, limit, "share")["Share"]["info"]
        # The confirmation names the mark of the plan it confirms.
        entries = list(range(files))
        bob.send("PlanDownload", share=share["id"], entries=entries)
        plan = bob.wait(has("DownloadPlan"), limit, "plan")["DownloadPlan"]["plan"]
        stats = [PerfStat(n.proc.pid) for n in (ann, bob)] if perf else []
        c0 = (cpu_of(ann.proc.pid), cpu_of(bob.proc.pid))
        t0 = time.monotonic()
        bob.send("ConfirmDownload", share=share["id"], entries=entries, plan=plan)
        bob.wait_done(files, limit)
        secs = time.monotonic() - t0
        c1 = (cpu_of(ann.proc.pid), cpu_of(bob.proc.pid))
        for nick, st in zip(("sharer", "downloader"), stats):
            counts = st.stop()
            if not counts:
                print(f"folder: perf counted nothing for the {nick}")
                continue
            per = {k: v / files for k, v in counts.items()}
            print(f"folder perf {nick}: per file {per.get('raw_syscalls:sys_enter', 0):.1f} syscalls,"
                  f" {per.get('syscalls:sys_enter_futex', 0):.1f} futex,"
                  f" {per.get('context-switches', 0):.1f} context switches", flush=True)
    finally:
        ann.stop()
        bob.stop()
    copies = [p for p in down.iterdir() if p.is_dir() and not p.name.startswith(".")]
    if len(copies) != 1 or not same_tree(src, copies[0]):
        raise RuntimeError("plumtrove: the downloaded folder differs from the shared one")
    return secs, c1[0] - c0[0], c1[1] - c0[1]


class Sshd:
    """A private sshd on 127.0.0.1 with keys of its own."""

    def __init__(self, tmp):
        self.dir = tmp / "ssh"
        self.dir.mkdir()
        for k in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.dir / k)],
                           check=True)
        shutil.copy(self.dir / "user_key.pub", self.dir / "authorized_keys")
        os.chmod(self.dir / "authorized_keys", 0o600)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.user = user
        (self.dir / "sshd_config").write_text(f"""ListenAddress 127.0.0.1:{self.port}
HostKey {self.dir}/host_key
AuthorizedKeysFile {self.dir}/authorized_keys
PidFile {self.dir}/sshd.pid
AllowUsers {user}
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers aes128-gcm@openssh.com
Subsystem sftp internal-sftp
""")
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            os.mkdir("/run/sshd", 0o755)
        self.proc = subprocess.Popen(
            ["/usr/sbin/sshd", "-D", "-e", "-f", str(self.dir / "sshd_config")],
            stderr=open(self.dir / "sshd.log", "w"))
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                if time.monotonic() > end:
                    raise RuntimeError("the private sshd did not start")
                time.sleep(0.02)

    def ssh_args(self):
        return ["-F", "/dev/null", "-c", "aes128-gcm@openssh.com", "-i", str(self.dir / "user_key"),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes"]

    def timed(self, argv):
        """Runs a client command: seconds, its CPU, the server side's CPU."""
        before = child_cpu_of(self.proc.pid)
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        secs = time.monotonic() - t0
        if status != 0:
            raise RuntimeError(f"{argv[0]} failed: {p.stderr.read().decode(errors='replace')}")
        # The session processes are reaped by the listener just after the
        # client ends: their CPU shows in its children's figure then.
        after = before
        for _ in range(200):
            after = child_cpu_of(self.proc.pid)
            if after != before:
                break
            time.sleep(0.01)
        return secs, usage.ru_utime + usage.ru_stime, after - before

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def round_rsync(sshd, src, dest):
    ssh = " ".join(["ssh", "-p", str(sshd.port), *sshd.ssh_args()])
    got = sshd.timed(["rsync", "-a", "-e", ssh, f"{src}/", f"{sshd.user}@127.0.0.1:{dest}/"])
    if not same_tree(src, dest):
        raise RuntimeError("rsync: the copy differs from the folder")
    return got


def round_scp(sshd, src, dest):
    got = sshd.timed(["scp", "-r", "-q", "-P", str(sshd.port), *sshd.ssh_args(), str(src),
                      f"{sshd.user}@127.0.0.1:{dest}"])
    if not same_tree(src, dest):
        raise RuntimeError("scp: the copy differs from the folder")
    return got


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def is_tmpfs(path):
    best, fstype = "", ""
    with open("/proc/mounts") as f:
        for line in f:
            parts = line.split()
            mnt = parts[1]
            if (str(path) == mnt or str(path).startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best):
                best, fstype = mnt, parts[2]
    return fstype in ("tmpfs", "ramfs")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--sets", default="small large")
    p.add_argument("--places", default="tmpfs disk")
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--files", type=int, default=0, help="files of the small set (10000)")
    p.add_argument("--disk-dir", default="/var/tmp")
    p.add_argument("--tools", default="plumtrove rsync scp")
    p.add_argument("--limit", type=float, default=900.0, help="seconds allowed per download")
    p.add_argument("--perf", action="store_true",
                   help="count each node's system calls and context switches per file (perf stat)")
    a = p.parse_args(argv)
    exe = Path(a.build) / "pt-node" / "pt-node-harness"
    tools = a.tools.split()
    if "plumtrove" in tools and not exe.exists():
        print(f"folder: {exe} not built, plumtrove skipped")
        tools.remove("plumtrove")
    if not shutil.which("rsync") or not os.path.exists("/usr/sbin/sshd"):
        tools = [t for t in tools if t not in ("rsync", "scp")]
        print("folder: rsync or openssh-server not installed (scripts/install-deps.sh --bench), "
              "rsync and scp skipped")
    places = {"tmpfs": Path("/dev/shm"), "disk": Path(a.disk_dir)}
    results = {"load_before": " ".join(f"{x:.2f}" for x in os.getloadavg()), "rounds": a.rounds}
    failed = False
    for place in a.places.split():
        where = places[place]
        if place == "disk" and is_tmpfs(where):
            print(f"folder: {where} is a tmpfs, not a disk: the disk rows are skipped")
            continue
        tmp = Path(tempfile.mkdtemp(prefix="pt_folder_", dir=where))
        sshd = None
        try:
            if "rsync" in tools or "scp" in tools:
                sshd = Sshd(tmp)
            for kind in a.sets.split():
                count = (a.files or 10000) if kind == "small" else 100
                src = tmp / f"src-{kind}"
                files, total = make_folder(src, kind, count)
                rows = {}
                for r in range(a.rounds):
                    for tool in tools:
                        out = tmp / f"{tool}-{r}"
                        out.mkdir()
                        if tool == "plumtrove":
                            got = round_plumtrove(exe, out, src, files, a.limit, a.perf)
                        elif tool == "rsync":
                            got = round_rsync(sshd, src, out / "copy")
                        else:
                            got = round_scp(sshd, src, out / "copy")
                        rows.setdefault(tool, []).append(got)
                        shutil.rmtree(out)
                load = " ".join(f"{x:.2f}" for x in os.getloadavg())
                label = f"{kind} {files} files {total / 1e6:.0f} MB on {place}"
                entry = {"files": files, "bytes": total, "load": load}
                for tool, got in rows.items():
                    secs = median([g[0] for g in got])
                    # (seconds, sending side's CPU, receiving side's CPU): the
                    # sharer and the downloader; the client that pushes and the
                    # session processes of the private sshd that take it in.
                    send = median([g[1] for g in got])
                    recv = median([g[2] for g in got])
                    entry[tool] = {"secs": round(secs, 3), "mbps": round(total / 1e6 / secs, 1),
                                   "send_cpu_ms_per_file": round(send * 1e3 / files, 3),
                                   "recv_cpu_ms_per_file": round(recv * 1e3 / files, 3)}
                    print(f"folder {label}: {tool:9} {secs:8.2f} s {total / 1e6 / secs:7.1f} MB/s"
                          f"   CPU per file: sender {send * 1e3 / files:.3f} ms,"
                          f" receiver {recv * 1e3 / files:.3f} ms   (load {load})", flush=True)
                if "plumtrove" in rows and "rsync" in rows:
                    ratio = entry["plumtrove"]["secs"] / entry["rsync"]["secs"]
                    print(f"folder {label}: plumtrove takes {ratio:.2f}x rsync's time", flush=True)
                results[f"{kind}_{place}"] = entry
                shutil.rmtree(src)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
            print(f"folder: {e}")
            failed = True
        finally:
            if sshd:
                sshd.stop()
            shutil.rmtree(tmp, ignore_errors=True)
    out = Path(a.build) / "bench-results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "folder.json").write_text(json.dumps(results, indent=1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
