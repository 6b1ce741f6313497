#!/usr/bin/env python3
"""Prints one table of the headline benchmark figures, each beside the figure
it was measured against in the same run, with its goal and whether it is met.

Usage: bench-summary.py <build-dir>

Reads <build-dir>/bench-results/: <binary>.json as written by a Google
Benchmark binary (--benchmark_out_format=json) and the result files the shell
benchmarks write (oneshot.json, room_members.json, folder.json). run-benchmarks.sh empties
that folder first, so every figure comes from the same run. A row whose inputs are missing or
whose benchmark failed says "not measured"; the table is always printed.
"""

import json
import re
import sys
from pathlib import Path

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


# Parts of a run's name that say how it ran, not what: "BM_Search/3" is
# reported as "BM_Search/3/iterations:15/manual_time".
RUN_SETTING = re.compile(
    r"(iterations|repeats|threads|min_time|min_warmup_time):.*|real_time|manual_time|process_time")


def family_and_args(run_name):
    return "/".join(p for p in run_name.split("/") if not RUN_SETTING.fullmatch(p))


class Missing(Exception):
    """An input of a row is absent, or its benchmark failed (failure: the
    benchmark's own message, shown under the table)."""

    def __init__(self, what, failure=None):
        super().__init__(what)
        self.failure = failure


class Results:
    def __init__(self, folder):
        self.folder = folder
        self.cache = {}

    def _runs(self, binary):
        if binary not in self.cache:
            runs = {}
            try:
                doc = json.loads((self.folder / f"{binary}.json").read_text())
                for b in doc.get("benchmarks", []):
                    if b.get("run_type", "iteration") != "iteration":
                        continue
                    runs[family_and_args(b.get("run_name") or b.get("name", ""))] = b
            except (OSError, ValueError, AttributeError):
                pass  # not run, or cut short before its file was complete
            self.cache[binary] = runs
        return self.cache[binary]

    def run(self, binary, name):
        b = self._runs(binary).get(name)
        if b is None:
            raise Missing(f"{binary} {name}: no result")
        if b.get("error_occurred"):
            raise Missing(name, f"{binary} {name}: {b.get('error_message', 'failed')}")
        return b

    def counter(self, binary, name, key):
        b = self.run(binary, name)
        if key not in b:
            raise Missing(f"{binary} {name}: no {key}")
        return float(b[key])

    def time_ms(self, binary, name):
        b = self.run(binary, name)
        return float(b["real_time"]) * TO_MS[b.get("time_unit", "ns")]

    def mbps(self, binary, name):
        return float(self.run(binary, name)["bytes_per_second"]) / 1e6

    def shell(self, name):
        try:
            return json.loads((self.folder / f"{name}.json").read_text())
        except (OSError, ValueError) as e:
            raise Missing(f"{name}: no result") from e


def fmt(value, unit):
    if unit == "MB/s":
        return f"{value:.0f} MB/s"
    if unit == "CPU s/GiB":
        return f"{value:.2f} CPU s/GiB"
    if unit == "%":
        return f"{value:.1f}%"
    if unit == "MiB":
        return f"{value:.1f} MiB"
    if unit == "ms":
        return f"{value:.3f} ms" if value < 10 else f"{value:.1f} ms"
    return f"{value:g} {unit}"


# Each row: (figure, compared with, goal text, measure). measure(results)
# returns (value, unit, comparison value, met or None when there is no goal)
# and optionally a detail added to the figure's name; the ratio is value /
# comparison in the unit shown.
def verified_download(place):
    def measure(r):
        d = r.counter("bench_download", f"BM_VerifiedDownloadLoopback/{place}", "MB/s")
        q = r.counter("bench_download", "BM_QuicLoopback1GiB", "MB/s")
        return d, "MB/s", q, d >= 0.85 * q
    return measure


def folder_run(r, key):
    o = r.shell("folder")
    if key not in o:
        raise Missing("folder", f"folder: no {key.replace('_', ' on ')} figures")
    row = o[key]
    if "plumtrove" not in row or "rsync" not in row:
        raise Missing("folder", f"folder: {key.replace('_', ' on ')} lacks plumtrove or rsync")
    return row


def folder_speed(key, goal):
    # The folder's bytes per second against rsync -a of the same folder.
    def measure(r):
        row = folder_run(r, key)
        ours, theirs = float(row["plumtrove"]["mbps"]), float(row["rsync"]["mbps"])
        return ours, "MB/s", theirs, ours >= goal * theirs
    return measure


