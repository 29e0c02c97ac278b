"""Peak memory of quillmar-fetch --hls (16 connections) against servers that misbehave: a
segment without Content-Length that never ends, a first segment that stalls while 15 large ones
behind it arrive at full speed, and a normal stream for comparison. Then the bounds on hostile
input: playlists of many bare lines under a long URL (downloaded, and only probed as the add
dialog does), and ten downloads at once whose first segments stall, in one process drawing on
one memory pool as the engine's downloads do. Part of bench/compare-anchors.

Each run is measured by /usr/bin/time, also when it has to be stopped after its time limit.
"""

import hashlib
import http.server
import os
import signal
import socketserver
import statistics
import subprocess
import tempfile
import threading
import time

MiB = 1 << 20
GiB = 1 << 30

# A run that goes past this is stopped (SIGINT: quillmar-fetch saves its state and ends).
ENDLESS_LIMIT_S = 120
STALLED_LIMIT_S = 300
NORMAL_LIMIT_S = 300
# The first segment of the stalled case sends this much, then nothing for STALL_S seconds
# (below the 30 s data deadline, so the run completes without a retry).
STALL_AFTER = 1 * MiB
STALL_S = 20
BIG_SEGMENT = 40 * MiB
RSS_TARGET_MIB = 300
# Bare segment lines under a playlist URL this long; each segment holding its own absolute URL
# multiplied the text by a hundred and more.
HUGE_BASE = "/" + "p" * 1600
HUGE_PLAYLISTS = {"200000 lines (2.6 MB)": ("seg{}.ts", 200_000),
                  "3000000 lines (6 MB)": ("s", 3_000_000)}
HUGE_LIMIT_S = 120
# Ten downloads at once (the parallel limit), each with the stalled case's playlist; stopped
# while their first segments stall, when what waits behind them is at its largest.
PARALLEL = 10
PARALLEL_LIMIT_S = 15


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # every answer ends by closing the connection

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith(HUGE_BASE + "/huge-"):
            text = self.server.huge_playlists.get(self.path[len(HUGE_BASE):])
            if text is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/vnd.apple.mpegurl")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            try:
                self.wfile.write(text)
            except OSError:
                pass
            return
        if self.path == "/endless":
            # No Content-Length: the body goes on until the client hangs up.
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.end_headers()
            block = self.server.endless_block
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                return
        if self.path == "/stalled":
            with open(self.server.stalled_file, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data[:STALL_AFTER])
                time.sleep(STALL_S)
                self.wfile.write(data[STALL_AFTER:])
            except OSError:
                pass
            return
        self.send_error(404)


class FaultServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the cases

    def __init__(self, stalled_file):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.stalled_file = stalled_file
        self.endless_block = os.urandom(MiB)
        self.huge_playlists = {}
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def huge_playlist(self, line, count):
        """The path of a playlist of `count` bare segment lines made from `line`."""
        path = f"/huge-{count}.m3u8"
        lines = "".join(line.format(i) + "\n" for i in range(count))
        self.huge_playlists[path] = ("#EXTM3U\n" + lines + "#EXT-X-ENDLIST\n").encode()
        return HUGE_BASE + path

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"

    def stop(self):
        self.shutdown()
        self.server_close()


