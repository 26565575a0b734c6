"""Every failure of every call the platform layer makes, one at a time.

Each case below is a real run: a WAV and a FLAC through a sink, a WAV
through an ALSA PCM, an M4A through FFmpeg, a WAV from a pipe and one on
standard input, and --list.
A first run of each case, with the shim tests/tools/fault_shim.c preloaded,
counts the calls of every kind it makes (the injection points). Then each
point is made to fail, once and from then on, in a run of its own, and every
such run must:

- end within 3 s of the fault, with no process of its session left;
- not crash, and stay clean under the sanitizers;
- exit 2 with lines of the README's table, the last a failure line that
  names what failed, or, where the program recovers, exit 0 with exactly
  the lines of the run without the fault and the whole sound;
- leave no stream on the sound server and no file behind.

The runs are spread over workers, each with its own sound server, X server
and ALSA configuration. The sweep is registered only for the
AddressSanitizer build; it reports a table of the cases and every run that
broke a rule."""

import concurrent.futures
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from test_playback import ffmpeg_decode

SHIM = os.environ.get("SONVEY_FAULT_SHIM") or os.path.join(harness.BUILD_DIR, "test-doubles", "fault-shim.so")
WORKERS = int(os.environ.get("SONVEY_SWEEP_WORKERS") or min(8, os.cpu_count() or 1))

# From the fault to the end of the process, as the shim and the wait see it.
END_WITHIN = 3.0
# A run still going after this long has hung; it is killed.
RUN_LIMIT = 30.0

# The shim's errors that the program is meant to get over, with the kinds
# they are tried for (once each: a device that underruns on every write, or
# a poll interrupted for ever, is no real device or kernel).
RECOVERABLE = {
    "snd_pcm_writei": [("EPIPE", 32), ("ESTRPIPE", 86)],
    "poll": [("EINTR", 4)],
    "ppoll": [("EINTR", 4)],
    "read": [("EINTR", 4)],
}

# Kinds whose failure the program answers by asking again, for as long as
# the README says, before the 3 s from the last try begin: a server that is
# there but too busy to accept is asked again for up to five seconds.
RETRIED = {"pa_context_connect": 5.0}

# Kinds whose failure no run may get over with exit 0: a drain that failed
# cannot say that the end was heard, even where the capture, written as the
# frames come, holds all of it.
MUST_REPORT = {"snd_pcm_drain", "pa_stream_drain"}

# Points that are not injected, with the reason. None so far: the
# allocations the program makes itself through a library (a packet, a
# context) are handled, and those a library makes inside its own calls are
# not points of the program's.
EXCLUDED = {
}

# The faults the sweep has found, each with a run that shows it, which is
# made whichever calls the sweep picks. Each broke a rule before its fix.
FOUND = [
    ("wav-sink", "pthread_create:2:always",
     "the player's thread could not be made: std::thread threw and the run aborted"),
    ("wav-alsa", "eventfd:1:once",
     "the loop's eventfd could not be made: the loop returned at once and the run exited 0 with nothing played"),
    ("wav-alsa", "poll:1:always",
     "the loop's poll failed: the loop returned and the run exited 0 with the sound cut"),
    ("m4a-alsa", "avcodec_send_packet:2:once",
     "a packet refused for want of memory was skipped as corrupt: exit 0 with a gap in the sound"),
    ("wav-sink", "pa_stream_cork:1:once",
     "an uncork libpulse could not send left the stream silent until a bound: the write's stall wait"
     " (5 s on), or for a short sound the drain's (4.5 s)"),
    ("flac-sink", "pa_stream_drain:1:once",
     "a drain that could not be sent, or failed, exited 0 with the sound unheard: the player dropped Drain's status"),
    ("wav-alsa", "snd_pcm_drain:1:once", "a PCM whose drain failed (EIO) exited 0, for the same reason"),
]