def folder_cpu(key):
    # The busier side's CPU per file, beside rsync's busier side.
    def measure(r):
        row = folder_run(r, key)
        side = lambda t: max(float(row[t]["send_cpu_ms_per_file"]), float(row[t]["recv_cpu_ms_per_file"]))
        ours = side("plumtrove")
        return ours, "ms", side("rsync"), ours <= 0.5
    return measure


def quic_vs_tcp(r):
    q = r.counter("bench_download", "BM_QuicLoopback1GiB", "MB/s")
    t = r.counter("bench_download", "BM_TcpLoopback1GiB", "MB/s")
    return q, "MB/s", t, q >= 0.25 * t


def relay(r):
    rel = r.counter("bench_relay", "BM_RelayedStream256MiB", "MB/s")
    direct = r.counter("bench_relay", "BM_DirectStream256MiB", "MB/s")
    return rel, "MB/s", direct, rel >= 0.5 * direct


def hashing(ours, b3sum):
    def measure(r):
        h = r.mbps("bench_hashstream", ours)
        b = r.mbps("bench_hashstream", b3sum)
        return h, "MB/s", b, h >= b
    return measure


def search(r):
    # The slowest of the queries against the bare match loop for that query.
    worst = None
    for i in range(7):
        ms = r.counter("bench_roomsearch", f"BM_Search/{i}", "median_ms")
        if worst is None or ms > worst[0]:
            worst = (ms, i)
    loop = r.time_ms("bench_roomsearch", f"BM_MatchesLoop/{worst[1]}")
    query = r.run("bench_roomsearch", f"BM_Search/{worst[1]}").get("label", "")
    return worst[0], "ms", loop, worst[0] <= 50, f"({query})"


def full_screen(r):
    # The slower of the screen without and with a 100,000-entry queue.
    ms = max(r.time_ms("bench_screen", f"BM_ScreenFirstFrame/{n}") for n in (0, 100000))
    layer = r.time_ms("bench_screen", "BM_FirstFrame")
    return ms, "ms", layer, ms < 1


def client_start(r):
    first = r.counter("bench_client", "BM_DemoFirstFrame", "first_frame_ms")
    version = r.counter("bench_client", "BM_VersionProcess", "version_ms")
    return first, "ms", version, first < 150


def oneshot_run(r):
    o = r.shell("oneshot")
    # A copy that differs from the original is a failed run, as the binaries
    # report a download that did not finish byte-complete.
    if o.get("equal") is not True:
        raise Missing("oneshot", "oneshot: the received file differs from the one sent")
    if o.get("mbps") is None:
        raise Missing("oneshot", "oneshot: plumtrove was not measured")
    return o


def oneshot_vs_scp(r):
    o = oneshot_run(r)
    if "scp" not in o:
        raise Missing("oneshot", "oneshot: no scp figure (openssh-server not installed)")
    return float(o["mbps"]), "MB/s", float(o["scp"]["mbps"]), o["mbps"] >= o["scp"]["mbps"]


def oneshot_vs_nc(r):
    o = oneshot_run(r)
    if "nc" not in o:
        raise Missing("oneshot", "oneshot: no nc figure (nc not installed)")
    return float(o["mbps"]), "MB/s", float(o["nc"]["mbps"]), None


def oneshot_cpu(r):
    # The busier side's CPU per GiB, beside scp's busier side when measured.
    o = oneshot_run(r)
    ours = max(float(o["send_cpu_per_gib"]), float(o["recv_cpu_per_gib"]))
    other = 0.0
    if "scp" in o:
        other = max(float(o["scp"]["send_cpu_per_gib"]), float(o["scp"]["recv_cpu_per_gib"]))
    return ours, "CPU s/GiB", other, ours <= 2.5


def dir_attack(name, counter, goal):
    # The honest client's figure under an attack against the same client
    # alone before any attack.
    def measure(r):
        v = r.counter("bench_dir_attack", name, counter)
        alone = r.counter("bench_dir_attack", "BM_DirHonestAlone", counter)
        return v, "%" if counter == "answered_pct" else "ms", alone, goal(v)
    return measure


def dir_memory(r):
    after = r.counter("bench_dir_attack", "BM_DirMemory", "rss_after_mib")
    before = r.counter("bench_dir_attack", "BM_DirMemory", "rss_before_mib")
    return after, "MiB", before, after <= 2 * before


def room_members(figure, goal_s):
    # Seconds of the last node to get there, against the later chat lines
    # of the same run (a line to members already connected).
    def measure(r):
        o = r.shell("room_members")
        if o.get(f"{figure}_missed"):
            raise Missing(figure, f"room_members: {figure} missed by {o[f'{figure}_missed']} node(s)")
        value = float(o[figure]) * 1000
        return value, "ms", float(o["later"]) * 1000, value < goal_s * 1000, f"({o['nodes']} nodes)"
    return measure