def run_measured(cmd, cwd, limit_s):
    """Runs cmd under /usr/bin/time; returns (wall s, cpu s, peak RSS KiB, exit code, stdout,
    stopped by the time limit). The limit sends SIGINT to the run's process group: time ignores
    it, quillmar-fetch stops and saves its state, and time still reports."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t, \
            tempfile.TemporaryFile("w+", dir=cwd) as out:
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-o", t.name, "-f", "%e %U %S %M"] + cmd, cwd=cwd,
                             stdout=out, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            p.wait(limit_s)
            stopped = False
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGINT)
            p.wait()
            stopped = True
        wall = time.monotonic() - start
        fields = t.read().strip().split("\n")[-1].split()
        out.seek(0)
        stdout = out.read()
    # Exit status of the command itself: time passes it on.
    return wall, float(fields[1]) + float(fields[2]), int(fields[3]), p.returncode, stdout, stopped


def _sha256(paths):
    h = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            while block := f.read(8 * MiB):
                h.update(block)
    return h.hexdigest()


def _clean(out_dir, name):
    for leftover in (name, name + ".qmpart", name + ".qmstate"):
        path = os.path.join(out_dir, leftover)
        if os.path.exists(path):
            os.remove(path)


def _summary(stdout):
    line = stdout.strip().splitlines()[-1] if stdout.strip() else ""
    return line


def run_memory_cases(fetch, nginx, docroot, out_dir, make_file, normal_stream, rounds,
                     bounds_only=False):
    """The three cases, then the bounds (only those with `bounds_only`); returns
    {case: (wall s, peak RSS KiB, outcome, summary line)}."""
    mem = os.path.join(docroot, "mem")
    os.makedirs(mem, exist_ok=True)
    big = os.path.join(mem, "big40.bin")
    make_file(big, BIG_SEGMENT)
    small = os.path.join(mem, "small2.bin")
    make_file(small, 2 * MiB)
    for i in range(15):
        link = os.path.join(mem, f"big40-{i:02d}.bin")
        if not os.path.lexists(link):
            os.symlink("big40.bin", link)

    faults = FaultServer(big)
    results = {}
    try:
        def playlist(name, urls):
            lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:10"]
            for url in urls:
                lines += ["#EXTINF:10.0,", url]
            lines.append("#EXT-X-ENDLIST")
            with open(os.path.join(mem, name), "w") as f:
                f.write("\n".join(lines) + "\n")
            return nginx.url(f"mem/{name}")

        def run(title, url, limit_s, expected_size=None, expected_sha=None, runs=1):
            walls, rsses, cpus, lines, outcomes = [], [], [], [], []
            for _ in range(runs):
                _clean(out_dir, "mem.ts")
                cmd = [fetch, "--hls", url, out_dir, "--connections", "16", "--name", "mem.ts"]
                wall, cpu, rss, code, stdout, stopped = run_measured(cmd, out_dir, limit_s)
                target = os.path.join(out_dir, "mem.ts")
                outcome = "completed" if code == 0 else "stopped" if code == 2 else "failed"
                if stopped:
                    outcome = f"stopped after the {limit_s} s limit"
                if code == 0 and expected_size is not None and (
                        os.path.getsize(target) != expected_size or
                        (expected_sha and _sha256([target]) != expected_sha)):
                    outcome = "completed, WRONG CONTENT"
                walls.append(wall)
                cpus.append(cpu)
                rsses.append(rss)
                lines.append(_summary(stdout))
                outcomes.append(outcome)
            _clean(out_dir, "mem.ts")
            wall = statistics.median(walls)
            results[title] = (wall, max(rsses), outcomes[-1], lines[-1])
            rate = f"{expected_size / MiB / wall:9.1f}" if expected_size and outcomes[-1] == "completed" else f"{'-':>9}"
            print(f"   {title:34} {wall:8.1f} {rate} {statistics.median(cpus):7.1f} "
                  f"{max(rsses) / 1024:8.1f}  {outcomes[-1]}")
            print(f"   {'':34} {lines[-1]}")

        stalled = playlist("stalled.m3u8", [faults.url("/stalled")] +
                           [nginx.url(f"mem/big40-{i:02d}.bin") for i in range(15)])
        if not bounds_only:
            print(f"\n== HLS memory, 16 connections (peak RSS target < {RSS_TARGET_MIB} MiB)")
            print(f"   {'case':34} {'wall s':>8} {'MiB/s':>9} {'CPU s':>7} {'RSS MiB':>8}  outcome")
            endless = playlist("endless.m3u8", [faults.url("/endless")] +
                               [nginx.url("mem/small2.bin")] * 15)
            run("endless segment, no Content-Length", endless, ENDLESS_LIMIT_S)
            run(f"first segment stalls {STALL_S} s, 15 x 40 MiB", stalled, STALLED_LIMIT_S,
                16 * BIG_SEGMENT, _sha256([big] * 16))
            normal_url, normal_size = normal_stream
            run("normal stream, 300 x 2 MiB", normal_url, NORMAL_LIMIT_S, normal_size, runs=rounds)
        results.update(run_bound_cases(fetch, out_dir, faults, stalled))
    finally:
        faults.stop()
    return results


def run_bound_cases(fetch, out_dir, faults, stalled_url):
    """Huge playlists (downloaded and probed) and ten stalled downloads at once; returns
    {case: (wall s, peak RSS KiB, outcome, summary line)}."""
    results = {}

    def measure(title, cmd, limit_s, names):
        for name in names:
            _clean(out_dir, name)
        wall, cpu, rss, code, stdout, stopped = run_measured(cmd, out_dir, limit_s)
        summary = _summary(stdout)
        if stopped:
            outcome = f"stopped after the {limit_s} s limit"
        elif not summary:
            outcome = f"crashed (exit status {code})"
        else:
            outcome = summary
        for name in names:
            _clean(out_dir, name)
        results[title] = (wall, rss, outcome, summary)
        print(f"   {title:44} {wall:8.1f} {cpu:7.1f} {rss / 1024:8.1f}  {outcome[:90]}")

    print(f"\n== HLS bounds: playlists under a {len(HUGE_BASE)}-character path, "
          f"{PARALLEL} stalled downloads at once")
    print(f"   {'case':44} {'wall s':>8} {'CPU s':>7} {'RSS MiB':>8}  outcome")
    for title, (line, count) in HUGE_PLAYLISTS.items():
        url = faults.url(faults.huge_playlist(line, count))
        measure(f"{title}, download", [fetch, "--hls", url, out_dir, "--connections", "16",
                                       "--name", "huge.ts"], HUGE_LIMIT_S, ["huge.ts"])
        measure(f"{title}, probe", [fetch, "--hls", "--probe", url, out_dir], HUGE_LIMIT_S, [])
        faults.huge_playlists.clear()
    names = [f"par-{i}.ts" for i in range(1, PARALLEL + 1)]
    measure(f"{PARALLEL} downloads, first segments stall", [
        fetch, "--hls", stalled_url, out_dir, "--connections", "16", "--name", "par.ts",
        "--parallel", str(PARALLEL)], PARALLEL_LIMIT_S, names)
    return results