# The README's lines of play mode, as patterns; those that report a failure
# say which field names what failed.
_INFO_LINES = [
    r"using live node '.*'",
    r"using dormant node '.*', live id \d+",
    r"TimeSource is NULL!",
    r"There is an existing instance: id \d+",
]
_FAILURE_LINES = [
    (r"Error finding Nodes: .+ \(0x(?P<code>[0-9a-f]+)\)", None),
    (r"Error finding dormant nodes: .+ \(0x(?P<code>[0-9a-f]+)\)", None),
    (r"(?P<file>.*): could not open sound file", "file"),
    (r"(?P<file>.*): could not open sound file: .+ \(0x(?P<code>[0-9a-f]+)\)", "file"),
    (r"did not find node: (?P<node>.*)", "node"),
    (r"(?P<file>.*): read error: .+ \(0x(?P<code>[0-9a-f]+)\)", "file"),
    (r"output '(?P<node>.*)' failed: .+", "node"),
    (r"Could not find media roster: .+ \((?P<code>[0-9a-f]+)\)", None),
]
# Lines that say the output is missing or ambiguous: never right when the
# one output asked for is there and only a call failed.
_MISSING_LINES = [r"Found \d+ sound output Nodes matching '.*'", r"Found \d+ matches for dormant nodes"]


def read_counts(path):
    """{kind: count} and the time of the fault (None when none was made)
    from the shim's file."""
    counts, injected = {}, None
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return counts, injected
    for offset in range(0, len(data) - 71, 72):
        name, count = struct.unpack_from("64sQ", data, offset)
        name = name.rstrip(b"\0").decode()
        if name == "injected":
            injected = count / 1e9 if count else None
        else:
            counts[name] = count
    return counts, injected