ROWS = [
    ("verified download (disk)", "bare QUIC stream", ">= 0.85x", verified_download("disk")),
    ("verified download (tmpfs)", "bare QUIC stream", ">= 0.85x", verified_download("tmpfs")),
    ("folder, 10,000 small files (tmpfs)", "rsync -a over ssh", ">= 0.5x", folder_speed("small_tmpfs", 0.5)),
    ("folder, 10,000 small files (disk)", "rsync -a over ssh", ">= 0.5x", folder_speed("small_disk", 0.5)),
    ("folder, 100 files of 10 MiB (tmpfs)", "rsync -a over ssh", ">= 1.0x", folder_speed("large_tmpfs", 1.0)),
    ("folder, 100 files of 10 MiB (disk)", "rsync -a over ssh", ">= 1.0x", folder_speed("large_disk", 1.0)),
    ("folder CPU per small file, busier side (tmpfs)", "rsync, busier side", "<= 0.5 ms",
     folder_cpu("small_tmpfs")),
    ("bare QUIC stream, 1 GiB", "TCP copy", ">= 0.25x", quic_vs_tcp),
    ("relayed stream, 256 MiB", "direct stream", ">= 0.5x", relay),
    ("outboard hash, 1 thread", "b3sum, 1 thread", ">= 1.0x",
     hashing("BM_OutboardSingleThread", "BM_B3sum/one_thread:1")),
    ("outboard hash, all cores", "b3sum, all cores", ">= 1.0x",
     hashing("BM_OutboardAllCores", "BM_B3sum/one_thread:0")),
    ("search 2M names, slowest", "match loop, same query", "<= 50 ms", search),
    ("full screen redraw 200x60", "terminal layer frame", "< 1 ms", full_screen),
    ("client start to first frame", "--version process", "< 150 ms", client_start),
    ("one-shot send/get", "scp aes128-gcm", ">= 1.0x", oneshot_vs_scp),
    ("one-shot send/get", "nc file to file", "reported", oneshot_vs_nc),
    ("one-shot CPU, busier side", "scp, busier side", "<= 2.5 s/GiB", oneshot_cpu),
    ("directory, idle attack: answered", "honest client alone", ">= 99%",
     dir_attack("BM_DirIdleConnectionAttack", "answered_pct", lambda v: v >= 99)),
    ("directory, idle attack: median", "honest client alone", "< 50 ms",
     dir_attack("BM_DirIdleConnectionAttack", "p50_ms", lambda v: v < 50)),
    ("directory, half-written flood: median", "honest client alone", "< 50 ms",
     dir_attack("BM_DirHalfWrittenFlood", "p50_ms", lambda v: v < 50)),
    ("directory memory after attacks", "before them", "<= 2.0x", dir_memory),
    ("room: every join by invite", "later chat line", "< 10 s", room_members("join", 10)),
    ("room: first chat line to all", "later chat line", "< 1 s", room_members("first", 1)),
    ("room: a leave seen by all", "later chat line", "< 2 s", room_members("leave", 2)),
    ("room: a kick seen by all", "later chat line", "< 2 s", room_members("kick", 2)),
]

HEADER = ("figure", "value", "compared with", "value", "ratio", "goal", "met?")


def table(results):
    lines, notes = [], []
    for figure, against, goal, measure in ROWS:
        try:
            value, unit, other, met, *detail = measure(results)
            ratio = f"{value / other:.2f}x" if other > 0 else "-"
            met_text = "-" if met is None else ("yes" if met else "NO")
            name = " ".join([figure, *detail])
            lines.append((name, fmt(value, unit), against, fmt(other, unit), ratio, goal, met_text))
        except Missing as e:
            lines.append((figure, "not measured", against, "-", "-", goal, "-"))
            if e.failure:
                notes.append(e.failure)
    widths = [max(len(row[i]) for row in [HEADER, *lines]) for i in range(len(HEADER))]
    out = []
    for row in [HEADER, tuple("-" * w for w in widths), *lines]:
        out.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    out.extend(f"  ({n})" for n in notes)
    return "\n".join(out)


def main(argv):
    if len(argv) != 2:
        print("usage: bench-summary.py <build-dir>", file=sys.stderr)
        return 2
    print("== summary (ratio: value / compared value)")
    print(table(Results(Path(argv[1]) / "bench-results")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
