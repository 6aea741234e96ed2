"""Times the loader's hot paths against the tools a user would compare them with.

Called by bench/run after the build; see bench/README.md. Prints figures; decides nothing,
except that a run whose result is wrong (a short file, a failed installation, a run that
fetched something) stops the benchmark, since its time would mean nothing.

    python3 bench.py <build folder> --service-port PORT [--runs N]
        [--only download,unpack,run,distance,resume,windows] [--windows-stage FOLDER]
"""

import argparse
import datetime
import filecmp
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

PACKAGE_BYTES = 1024 * 1024 * 1024
RESUME_PACKAGE_BYTES = 256 * 1024 * 1024
# The rate of the kill case: slow enough to stop the transfer half-way, as a real link would.
RESUME_RATE_MIB = 64
MODULE_FILES = 5000
MODULE_BYTES = 300 * 1000 * 1000
DOWNLOAD_SERVICE_PORT = 47919
CHUNKED_PORT = 47918


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


def timed(command, env=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    """Runs `command` under /usr/bin/time; returns (wall seconds, peak resident KiB, exit code)."""
    with tempfile.NamedTemporaryFile("r") as report:
        wrapped = ["/usr/bin/time", "-f", "%M", "-o", report.name] + command
        start = time.perf_counter()
        code = subprocess.call(wrapped, env=env, stdout=stdout, stderr=stderr)
        elapsed = time.perf_counter() - start
        peak = int(report.read().split()[-1])
    return elapsed, peak, code


def start_server(command, log_path, ready_text):
    log = open(log_path, "w")
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open(log_path) as f:
            if ready_text in f.read():
                return process
        if process.poll() is not None:
            break
        time.sleep(0.02)
    process.kill()
    fail("server did not start: " + " ".join(command))


def stop_server(process):
    process.terminate()
    process.wait()


class Figures:
    def __init__(self):
        self.times = {}
        self.peaks = {}

    def add(self, name, elapsed, peak):
        self.times.setdefault(name, []).append(elapsed)
        self.peaks.setdefault(name, []).append(peak)

    def median(self, name):
        return statistics.median(self.times[name])

    def peak_mib(self, name):
        return max(self.peaks[name]) / 1024

    def line(self, name, extra=""):
        values = " ".join("%.3f" % t for t in self.times[name])
        return "  %-34s median %8.3f s  peak %7.1f MiB   (runs: %s)%s" % (
            name, self.median(name), self.peak_mib(name), values, extra)


def sync():
    subprocess.call(["sync"])


# --- download -------------------------------------------------------------------------------

def make_package(path, size=PACKAGE_BYTES):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    print("writing a %d MiB package of random bytes ..." % (size >> 20), flush=True)
    with open("/dev/urandom", "rb") as source, open(path + ".tmp", "wb") as out:
        left = size
        while left:
            piece = source.read(min(left, 16 << 20))
            out.write(piece)
            left -= len(piece)
    os.replace(path + ".tmp", path)


def bench_download(build, data, runs):
    root = os.path.join(data, "download")
    published = os.path.join(root, "published")
    package = os.path.join(published, "packages", "bench-1.0.zip")
    os.makedirs(os.path.join(published, "appcasts"), exist_ok=True)
    make_package(package)
    out = os.path.join(root, "out")
    driver = os.path.join(build, "bench", "bench_download")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")

    service = start_server([os.path.join(build, "service", "tolvar-service"), "--root", published,
                            "--port", str(DOWNLOAD_SERVICE_PORT)],
                           os.path.join(root, "service.log"), "listening on")
    chunked = start_server([sys.executable, os.path.join(os.path.dirname(__file__),
                                                         "chunked_server.py"),
                            os.path.dirname(package), str(CHUNKED_PORT)],
                           os.path.join(root, "chunked.log"), "listening")
    sources = {
        "Content-Length": "http://127.0.0.1:%d/packages/bench-1.0.zip" % DOWNLOAD_SERVICE_PORT,
        "chunked": "http://127.0.0.1:%d/bench-1.0.zip" % CHUNKED_PORT,
    }
    figures = Figures()
    try:
        for run in range(runs):
            for coding, url in sources.items():
                tools = [
                    ("Downloader " + coding, [driver, url, out]),
                    ("curl -o " + coding, ["curl", "-sS", "-o", os.path.join(out, "bench-1.0.zip"),
                                           url]),
                ]
                if run % 2:
                    tools.reverse()
                for name, command in tools:
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    sync()
                    elapsed, peak, code = timed(command, env=env)
                    saved = os.path.join(out, "bench-1.0.zip")
                    size = os.path.getsize(saved) if os.path.exists(saved) else -1
                    if code != 0 or size != PACKAGE_BYTES:
                        fail("%s: exit code %d, %d bytes saved" % (name, code, size))
                    figures.add(name, elapsed, peak)
            elapsed, peak, code = timed([driver, "--idle", out], env=env)
            if code != 0:
                fail("idle driver: exit code %d" % code)
            figures.add("Downloader idle", elapsed, peak)
            print("download run %d of %d done" % (run + 1, runs), flush=True)
    finally:
        stop_server(service)
        stop_server(chunked)
        shutil.rmtree(out, ignore_errors=True)

    print("\nDownload of a %d MiB package from 127.0.0.1" % (PACKAGE_BYTES >> 20))
    idle = figures.peak_mib("Downloader idle")
    for coding in sources:
        ours, theirs = "Downloader " + coding, "curl -o " + coding
        rate = PACKAGE_BYTES / figures.median(ours) / (1 << 20)
        print(figures.line(ours, "  %.0f MiB/s" % rate))
        print(figures.line(theirs))
        print("  %-34s %.2f (below 1: faster than curl);  memory above idle: %.1f MiB" % (
            "ratio Downloader / curl", figures.median(ours) / figures.median(theirs),
            figures.peak_mib(ours) - idle))
    print(figures.line("Downloader idle"))


# --- unpacking ------------------------------------------------------------------------------

def make_module(zip_path, key):
    if os.path.exists(zip_path):
        return
    print("writing a module of %d files, about %d MB ..." % (MODULE_FILES, MODULE_BYTES // 10**6),
          flush=True)
    rng = random.Random(5000)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(3, 12)))
             for _ in range(400)]
    # Sizes spread like a real module's (many small files, a few large ones), scaled so they add
    # up to the target; a third incompressible (pictures, sounds), the rest program-like text.
    weights = [2 ** rng.uniform(0, 12) for _ in range(MODULE_FILES)]
    scale = MODULE_BYTES / sum(weights)
    with zipfile.ZipFile(zip_path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i, weight in enumerate(weights):
            size = max(1, int(weight * scale))
            name = "%s/d%02d/s%d/f%04d.bin" % (key, i % 40, i % 7, i)
            if i % 3 == 0:
                body = rng.randbytes(size)
            else:
                chunk = b" ".join(rng.choice(words) for _ in range(2000)) + rng.randbytes(512)
                body = (chunk * (size // len(chunk) + 1))[:size]
            z.writestr(name, body)
    os.replace(zip_path + ".tmp", zip_path)


def count_files(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def unpack_fixture(data):
    """The module package of 5,000 files (made once) and where the timed tools put it: (key,
    package, folder unpacked into, the copy an installation consumes)."""
    root = os.path.join(data, "unpack")
    os.makedirs(root, exist_ok=True)
    key = "fonts"
    package = os.path.join(root, "module.zip")
    make_module(package, key)
    return key, package, os.path.join(root, "out"), os.path.join(root, "consumed.zip")


def time_unpacking(tools, key, package, out, consumed, runs):
    """Runs each (name, command, environment) of `tools` once per run into an empty `out`, the
    order turning from run to run; a run that did not leave every file of the module `key`
    stops the benchmark."""
    figures = Figures()
    try:
        for run in range(runs):
            order = tools[run % len(tools):] + tools[:run % len(tools)]
            for name, command, env in order:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                # The installation deletes its package, so it gets a fresh copy, outside the time.
                shutil.copyfile(package, consumed)
                sync()
                elapsed, peak, code = timed(command, env=env)
                # Only the module's own folder: the installation lists its files beside it.
                files = count_files(os.path.join(out, key))
                if code != 0 or files != MODULE_FILES:
                    fail("%s: exit code %d, %d files unpacked" % (name, code, files))
                figures.add(name, elapsed, peak)
            print("unpacking run %d of %d done" % (run + 1, runs), flush=True)
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if os.path.exists(consumed):
            os.remove(consumed)
    with zipfile.ZipFile(package) as z:
        unpacked = sum(i.file_size for i in z.infolist())
    print("\nUnpacking a module of %d files, %d MB (%d MB packed)" % (
        MODULE_FILES, unpacked // 10**6, os.path.getsize(package) // 10**6))
    for name, _, _ in tools:
        print(figures.line(name))
    return figures


def bench_unpack(build, data, runs):
    key, package, out, consumed = unpack_fixture(data)
    driver = os.path.join(build, "bench", "bench_install")
    tools = [
        ("installPackage", [driver, consumed, out, key], None),
        ("unzip -q", ["unzip", "-q", package, "-d", out], None),
        ("bsdtar -xf", ["bsdtar", "-xf", package, "-C", out], None),
    ]
    # The unpacking runs on every core it is given; on two it must still keep up with one.
    if shutil.which("taskset") and (os.cpu_count() or 1) > 2:
        tools.append(("installPackage, 2 cores",
                      ["taskset", "-c", "0,1", driver, consumed, out, key], None))
    figures = time_unpacking(tools, key, package, out, consumed, runs)
    for other in ("unzip -q", "bsdtar -xf"):
        print("  %-34s %.2f" % ("ratio installPackage / " + other,
                                figures.median("installPackage") / figures.median(other)))


# --- a whole run ----------------------------------------------------------------------------

def seed_modules(published, assets):
    """Installs every published module at its published version, as a finished earlier run
    would have left them, so the run has nothing to fetch."""
    shutil.rmtree(assets, ignore_errors=True)
    os.makedirs(assets)
    versions = {}
    for name in sorted(os.listdir(os.path.join(published, "packages"))):
        key, version = re.match(r"(.+?)-(.+)\.zip$", name).groups()
        versions[key] = version
        subprocess.check_call(["unzip", "-q", os.path.join(published, "packages", name),
                               "-d", assets])
    order = ["loader", "winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"]
    with open(os.path.join(assets, "ver.z"), "w") as ledger:
        for key in order:
            ledger.write("%s,%s\n" % (key, versions[key]))


def log_seconds(log, text):
    for line in log.splitlines():
        if text in line:
            return float(line.split()[0])
    return None


def listening_port(log_path):
    """The port a server started with port 0 names in its "listening on" line."""
    with open(log_path) as f:
        match = re.search(r"listening on (?:http://)?127\.0\.0\.1:(\d+)", f.read())
    if not match:
        fail("no port in " + log_path)
    return int(match.group(1))


def run_until_launched(command, env, launch_log, output):
    """Runs a loader; returns (seconds from its start until the native launcher has written
    `launch_log`, peak resident KiB, exit code)."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                                   env=env, stdout=output, stderr=output)
        # The launcher is started detached and may write after the loader has gone.
        deadline = None
        while not os.path.exists(launch_log):
            if process.poll() is not None:
                deadline = deadline or time.monotonic() + 10
                if time.monotonic() > deadline:
                    break
            time.sleep(0.0005)
        elapsed = time.perf_counter() - start
        code = process.wait()
        peak = int(report.read().split()[-1])
    return elapsed, peak, code


def check_nothing_fetched(service_log):
    with open(service_log) as f:
        fetched = [line for line in f if "/packages/" in line]
    if fetched:
        fail("a run fetched packages, so it was not a run with nothing to fetch:\n" +
             "".join(fetched))


class WholeRun:
    """One installed module set and the loader that starts from it with nothing to fetch."""

    def __init__(self, build, data):
        root = os.path.join(data, "wholerun")
        home = os.path.join(root, "home")
        self.published = os.path.join(build, "samples", "published")
        self.assets = os.path.join(home, "Documents", "Tolvar", "assets")
        seed_modules(self.published, self.assets)
        self.launch_log = os.path.join(root, "launched")
        self.loader_log = os.path.join(root, "loader.log")
        self.service_log = os.path.join(root, "service.log")
        self.env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen",
                        TOLVAR_LAUNCH_LOG=self.launch_log,
                        QT_MESSAGE_PATTERN="%{time process} %{message}")
        for name in ("XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "QT_LOGGING_RULES"):
            self.env.pop(name, None)
        self.loader = os.path.join(build, "launcher", "tolvar-loader")
        self.bare = os.path.join(build, "bench", "bench_barewidget")
        self.window = os.path.join(build, "bench", "bench_loaderwindow")
        self.service_command = [os.path.join(build, "service", "tolvar-service"),
                                "--root", self.published]

    def run_loader(self):
        """Times one loader run from process start to the native launcher's start; returns
        (seconds, peak KiB, seconds from the first check sent to completion)."""
        # A started application takes the start marker away; the stand-in does not.
        for stale in (self.launch_log, os.path.join(self.assets, "run.locked")):
            if os.path.exists(stale):
                os.remove(stale)
        with open(self.loader_log, "w") as log:
            elapsed, peak, code = run_until_launched([self.loader], self.env, self.launch_log,
                                                     log)
        if code != 0 or not os.path.exists(self.launch_log):
            fail("loader run: exit code %d, launcher started: %s" % (
                code, os.path.exists(self.launch_log)))
        with open(self.loader_log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        first, done = log_seconds(text, "处理"), log_seconds(text, "全部完成")
        if first is None or done is None:
            fail("loader log lacks the check lines:\n" + text)
        return elapsed, peak, done - first

    def run_bare(self):
        elapsed, peak, code = timed([self.bare], env=self.env)
        if code != 0:
            fail("bare widget program: exit code %d" % code)
        return elapsed, peak

    def run_window(self):
        elapsed, peak, code = timed([self.window], env=self.env)
        if code != 0:
            fail("loader window program: exit code %d" % code)
        return elapsed, peak

    def check_nothing_fetched(self):
        check_nothing_fetched(self.service_log)


def bench_whole_run(build, data, runs, port):
    whole = WholeRun(build, data)
    service = start_server(whole.service_command + ["--port", str(port)], whole.service_log,
                           "listening on")
    figures = Figures()
    checks = []
    try:
        for run in range(runs):
            def loader_run():
                elapsed, peak, checked = whole.run_loader()
                checks.append(checked)
                figures.add("loader: start to launcher start", elapsed, peak)

            def bare_run():
                figures.add("bare Qt widget program", *whole.run_bare())

            def window_run():
                figures.add("the loader's window alone", *whole.run_window())

            steps = [loader_run, bare_run, window_run]
            for step in (steps if run % 2 == 0 else steps[::-1]):
                step()
        whole.check_nothing_fetched()
    finally:
        stop_server(service)

    print("\nA whole run with nothing to fetch (nine checks against 127.0.0.1)")
    print(figures.line("loader: start to launcher start"))
    print(figures.line("bare Qt widget program"))
    print(figures.line("the loader's window alone"))
    loader = figures.median("loader: start to launcher start")
    print("  %-34s %.2f" % ("ratio loader / bare program",
                            loader / figures.median("bare Qt widget program")))
    print("  %-34s %.2f" % ("ratio loader / its window alone",
                            loader / figures.median("the loader's window alone")))
    print("  %-34s median %8.3f s   (runs: %s)" % (
        "nine checks alone", statistics.median(checks), " ".join("%.3f" % c for c in checks)))


DISTANCES_MS = (0, 20, 50, 100)


def bench_distance(build, data, runs, port):
    """The same run with the service behind an emulated round trip, and behind silence."""
    whole = WholeRun(build, data)
    proxy_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delay_proxy.py")
    proxy_log = os.path.join(data, "wholerun", "proxy.log")
    # The service on a free port; the loader's own address (`port`) leads to the proxy.
    service = start_server(whole.service_command + ["--port", "0"], whole.service_log,
                           "listening on")
    figures = Figures()
    try:
        service_port = listening_port(whole.service_log)
        for rtt in DISTANCES_MS:
            proxy = start_server([sys.executable, proxy_script, str(port), str(service_port),
                                  str(rtt)], proxy_log, "listening on")
            try:
                for _ in range(runs):
                    elapsed, peak, _ = whole.run_loader()
                    figures.add("round trip %d ms" % rtt, elapsed, peak)
            finally:
                stop_server(proxy)
            print("distance %d ms done" % rtt, flush=True)
        whole.check_nothing_fetched()
    finally:
        stop_server(service)
    # Every run waits out the check time-out; two show the spread.
    silent = start_server([sys.executable, proxy_script, str(port), "--silent"], proxy_log,
                          "listening on")
    try:
        for _ in range(min(runs, 2)):
            elapsed, peak, _ = whole.run_loader()
            figures.add("silent service", elapsed, peak)
    finally:
        stop_server(silent)
    for _ in range(runs):
        figures.add("bare Qt widget program", *whole.run_bare())

    bare = figures.median("bare Qt widget program")
    print("\nA whole run with nothing to fetch, the service a round trip away (http; each new "
          "connection costs one round trip, each request one)")
    for rtt in DISTANCES_MS:
        name = "round trip %d ms" % rtt
        floor = 2 * rtt / 1000.0
        print(figures.line(name, "  floor %.3f s + bare %.3f s = %.3f s" % (
            floor, bare, floor + bare)))
    print(figures.line("silent service", "  (one check time-out: 10 s)"))
    print(figures.line("bare Qt widget program"))
    print("  floor: what no client can beat, one connection and one request, two round trips "
          "(three over https)")


# --- resume ---------------------------------------------------------------------------------

def ranged_server(package, log_path, rate=0, cuts=()):
    command = [sys.executable, os.path.join(os.path.dirname(__file__), "ranged_server.py"),
               package, "--rate", str(rate), "--cut", ",".join(str(c) for c in cuts)]
    process = start_server(command, log_path, "listening on")
    with open(log_path) as f:
        port = int(re.search(r"listening on (\d+)", f.read()).group(1))
    return process, "http://127.0.0.1:%d" % port


def served_bytes(base):
    with urllib.request.urlopen(base + "/served", timeout=10) as answer:
        return int(answer.read())


def check_saved(saved, package, name):
    if not os.path.exists(saved) or not filecmp.cmp(saved, package, shallow=False):
        fail("%s: the saved package is not the served file" % name)


def download_killed_halfway(driver, url, out, partial, env):
    """Starts the download window, kills it (SIGKILL) once half the package is on disk and
    starts it again; returns the wall time of both runs and whether the kill came in time."""
    start = time.perf_counter()
    process = subprocess.Popen([driver, url, out], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    halfway = False
    while process.poll() is None:
        if os.path.exists(partial) and os.path.getsize(partial) >= RESUME_PACKAGE_BYTES // 2:
            process.send_signal(signal.SIGKILL)
            halfway = True
            break
        time.sleep(0.002)
    process.wait()
    code = subprocess.call([driver, url, out], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, halfway, code


def bench_resume(build, data, runs):
    root = os.path.join(data, "resume")
    package = os.path.join(root, "served", "resume-1.0.zip")
    make_package(package, RESUME_PACKAGE_BYTES)
    out = os.path.join(root, "out")
    saved = os.path.join(out, "resume-1.0.zip")
    partial = saved + ".part"
    driver = os.path.join(build, "bench", "bench_download")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    size = RESUME_PACKAGE_BYTES
    cuts = (size * 4 // 10, size * 7 // 10)

    # name: (rate in MiB/s, cuts, killed halfway)
    cases = {
        "whole": (0, (), False),
        "dropped at 40 % and 70 %": (0, cuts, False),
        "whole at %d MiB/s" % RESUME_RATE_MIB: (RESUME_RATE_MIB, (), False),
        "killed halfway at %d MiB/s" % RESUME_RATE_MIB: (RESUME_RATE_MIB, (), True),
        "killed halfway": (0, (), True),
    }
    times = {name: [] for name in cases}
    served = {name: [] for name in cases}
    late = {name: 0 for name in cases}
    for run in range(runs):
        for name, (rate, case_cuts, killed) in cases.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            sync()
            server, base = ranged_server(package, os.path.join(root, "server.log"), rate,
                                         case_cuts)
            try:
                url = base + "/resume-1.0.zip"
                if killed:
                    elapsed, halfway, code = download_killed_halfway(driver, url, out, partial,
                                                                     env)
                    late[name] += 0 if halfway else 1
                else:
                    elapsed, _, code = timed([driver, url, out], env=env)
                if code != 0:
                    fail("%s: exit code %d" % (name, code))
                check_saved(saved, package, name)
                times[name].append(elapsed)
                served[name].append(served_bytes(base))
            finally:
                stop_server(server)
        print("resume run %d of %d done" % (run + 1, runs), flush=True)
    shutil.rmtree(out, ignore_errors=True)

    print("\nDownload of a %d MiB package from 127.0.0.1 through the download window, broken "
          "off and continued" % (size >> 20))
    print("  %-34s %10s %8s %14s %9s   %s" % ("case", "wall", "vs whole", "bytes served",
                                              "x package", "runs"))
    for name in cases:
        rate = cases[name][0]
        whole = "whole" if rate == 0 else "whole at %d MiB/s" % rate
        wall = statistics.median(times[name])
        most = max(served[name])
        print("  %-34s %8.3f s %8.2f %14d %9.3f   %s%s" % (
            name, wall, wall / statistics.median(times[whole]), most, most / size,
            " ".join("%.3f" % t for t in times[name]),
            "  (%d run(s) ended before the kill)" % late[name] if late[name] else ""))
    print("  (bytes served: the most of any run; wall: the median, both runs of a kill case "
          "together)")


# --- the Windows build under Wine -----------------------------------------------------------

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def windows_path(path):
    """`path` as Wine's programs see it: this machine's root is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """A Wine prefix of the benchmark's own (made once, in the Windows build folder) on an Xvfb
    display of its own. While the benchmark runs, the prefix's wineserver stays up and an idle
    program keeps Wine's desktop open, as a Windows machine's desktop is, so that a timed
    program pays for its own start and not for starting Wine's services again."""

    def __init__(self, folder):
        self.prefix = os.path.join(folder, "wine-prefix")
        self.display = None
        self.xvfb = None
        self.idle = None

    def environment(self, **extra):
        env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=self.display or "")
        # The Windows Qt draws with its own platform plugin; the DLLs lie beside the programs.
        for name in ("QT_QPA_PLATFORM", "QT_LOGGING_RULES", "QT_MESSAGE_PATTERN", "WINEPATH"):
            env.pop(name, None)
        env.update(extra)
        return env

    def profile(self):
        """The user's profile folder (drive_c/users/<name>) as this machine sees it."""
        users = os.path.join(self.prefix, "drive_c", "users")
        names = [n for n in os.listdir(users) if n != "Public"]
        if len(names) != 1:
            fail("the Wine prefix has no single user: %s" % names)
        return os.path.join(users, names[0])

    def make_prefix(self):
        marker = os.path.join(self.prefix, ".tolvar-bench")
        if os.path.exists(marker):
            return
        print("making a Wine prefix in %s ..." % self.prefix, flush=True)
        shutil.rmtree(self.prefix, ignore_errors=True)
        env = self.environment()
        quiet = {"env": env, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.call([WINE, "wineboot", "-i"], **quiet)
        # Wine's virtual desktop: without a window manager Wine waits about 2 s whenever a
        # window hides.
        subprocess.call([WINE, "reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop",
                         "/d", "Default", "/f"], **quiet)
        subprocess.call([WINE, "reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v",
                         "Default", "/d", "1280x800", "/f"], **quiet)
        subprocess.call([WINESERVER, "-w"], env=env)
        # A new prefix links Documents, Downloads and the like to the home folder.
        profile = self.profile()
        for name in os.listdir(profile):
            entry = os.path.join(profile, name)
            if os.path.islink(entry):
                os.remove(entry)
                os.makedirs(entry)
        open(marker, "w").close()

    def start(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as displayfd:
            number = displayfd.readline().strip()
        if not number:
            fail("Xvfb did not start")
        self.display = ":" + number
        self.make_prefix()
        env = self.environment()
        subprocess.check_call([WINESERVER, "-p"], env=env)
        self.idle = subprocess.Popen([WINE, "cmd"], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        """Ends what the benchmark started: the idle program, every process of this prefix
        (never another's) and the display."""
        if self.idle:
            self.idle.stdin.close()
            try:
                self.idle.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.idle.kill()
                self.idle.wait()
        if self.display:
            subprocess.call([WINESERVER, "-k"], env=self.environment())
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()


def log_time(line):
    """Seconds since the epoch of a loader log line ("2026-12-17T23:46:47.123Z debug ...")."""
    stamp = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


class WindowsRun:
    """The Windows loader with every module installed at the served version in the Wine user's
    documents folder, and the programs it is measured beside."""

    def __init__(self, build, data, stage, wine):
        root = os.path.join(data, "windows")
        os.makedirs(root, exist_ok=True)
        self.published = os.path.join(build, "samples", "published")
        user_data = os.path.join(wine.profile(), "Documents", "Tolvar")
        self.assets = os.path.join(user_data, "assets")
        seed_modules(self.published, self.assets)
        self.loader_log = os.path.join(user_data, "logs", "loader.log")
        self.launch_log = os.path.join(root, "launched")
        self.service_log = os.path.join(root, "service.log")
        self.service_command = [os.path.join(build, "service", "tolvar-service"),
                                "--root", self.published]
        self.env = wine.environment(TOLVAR_LAUNCH_LOG=windows_path(self.launch_log))
        self.loader = [WINE, os.path.join(stage, "tolvar-loader.exe")]
        self.bare = [WINE, os.path.join(stage, "bench_barewidget.exe"), "--painted"]
        # The sample's native launcher: a Windows program that writes a few lines and ends, so
        # its time is what Wine takes to start and end a program.
        self.nothing = [WINE, os.path.join(self.assets, "winx64", "bin", "tolvar.exe")]

    def run_loader(self):
        """Times one run from process start to the native launcher's start; returns (seconds,
        peak KiB, seconds from start until the first check is logged, seconds from then until
        completion)."""
        for stale in (self.launch_log, os.path.join(self.assets, "run.locked"), self.loader_log):
            if os.path.exists(stale):
                os.remove(stale)
        started = time.time()
        elapsed, peak, code = run_until_launched(self.loader, self.env, self.launch_log,
                                                 subprocess.DEVNULL)
        if code != 0 or not os.path.exists(self.launch_log):
            fail("Windows loader run: exit code %d, launcher started: %s" % (
                code, os.path.exists(self.launch_log)))
        with open(self.loader_log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        first = next((log_time(line) for line in lines if " 处理 " in line), None)
        done = next((log_time(line) for line in lines if " 全部完成" in line), None)
        if first is None or done is None:
            fail("the Windows loader's log lacks the check lines:\n" + "\n".join(lines))
        return elapsed, peak, first - started, done - first

    def run_program(self, command, name):
        elapsed, peak, code = timed(command, env=self.env)
        if code != 0:
            fail("%s: exit code %d" % (name, code))
        return elapsed, peak


def bench_windows_run(build, data, runs, port, stage, wine):
    whole = WindowsRun(build, data, stage, wine)
    service = start_server(whole.service_command + ["--port", str(port)], whole.service_log,
                           "listening on")
    loader, bare, nothing = ("tolvar-loader.exe: start to launcher", "bare Qt window, painted",
                             "sample launcher.exe (Wine's floor)")
    figures = Figures()
    first_checks, checks = [], []
    try:
        # Wine's first program in a new display starts its desktop: not timed.
        whole.run_program(whole.bare, bare)
        for run in range(runs):
            def loader_run():
                elapsed, peak, first, checked = whole.run_loader()
                first_checks.append(first)
                checks.append(checked)
                figures.add(loader, elapsed, peak)

            def bare_run():
                figures.add(bare, *whole.run_program(whole.bare, bare))

            def nothing_run():
                figures.add(nothing, *whole.run_program(whole.nothing, nothing))

            steps = [loader_run, bare_run, nothing_run]
            for step in (steps if run % 2 == 0 else steps[::-1]):
                step()
            print("Windows start run %d of %d done" % (run + 1, runs), flush=True)
        check_nothing_fetched(whole.service_log)
    finally:
        stop_server(service)

    print("\nThe Windows build under Wine (Wine is not Windows): a whole run with nothing to "
          "fetch (nine checks against 127.0.0.1)")
    for name in (loader, bare, nothing):
        print(figures.line(name))
    floor = figures.median(nothing)
    print("  %-34s %.2f" % ("ratio loader / bare window",
                            figures.median(loader) / figures.median(bare)))
    print("  %-34s %.2f" % ("the same above Wine's floor",
                            (figures.median(loader) - floor) / (figures.median(bare) - floor)))
    print("  %-34s median %8.3f s   (runs: %s)" % (
        "start to the first check (log)", statistics.median(first_checks),
        " ".join("%.3f" % c for c in first_checks)))
    print("  %-34s median %8.3f s   (runs: %s)" % (
        "first check sent to completion (log)", statistics.median(checks),
        " ".join("%.3f" % c for c in checks)))


def bench_windows_unpack(build, data, runs, stage, wine):
    key, package, out, consumed = unpack_fixture(data)
    tools = [
        ("installPackage, Linux build", [os.path.join(build, "bench", "bench_install"),
                                         consumed, out, key], None),
        ("installPackage, Windows under Wine",
         [WINE, os.path.join(stage, "bench_install.exe"), windows_path(consumed),
          windows_path(out), key], wine.environment()),
    ]
    figures = time_unpacking(tools, key, package, out, consumed, runs)
    print("  %-34s %.2f" % ("ratio Windows under Wine / Linux",
                            figures.median(tools[1][0]) / figures.median(tools[0][0])))


def bench_windows(build, data, runs, port, stage):
    if not stage:
        fail("the Windows part needs --windows-stage (bash bench/run --only windows builds it)")
    wine = Wine(os.path.dirname(os.path.abspath(stage)))
    try:
        wine.start()
        bench_windows_run(build, data, runs, port, stage, wine)
        bench_windows_unpack(build, data, runs, stage, wine)
    finally:
        wine.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="download,unpack,run,distance,resume")
    parser.add_argument("--service-port", type=int, required=True)
    # The folder the Windows programs run from (bench/run lays it out); `windows` is timed only
    # when named in --only.
    parser.add_argument("--windows-stage")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data = os.path.join(build, "bench-data")
    os.makedirs(data, exist_ok=True)
    parts = args.only.split(",")
    print("machine: %d cores (nproc)" % os.cpu_count(), flush=True)
    if "download" in parts:
        bench_download(build, data, args.runs)
    if "unpack" in parts:
        bench_unpack(build, data, args.runs)
    if "run" in parts:
        bench_whole_run(build, data, args.runs, args.service_port)
    if "distance" in parts:
        bench_distance(build, data, args.runs, args.service_port)
    if "resume" in parts:
        bench_resume(build, data, args.runs)
    if "windows" in parts:
        bench_windows(build, data, args.runs, args.service_port, args.windows_stage)


if __name__ == "__main__":
    main()