def pick(count):
    """Which calls of a kind made `count` times are failed: every one of up
    to a dozen, else the first four, the last four (where a phase starts and
    ends) and four spread between them."""
    if count <= 12:
        return list(range(1, count + 1))
    return sorted(set(range(1, 5)) | set(range(count - 3, count + 1))
                  | {4 + (count - 8) * i // 5 for i in range(1, 5)})


class Worker:
    """A private sound server with a paced pipe sink, a private X server, a
    private ALSA configuration with one file PCM, and directories of its own,
    for the runs of one thread of the sweep."""

    def __init__(self, root, number):
        self.root = os.path.join(root, "worker%d" % number)
        os.makedirs(self.root)
        self.pulse = harness.PrivateSoundServer(os.path.join(self.root, "server"), ())
        self.pulse.start()
        _, self.capture = self.pulse.load_pipe_sink("spk", "Speakers")
        self.xvfb = harness.Xvfb().start()
        self.alsa = harness.alsa_config(self.root, ["cap1"])
        self.dirs = harness.private_dirs(os.path.join(self.root, "client"))
        self.cwd = os.path.join(self.root, "cwd")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.cwd)
        os.makedirs(self.tmp)
        self.counts = os.path.join(self.root, "counts")
        self.baseline_files = None

    def stop(self):
        self.xvfb.stop()
        self.pulse.stop()

    def files(self):
        """Every file under the client's directories, the run's working
        directory and its TMPDIR."""
        found = set()
        for top in [self.cwd, self.tmp] + list(self.dirs.values()):
            for where, _, names in os.walk(top):
                found.update(os.path.join(where, name) for name in names)
        return found

    def env(self, fault):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(harness._SANITIZER_ENV)
        if harness.SANITIZE == "address":
            # The shim before the sanitizer's runtime, so that the program's
            # calls reach it first.
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        env.update(self.dirs)
        env.update(self.alsa.env())
        env["PULSE_SERVER"] = self.pulse.server
        env["DISPLAY"] = self.xvfb.display
        env["TMPDIR"] = self.tmp
        env["LD_PRELOAD"] = SHIM
        env["SONVEY_FAULT_COUNTS"] = self.counts
        if fault:
            env["SONVEY_FAULT"] = fault
            if os.environ.get("SONVEY_FAULT_TRACE"):
                env["SONVEY_FAULT_TRACE"] = "1"
        return env

    def streams(self):
        return self.pulse.pactl("list", "short", "sink-inputs").strip()


class Case:
    def __init__(self, name, args, output=None, sample_format="s16le", stdin=None, seconds=0.3):
        self.name = name
        self.args = args  # with {file} for the sound file
        self.output = output  # "sink", "alsa" or None (--list)
        self.sample_format = sample_format
        # Standard input: "pipe", the file written into a pipe; "file", the
        # file itself.
        self.stdin = stdin
        self.seconds = seconds
        self.file = None
        self.expected = None
        self.baseline = None  # the lines of the run without a fault

    def argv(self):
        return [a.replace("{file}", self.file) for a in self.args]


CASES = [
    # Longer than the server's buffer, so that the stream starts before the
    # end and the player writes in its steady state.
    Case("wav-sink", ["Speakers", "{file}"], "sink", seconds=1.6),
    Case("flac-sink", ["Speakers", "{file}"], "sink"),
    # A volume the sink plays unchanged, asked for and checked as the stream opens.
    Case("wav-sink-volume", ["--volume", "100%", "Speakers", "{file}"], "sink"),
    Case("wav-alsa", ["cap1", "{file}"], "alsa"),
    Case("m4a-alsa", ["cap1", "{file}"], "alsa", sample_format="f32le"),
    Case("wav-pipe", ["Speakers", "-"], "sink", stdin="pipe"),
    Case("wav-stdin", ["cap1", "-"], "alsa", stdin="file"),
    Case("list", ["--list"]),
]
_SOURCES = {
    "wav-sink": ("tone.wav", ["-c:a", "pcm_s16le"]),
    "flac-sink": ("tone.flac", ["-sample_fmt", "s16"]),
    "wav-sink-volume": ("tone.wav", ["-c:a", "pcm_s16le"]),
    "wav-alsa": ("tone.wav", ["-c:a", "pcm_s16le"]),
    "m4a-alsa": ("tone.m4a", ["-c:a", "aac"]),
    "wav-pipe": ("tone.wav", ["-c:a", "pcm_s16le"]),
    "wav-stdin": ("tone.wav", ["-c:a", "pcm_s16le"]),
    "list": ("tone.wav", ["-c:a", "pcm_s16le"]),
}


class Outcome:
    def __init__(self, case, fault):
        self.case = case
        self.fault = fault
        self.rc = None
        self.err = ""
        self.injected = None
        self.counts = {}
        self.problems = []
        self.trace = ""
        self.after_fault = None

    def __str__(self):
        return "%s with %s: rc=%s: %s\n    %s" % (
            self.case.name, self.fault, self.rc, "; ".join(self.problems),
            (self.trace + self.err).rstrip("\n").replace("\n", "\n    "))


def run(worker, case, fault):
    """One run of `case` on `worker` with `fault` (None: no fault)."""
    outcome = Outcome(case, fault)
    if os.path.exists(worker.counts):
        os.unlink(worker.counts)
    capture = case.output == "alsa" and worker.alsa.captures["cap1"]
    if capture and os.path.exists(capture):
        os.unlink(capture)
    worker.capture.take()
    stdin = subprocess.DEVNULL
    feeder = None
    if case.stdin == "file":
        stdin = open(case.file, "rb")
    if case.stdin == "pipe":
        read_end, write_end = os.pipe()
        stdin = read_end

        def feed():
            try:
                with open(case.file, "rb") as source, os.fdopen(write_end, "wb") as sink:
                    shutil.copyfileobj(source, sink)
            except (BrokenPipeError, OSError):
                pass

        feeder = threading.Thread(target=feed, daemon=True)
    proc = subprocess.Popen([harness.SONVEY, *case.argv()], env=worker.env(fault), cwd=worker.cwd,
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    if feeder:
        os.close(read_end)
        feeder.start()
    if case.stdin == "file":
        stdin.close()
    try:
        out, err = proc.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        outcome.problems.append("hung: killed after %.0f s" % RUN_LIMIT)
    ended = time.monotonic()
    if feeder:
        feeder.join(5)
    outcome.rc = proc.returncode
    outcome.err = err.decode("utf-8", errors="surrogateescape")
    # The shim's own lines, when a developer asked for them, are not the program's.
    outcome.trace = "".join(line for line in outcome.err.splitlines(True) if line.startswith("fault_shim: "))
    outcome.err = "".join(line for line in outcome.err.splitlines(True) if not line.startswith("fault_shim: "))
    outcome.out = out.decode("utf-8", errors="surrogateescape")
    outcome.counts, outcome.injected = read_counts(worker.counts)
    try:
        os.killpg(proc.pid, 0)
        outcome.problems.append("a process of the run outlived it")
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    kind = fault.split(":")[0] if fault else None
    outcome.after_fault = ended - outcome.injected if outcome.injected is not None else None
    if outcome.injected is not None and outcome.after_fault > END_WITHIN + RETRIED.get(kind, 0):
        outcome.problems.append("ended %.1f s after the fault" % outcome.after_fault)
    if proc.returncode == harness.SANITIZER_EXIT or proc.returncode < 0:
        outcome.problems.append("crashed or a sanitizer reported an error")
    if case.output == "sink" or case.output is None:
        streams = worker.streams()
        if streams:
            outcome.problems.append("a stream was left on the server: %s" % streams)
    if worker.baseline_files is not None:
        left = worker.files() - worker.baseline_files
        if left:
            outcome.problems.append("files left behind: %s" % sorted(left))
            for path in left:
                os.unlink(path)
    if outcome.rc == 0 and case.output:
        if case.output == "alsa":
            try:
                with open(capture, "rb") as f:
                    outcome.played = f.read()
            except FileNotFoundError:
                outcome.played = b""
        else:
            # The sink's last writes to its pipe.
            time.sleep(0.3)
            outcome.played = worker.capture.take()
    return outcome


def check_sound(outcome):
    case = outcome.case
    played = outcome.played
    if case.output == "sink":
        start = played.find(case.expected[:256])
        if start < 0:
            return "the sound never reached the output"
        played = played[start:]
    if played[:len(case.expected)] != case.expected:
        return "the sound was not played whole (%d of %d bytes)" % (len(played), len(case.expected))
    if played[len(case.expected):].strip(b"\0"):
        return "something other than the sound was played"
    return None


def check_play_lines(outcome):
    """The rules for the lines and status of a run of a play case."""
    case = outcome.case
    lines = outcome.err.splitlines()
    if outcome.out:
        return "printed on standard output: %r" % outcome.out
    if outcome.rc == 0:
        if outcome.injected is not None and outcome.fault.split(":")[0] in MUST_REPORT:
            return "exit 0 after a failed drain"
        if lines != case.baseline:
            return "exit 0 with other lines than the run without the fault"
        return check_sound(outcome)
    if outcome.rc != 2:
        return "exit status %s" % outcome.rc
    if not lines:
        return "exit 2 with no line"
    node, path = case.argv()[-2:]
    failures = 0
    for i, line in enumerate(lines):
        if any(re.fullmatch(p, line) for p in _MISSING_LINES):
            return "a failure reported as a missing output: %r" % line
        if any(re.fullmatch(p, line) for p in _INFO_LINES):
            if failures or line not in case.baseline:
                return "an unexpected line %r" % line
            continue
        for pattern, names in _FAILURE_LINES:
            m = re.fullmatch(pattern, line)
            if m:
                break
        else:
            return "a line the README does not give: %r" % line
        failures += 1
        if "code" in m.groupdict() and int(m.group("code"), 16) == 0:
            return "a failure printed with a success status: %r" % line
        if names == "node" and m.group("node") != node:
            return "%r does not name the output %r" % (line, node)
        if names == "file" and m.group("file") != path:
            return "%r does not name the file %r" % (line, path)
    if not failures:
        return "exit 2 but no line says what failed"
    return None


def check_list_lines(outcome):
    """--list lists, even when one kind of output could not be asked; when
    neither could, it says so and exits 2."""
    if outcome.out:
        return "printed on standard output: %r" % outcome.out
    lines = outcome.err.splitlines()
    if outcome.rc == 2:
        if lines and re.fullmatch(_FAILURE_LINES[-1][0], lines[-1]):
            return None
        return "exit 2 without the roster line"
    if outcome.rc != 0:
        return "exit status %s" % outcome.rc
    try:
        live, dormant = harness.parse_list(outcome.err)
        base_live, base_dormant = harness.parse_list("\n".join(outcome.case.baseline) + "\n")
    except AssertionError as e:
        return str(e)
    if live not in ([], base_live) or dormant not in ([], base_dormant):
        return "a list that is neither whole nor empty"
    if not live and not dormant:
        return "exit 0 with nothing listed"
    return None


def check(outcome):
    if not outcome.problems:
        checker = check_list_lines if outcome.case.output is None else check_play_lines
        problem = checker(outcome)
        if problem:
            outcome.problems.append(problem)
    return outcome


class FaultSweepTest(unittest.TestCase):
    def setUp(self):
        if not os.access(SHIM, os.R_OK):
            self.fail("no fault shim at %s" % SHIM)
        self.dir = tempfile.mkdtemp(prefix="sonvey-sweep-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.workers = []
        self.addCleanup(self.stop_workers)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            self.workers = list(pool.map(lambda n: Worker(self.dir, n), range(WORKERS)))
        for case in CASES:
            name, args = _SOURCES[case.name]
            case.file = harness.make_audio(os.path.join(self.dir, case.name + "-" + name), case.seconds, args)
            case.expected = ffmpeg_decode(case.file, case.sample_format) if case.output else None

    def stop_workers(self):
        for worker in self.workers:
            worker.stop()

    def test_every_failure_is_reported(self):
        free = list(self.workers)
        lock = threading.Lock()

        def on_a_worker(case, fault):
            with lock:
                worker = free.pop()
            try:
                return check(run(worker, case, fault))
            finally:
                with lock:
                    free.append(worker)

        # The counting pass: a run of each case without a fault must play
        # (or list) whole; what it prints is what a recovered run prints.
        rows = {}
        for case in CASES:
            worker = self.workers[0]
            case.baseline = None
            outcome = run(worker, case, None)
            self.assertEqual(outcome.rc, 0, str(outcome))
            case.baseline = outcome.err.splitlines()
            outcome = check(outcome)
            self.assertEqual(outcome.problems, [], str(outcome))
            rows[case.name] = {"counts": outcome.counts, "runs": 0, "injected": 0, "failed": []}
        # libpulse makes its cookie in the client's HOME on its first run;
        # every file there after a run without a fault is the baseline.
        for worker in self.workers:
            run(worker, CASES[0], None)
            worker.baseline_files = worker.files()

        plan = []
        for case in CASES:
            for kind, count in sorted(rows[case.name]["counts"].items()):
                if count == 0 or kind in EXCLUDED:
                    continue
                for n in pick(count):
                    plan.append((case, "%s:%d:once" % (kind, n)))
                    plan.append((case, "%s:%d:always" % (kind, n)))
                    for _, code in RECOVERABLE.get(kind, []):
                        plan.append((case, "%s:%d:once:%d" % (kind, n, code)))
        by_name = {case.name: case for case in CASES}
        for name, fault, _ in FOUND:
            if (by_name[name], fault) not in plan:
                plan.append((by_name[name], fault))
        # SONVEY_SWEEP_ONLY, a regular expression, picks the runs whose
        # "case fault" it finds, for a developer looking into one of them.
        only = os.environ.get("SONVEY_SWEEP_ONLY")
        if only:
            plan = [(case, fault) for case, fault in plan if re.search(only, "%s %s" % (case.name, fault))]
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(len(self.workers)) as pool:
            outcomes = list(pool.map(lambda item: on_a_worker(*item), plan))
        elapsed = time.monotonic() - started

        failed = []
        for outcome in outcomes:
            row = rows[outcome.case.name]
            row["runs"] += 1
            if outcome.injected is not None:
                row["injected"] += 1
            if outcome.problems:
                row["failed"].append(outcome)
                failed.append(outcome)
        report = ["", "%-10s %8s %6s %9s %7s" % ("case", "points", "runs", "injected", "broke")]
        for case in CASES:
            row = rows[case.name]
            report.append("%-10s %8d %6d %9d %7d" % (case.name, sum(row["counts"].values()), row["runs"],
                                                      row["injected"], len(row["failed"])))
        report.append("%d runs in %.0f s on %d workers" % (len(outcomes), elapsed, len(self.workers)))
        for case in CASES:
            report.append("%s: %s" % (case.name, " ".join(
                "%s=%d" % item for item in sorted(rows[case.name]["counts"].items()) if item[1])))
        slowest = sorted((o for o in outcomes if o.after_fault is not None and o.fault.split(":")[0] not in RETRIED),
                         key=lambda o: o.after_fault)[-3:]
        report.append("longest from a fault to the end: " + ", ".join(
            "%.2f s (%s with %s)" % (o.after_fault, o.case.name, o.fault) for o in reversed(slowest)))
        broken = {(o.case.name, o.fault) for o in failed}
        ran = {(o.case.name, o.fault) for o in outcomes}
        for name, fault, what in FOUND:
            state = "not run" if (name, fault) not in ran else "still broken" if (name, fault) in broken else "holds now"
            report.append("found by %s with %s (%s): %s" % (name, fault, state, what))
        for kind, reason in sorted(EXCLUDED.items()):
            report.append("not injected: %s: %s" % (kind, reason))
        print("\n".join(report))
        # SONVEY_SWEEP_ALL=1 lists every run, not only those that broke a rule.
        for outcome in outcomes if os.environ.get("SONVEY_SWEEP_ALL") else failed:
            print(outcome)
        self.assertEqual(len(failed), 0, "%d injected runs broke a rule (listed above)" % len(failed))


if __name__ == "__main__":
    unittest.main()
