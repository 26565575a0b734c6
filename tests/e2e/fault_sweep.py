"""Every failure of every call the platform layer makes, one at a time.

Each case below is a real run: a WAV and a FLAC through a sink, a WAV through
an ALSA file PCM and one through an ALSA PCM that plays in real time, a 5.1
WAV through one that offers channel maps, an M4A through a PCM that takes
only 16-bit samples (so through ALSA's plug layer), a WAV from a pipe and
one on standard input, a run stopped by SIGINT and one by closing its
window, one started with standard input and output closed, and --list.

The plan comes from what the runs reach. A run of each case without a fault,
with the shim tests/tools/fault_shim.c preloaded, counts the calls of every
kind it makes; each call it made is then made to fail, once and from then
on, in a run of its own. A faulted run may reach kinds that no run before it
reached (snd_pcm_recover after an underrun): those are failed in turn, in
runs that make the same fault first, until no run reaches a new kind. Every
run must:

- end within 3 s of the fault, with no process of its session left;
- not crash, and stay clean under the sanitizers;
- exit 2 with lines of the README's table, the last failure line being the
  one LINES gives for the failed call's phase (what the program was doing,
  from the call's stack) and kind, naming what failed; or, where the
  program recovers, exit 0 with exactly the lines of the run without the
  fault and the whole sound (or, for a run the user stopped, its start);
- leave no stream on the sound server and no file behind.

The runs are spread over workers, each with its own sound server, X server
and ALSA configuration. The sweep is registered only for the
AddressSanitizer build; it reports a table of the cases and every run that
broke a rule."""

import bisect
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
from test_playback import WM_CLOSE, ffmpeg_decode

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

# Kinds of the shim that no case reaches, with the reason. A kind the shim
# knows that no run reaches and that has no reason here breaks the sweep, so
# that a call newly put in the shim is either reached or explained.
UNREACHED = {
    "sf_open": "sonvey opens every file through sf_open_virtual, by path as from a pipe",
    "snd_pcm_set_chmap": "alsa-plugins' pulse PCM offers its maps as fixed ones, and the other PCMs the"
                         " tests can make (file, linear, plug) offer none",
    "snd_pcm_get_chmap": "asked only when no map a PCM offers holds the file's speakers; the pulse PCM offers"
                         " one for a 5.1 file with the rear pair or the side pair alike",
}

# The faults the sweep has found, each with a run that shows it, which is
# made whichever calls the sweep picks. Each broke a rule before its fix; a
# row holds only when its fault was made in its run.
FOUND = [
    ("wav-sink", "pthread_create:2:always",
     "the player's thread could not be made: std::thread threw and the run aborted"),
    ("wav-alsa", "eventfd:1:once",
     "the loop's eventfd could not be made: the loop returned at once and the run exited 0 with nothing played"),
    ("wav-alsa", "poll:1:always",
     "the loop's poll failed: the loop returned and the run exited 0 with the sound cut"),
    ("m4a-plug", "avcodec_send_packet:2:once",
     "a packet refused for want of memory was skipped as corrupt: exit 0 with a gap in the sound"),
    ("wav-sink", "pa_stream_cork:1:once",
     "an uncork libpulse could not send left the stream silent until a bound: the write's stall wait"
     " (5 s on), or for a short sound the drain's (4.5 s)"),
    ("flac-sink", "pa_stream_drain:1:once",
     "a drain that could not be sent, or failed, exited 0 with the sound unheard: the player dropped Drain's status"),
    ("wav-alsa", "snd_pcm_drain:1:once", "a PCM whose drain failed (EIO) exited 0, for the same reason"),
    ("wav-sink", "pthread_create:1:once",
     "the loader's thread could not be made: the could-not-open line, for a file that had opened"),
    ("wav51-pulsepcm", "snd_pcm_hw_params_set_periods_near:1:once",
     "a PCM that kept its own period count started on a period of a few frames, played it out before the"
     " next write and left a gap in the sound"),
]

# The README's lines of play mode, as patterns; those that report a failure
# say which field names what failed.
_INFO_LINES = [
    r"using live node '.*'",
    r"using dormant node '.*', live id \d+",
    r"TimeSource is NULL!",
    r"There is an existing instance: id \d+",
]
_FAILURE_LINES = {
    "nodes": (r"Error finding Nodes: .+ \(0x(?P<code>[0-9a-f]+)\)", None),
    "dormant": (r"Error finding dormant nodes: .+ \(0x(?P<code>[0-9a-f]+)\)", None),
    "open": (r"(?P<file>.*): could not open sound file", "file"),
    # For want of descriptors, with the status that says so.
    "open-fds": (r"(?P<file>.*): could not open sound file: .+ \(0x(?P<code>[0-9a-f]+)\)", "file"),
    "load": (r"(?P<file>.*): could not start loading: .+ \(0x(?P<code>[0-9a-f]+)\)", "file"),
    "node": (r"did not find node: (?P<node>.*)", "node"),
    "read": (r"(?P<file>.*): read error: .+ \(0x(?P<code>[0-9a-f]+)\)", "file"),
    "output": (r"output '(?P<node>.*)' failed: .+", "node"),
    "null": (r"Could not open /dev/null: .+ \(0x(?P<code>[0-9a-f]+)\)", None),
    "roster": (r"Could not find media roster: .+ \((?P<code>[0-9a-f]+)\)", None),
}
# Lines that say the output is missing or ambiguous: never right when the
# one output asked for is there and only a call failed.
_MISSING_LINES = [r"Found \d+ sound output Nodes matching '.*'", r"Found \d+ matches for dormant nodes"]

# What the program was doing when a call failed, from the call's stack: the
# first row (from the top) one of whose functions is on it. `output` is the
# backend whose code made the call, when one did.
PHASES = [
    ("descriptors", r"OpenClosedStandardDescriptors"),
    ("window", r"(?<!\w)Window(?!\w)|(?<!\w)W::|DisplayConnection|(?<!\w)watch_setup(?!\w)"),
    ("loading", r"(?<!\w)load_thread(?!\w)"),
    ("loader", r"(?<!\w)init_loading(?!\w)"),
    ("file", r"(?<!\w)MediaFile::|(?<!\w)open_file(?!\w)|(?<!\w)FileRefFromPath(?!\w)|Decoder"),
    ("output", r"(?<!\w)SoundPlayer::|(?<!\w)start_playback(?!\w)|(?<!\w)stop_playback(?!\w)"),
    ("roster", r"(?<!\w)MediaRoster::Open(?!\w)"),
    ("discovery", r"(?<!\w)find_node(?!\w)|(?<!\w)MediaRoster::"),
    ("loop", r"(?<!\w)Application::"),
]
_BACKENDS = [("pulse", r"[Pp]ulse"), ("alsa", r"[Aa]lsa")]

# The line a run that exits 2 must give first of its failure lines (those
# after it follow from it: no output found once it could not be opened), by
# the phase of the failed call, the backend that made it ("*" for any) and
# its kind (a regular expression): the first row that fits. A fault made
# from then on ("always") fails later calls too, in later phases: the line
# must be that of one of its first four failures. --list has a rule of its
# own.
LINES = [
    # Failures the program gets over with no line of its own: the loop
    # waits without its eventfd, and the sound plays without a window.
    ("loop", "*", r".*", ()),
    ("window", "*", r".*", ()),
    ("descriptors", "*", r".*", "null"),
    # A sound server that fails while sonvey connects to it: ALSA still
    # serves as the roster, and the server's failure is told as such.
    ("roster", "pulse", r".*", "nodes"),
    ("roster", "*", r".*", "roster"),
    ("discovery", "pulse", r".*", "nodes"),
    ("discovery", "alsa", r".*", "dormant"),
    ("discovery", "*", r"dlopen|snd_.*", "dormant"),
    ("discovery", "*", r".*", "nodes"),
    # A read that fails while the file opens: where the header was read
    # whole, the file opened and what it read ahead of the samples is lost.
    ("file", "*", r"p?read|poll|lseek", ("open", "read")),
    # A descriptor the file stage could not have: the line says so.
    ("file", "*", r"fcntl|dup2|eventfd|socket", "open-fds"),
    ("file", "*", r".*", "open"),
    ("loader", "*", r".*", "load"),
    ("loading", "*", r".*", "read"),
    ("output", "*", r".*", "output"),
]


def expected_lines(phase, backend, kind):
    for row_phase, row_backend, kinds, lines in LINES:
        if row_phase == phase and row_backend in ("*", backend) and re.fullmatch(kinds, kind):
            return (lines,) if isinstance(lines, str) else lines
    return None


class Symbols:
    """The functions on a stack the shim recorded, by addr2line on the
    program and its modules (inlined functions too), cached across runs."""

    def __init__(self):
        self.cache = {}
        self.lock = threading.Lock()
        here = os.path.dirname(os.path.abspath(harness.SONVEY))
        self.objects = {"": harness.SONVEY, "sonvey-alsa.so": os.path.join(here, "sonvey-alsa.so"),
                        "sonvey-ffmpeg.so": os.path.join(here, "sonvey-ffmpeg.so")}

    def functions(self, stack):
        names = []
        for obj, offset in stack:
            path = self.objects.get(obj)
            if path is None:
                names.append(obj)
                continue
            key = (obj, offset)
            with self.lock:
                if key not in self.cache:
                    # The return address less one: the call, not what follows it.
                    out = subprocess.run(["addr2line", "-f", "-i", "-C", "-e", path, "%x" % (offset - 1)],
                                         capture_output=True, text=True, timeout=60).stdout.splitlines()
                    self.cache[key] = out[0::2]
                names.extend(self.cache[key])
        return names


SYMBOLS = Symbols()


def phase_of(functions):
    """The phase and the backend of a failed call whose stack holds
    `functions`, innermost first."""
    phase = next((name for name, pattern in PHASES if any(re.search(pattern, f) for f in functions)), None)
    backend = next((name for name, pattern in _BACKENDS if any(re.search(pattern, f) for f in functions)), None)
    return phase, backend


def read_counts(path):
    """{kind: count}, the time of each fault's first failure (None for one
    not made) and the stacks of the last fault's first failures, from the
    shim's file."""
    counts, injected, stacks = {}, [], {}
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return counts, injected, []
    for offset in range(0, len(data) - 71, 72):
        name, count = struct.unpack_from("64sQ", data, offset)
        name = name.rstrip(b"\0").decode()
        if name.startswith("injected:"):
            injected.append(count / 1e9 if count else None)
        elif name.startswith("@"):
            which, _, obj = name[1:].partition(" ")
            stacks.setdefault(int(which), []).append((obj, count))
        elif name:
            counts[name] = count
    return counts, injected, [stacks[which] for which in sorted(stacks)]


def pick(count):
    """Which calls of a kind made `count` times are failed: every one of up
    to a dozen, else the first four, the last four (where a phase starts and
    ends) and four spread between them."""
    if count <= 12:
        return list(range(1, count + 1))
    return sorted(set(range(1, 5)) | set(range(count - 3, count + 1))
                  | {4 + (count - 8) * i // 5 for i in range(1, 5)})


def faults_for(kind, count):
    """The faults tried for a kind made `count` times."""
    faults = []
    for n in pick(count):
        faults.append("%s:%d:once" % (kind, n))
        faults.append("%s:%d:always" % (kind, n))
        for _, code in RECOVERABLE.get(kind, []):
            faults.append("%s:%d:once:%d" % (kind, n, code))
    return faults


class Worker:
    """A private sound server with a paced pipe sink, a private X server, a
    private ALSA configuration with a file PCM, one that takes only 16-bit
    samples, and alsa-plugins' pulse PCM on the server's sink, which plays in
    real time, and directories of its own, for the runs of one thread of the
    sweep."""

    def __init__(self, root, number):
        self.root = os.path.join(root, "worker%d" % number)
        os.makedirs(self.root)
        self.pulse = harness.PrivateSoundServer(os.path.join(self.root, "server"), ())
        self.pulse.start()
        _, self.capture = self.pulse.load_pipe_sink("spk", "Speakers")
        # Six channels in the WAV order, so that a 5.1 file's channels come
        # out of it as they went in.
        fifo = os.path.join(self.pulse.root, "spk6.fifo")
        self.pulse.pactl("load-module", "module-pipe-sink", "file=" + fifo, "sink_name=spk6", "format=s16le",
                         "rate=48000", "channels=6", "use_system_clock_for_timing=yes",
                         "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right",
                         harness._modarg_description("Surround"))
        self.capture6 = harness.PipeCapture(fifo)
        self.xvfb = harness.Xvfb().start()
        self.alsa = harness.alsa_config(self.root, ["cap1", "s16cap"])
        with open(self.alsa.path, "a", encoding="utf-8") as f:
            f.write('pcm.only16 {\n  type linear\n  slave { pcm "s16cap" format S16_LE }\n'
                    '  hint { show on description "only16" }\n}\n')
            for pcm, sink in [("viapulse", "spk"), ("viapulse6", "spk6")]:
                f.write('pcm.%s {\n  type pulse\n  server "%s"\n  device "%s"\n'
                        '  hint { show on description "%s" }\n}\n' % (pcm, self.pulse.server, sink, pcm))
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
        self.capture6.close()

    def files(self):
        """Every file under the client's directories, the run's working
        directory and its TMPDIR."""
        found = set()
        for top in [self.cwd, self.tmp] + list(self.dirs.values()):
            for where, _, names in os.walk(top):
                found.update(os.path.join(where, name) for name in names)
        return found

    def env(self, faults):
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
        if faults:
            env["SONVEY_FAULT"] = ",".join(faults)
            if os.environ.get("SONVEY_FAULT_TRACE"):
                env["SONVEY_FAULT_TRACE"] = "1"
        return env

    def streams(self):
        return self.pulse.pactl("list", "short", "sink-inputs").strip()


class Case:
    def __init__(self, name, args, output=None, sample_format="s16le", stdin=None, seconds=0.3,
                 source=("tone.wav", ["-c:a", "pcm_s16le"]), stop=None, closed=(), tolerance=0, realtime=False):
        self.name = name
        self.args = args  # with {file} for the sound file
        # "sink", "sink6" (the six-channel sink), "alsa" (the file PCM
        # cap1), "s16" (its 16-bit one) or None (--list)
        self.output = output
        self.sample_format = sample_format
        # Standard input: "pipe", the file written into a pipe; "file", the
        # file itself.
        self.stdin = stdin
        self.seconds = seconds
        self.source = source  # the file's name and ffmpeg's output options
        self.stop = stop  # "sigint" or "close": how the user stops it while it plays
        self.closed = closed  # the standard descriptors it is started without
        self.tolerance = tolerance  # by how much a sample may differ (ALSA's conversion)
        self.realtime = realtime  # an ALSA PCM that plays in real time, so runs dry in an underrun
        self.file = None
        self.expected = None
        self.baseline = None  # the lines of the run without a fault

    def argv(self):
        return [a.replace("{file}", self.file) for a in self.args]


_WAV = ("tone.wav", ["-c:a", "pcm_s16le"])
CASES = [
    # Longer than the server's buffer, so that the stream starts before the
    # end and the player writes in its steady state.
    Case("wav-sink", ["Speakers", "{file}"], "sink", seconds=1.6),
    Case("flac-sink", ["Speakers", "{file}"], "sink", source=("tone.flac", ["-sample_fmt", "s16"])),
    # A volume the sink plays unchanged, asked for and checked as the stream opens.
    Case("wav-sink-volume", ["--volume", "100%", "Speakers", "{file}"], "sink"),
    Case("wav-alsa", ["cap1", "{file}"], "alsa"),
    # Played in real time, so that the player waits for the PCM (poll,
    # revents, delay) and an underrun is recovered from.
    Case("wav-pulsepcm", ["viapulse", "{file}"], "sink", seconds=1.6, realtime=True),
    # Six channels through a PCM that offers channel maps.
    Case("wav51-pulsepcm", ["viapulse6", "{file}"], "sink6", source=("tone51.wav", None), realtime=True),
    # FFmpeg's float through a PCM that takes only 16-bit samples: the plug
    # layer converts, within a step of a sample.
    Case("m4a-plug", ["only16", "{file}"], "s16", source=("tone.m4a", ["-c:a", "aac"]), tolerance=2),
    Case("wav-pipe", ["Speakers", "-"], "sink", stdin="pipe"),
    Case("f32-stdin", ["cap1", "-"], "alsa", stdin="file", sample_format="f32le",
         source=("float.wav", ["-c:a", "pcm_f32le"])),
    # Short enough to end within the 3 s of a fault that keeps the stop
    # from coming (no window to close).
    Case("wav-sigint", ["Speakers", "{file}"], "sink", seconds=2, stop="sigint"),
    Case("wav-close", ["Speakers", "{file}"], "sink", seconds=2, stop="close"),
    Case("flac24-closed-std", ["cap1", "{file}"], "alsa", closed=(0, 1), sample_format="s32le",
         source=("tone24.flac", ["-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"])),
    Case("list", ["--list"]),
]
_CAPTURES = {"alsa": "cap1", "s16": "s16cap"}


class Outcome:
    def __init__(self, case, faults):
        self.case = case
        self.faults = faults
        self.fault = ",".join(faults) if faults else None
        self.kind = faults[-1].split(":")[0] if faults else None
        self.rc = None
        self.err = ""
        self.out = ""
        self.injected = None  # the time the last fault was first made
        self.fired = []  # whether each fault was made
        self.counts = {}
        self.functions = []  # on the stack of each of the last fault's first failures
        self.phases = []  # (phase, backend) of each
        self.problems = []
        self.trace = ""
        self.after_fault = None
        self.played = b""

    def __str__(self):
        return "%s with %s: rc=%s (phases %s): %s\n    %s" % (
            self.case.name, self.fault, self.rc, " ".join("%s/%s" % p for p in self.phases[:1]),
            "; ".join(self.problems),
            (self.trace + self.err).rstrip("\n").replace("\n", "\n    "))


def stop_when_playing(proc, case, worker, first_line, err_lines):
    """Stops the run the way the user does, a moment after it said which
    output it plays through."""
    if not first_line.wait(RUN_LIMIT):
        return
    time.sleep(0.5)
    deadline = time.monotonic() + 5
    # Only while it plays: a run that has failed is ending by itself.
    while proc.poll() is None and time.monotonic() < deadline and len(err_lines) == 1:
        if case.stop == "sigint":
            os.kill(proc.pid, signal.SIGINT)
            return
        closed = subprocess.run([WM_CLOSE, "sonvey"], env={"DISPLAY": worker.xvfb.display},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        if closed.returncode == 0:
            return
        time.sleep(0.1)  # no window yet, or none at all (a fault in xcb)


def run(worker, case, faults):
    """One run of `case` on `worker` with `faults` (empty: no fault)."""
    outcome = Outcome(case, faults)
    if os.path.exists(worker.counts):
        os.unlink(worker.counts)
    capture = worker.alsa.captures.get(_CAPTURES.get(case.output))
    if capture and os.path.exists(capture):
        os.unlink(capture)
    sink = worker.capture6 if case.output == "sink6" else worker.capture
    sink.take()
    stdin = subprocess.DEVNULL
    feeder = None
    if case.stdin == "file":
        stdin = open(case.file, "rb")
    if case.stdin == "pipe":
        read_end, write_end = os.pipe()
        stdin = read_end

        def feed():
            try:
                with open(case.file, "rb") as source, os.fdopen(write_end, "wb") as sink_file:
                    shutil.copyfileobj(source, sink_file)
            except (BrokenPipeError, OSError):
                pass

        feeder = threading.Thread(target=feed, daemon=True)

    def close_standard():
        for fd in case.closed:
            os.close(fd)

    proc = subprocess.Popen([harness.SONVEY, *case.argv()], env=worker.env(faults), cwd=worker.cwd,
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=close_standard if case.closed else None)
    if feeder:
        os.close(read_end)
        feeder.start()
    if case.stdin == "file":
        stdin.close()
    err_lines, out_chunks = [], []
    first_line = threading.Event()

    def read_err():
        for line in proc.stderr:
            err_lines.append(line)
            first_line.set()

    readers = [threading.Thread(target=read_err, daemon=True),
               threading.Thread(target=lambda: out_chunks.append(proc.stdout.read()), daemon=True)]
    for reader in readers:
        reader.start()
    stopper = None
    if case.stop:
        stopper = threading.Thread(target=stop_when_playing, args=(proc, case, worker, first_line, err_lines), daemon=True)
        stopper.start()
    try:
        proc.wait(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        outcome.problems.append("hung: killed after %.0f s" % RUN_LIMIT)
    ended = time.monotonic()
    for reader in readers:
        reader.join(5)
    proc.stdout.close()
    proc.stderr.close()
    out = b"".join(out_chunks)
    first_line.set()
    if stopper:
        stopper.join(15)
    if feeder:
        feeder.join(5)
    outcome.rc = proc.returncode
    err = b"".join(err_lines).decode("utf-8", errors="surrogateescape")
    # The shim's own lines, when a developer asked for them, are not the program's.
    outcome.trace = "".join(line for line in err.splitlines(True) if line.startswith("fault_shim: "))
    outcome.err = "".join(line for line in err.splitlines(True) if not line.startswith("fault_shim: "))
    outcome.out = out.decode("utf-8", errors="surrogateescape")
    outcome.counts, fired, stacks = read_counts(worker.counts)
    outcome.fired = [time is not None for time in fired[:len(faults)]]
    if faults and len(fired) >= len(faults):
        outcome.injected = fired[len(faults) - 1]
    if outcome.injected is not None:
        outcome.functions = [SYMBOLS.functions(stack) for stack in stacks]
        outcome.phases = [phase_of(functions) for functions in outcome.functions]
    try:
        os.killpg(proc.pid, 0)
        outcome.problems.append("a process of the run outlived it")
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    outcome.after_fault = ended - outcome.injected if outcome.injected is not None else None
    if outcome.injected is not None and outcome.after_fault > END_WITHIN + RETRIED.get(outcome.kind, 0):
        outcome.problems.append("ended %.1f s after the fault" % outcome.after_fault)
    if proc.returncode == harness.SANITIZER_EXIT or proc.returncode < 0:
        outcome.problems.append("crashed or a sanitizer reported an error")
    if case.output in ("sink", "sink6", None):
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
        if capture:
            try:
                with open(capture, "rb") as f:
                    outcome.played = f.read()
            except FileNotFoundError:
                outcome.played = b""
        else:
            # The sink's last writes to its pipe.
            time.sleep(0.3)
            outcome.played = sink.take()
    return outcome


def same_samples(played, expected, tolerance):
    if not tolerance:
        return played == expected
    a, b = memoryview(played).cast("h"), memoryview(expected).cast("h")
    return len(a) == len(b) and all(abs(x - y) <= tolerance for x, y in zip(a, b))


def without_silent_frames(data, frame):
    """`data` without its frames of silence."""
    silence = bytes(frame)
    return b"".join(data[i:i + frame] for i in range(0, len(data), frame) if data[i:i + frame] != silence)


def check_sound(outcome):
    case = outcome.case
    played = outcome.played
    expected = case.expected
    if (case.realtime and outcome.injected is not None and outcome.kind == "snd_pcm_writei"
            and len(outcome.faults[-1].split(":")) == 4):
        # An underrun or a suspend the output got over: a device that plays
        # in real time played silence while it ran dry, but no frame may be
        # lost or changed.
        frame = (12 if case.output == "sink6" else 4) * (2 if case.sample_format in ("s32le", "f32le") else 1)
        played, expected = without_silent_frames(played, frame), without_silent_frames(expected, frame)
    if case.output in ("sink", "sink6"):
        start = played.find(expected[:256])
        if start < 0 and case.stop and not played.strip(b"\0"):
            # Stopped before any of it had reached the sink (a busy
            # machine, a write the player had to try again): the stop
            # flushes what the server held, and nothing is the start of
            # the sound too.
            return None
        if start < 0:
            return "the sound never reached the output"
        played = played[start:]
    if case.stop:
        # Stopped by the user: the start of the sound, up to where it stopped.
        heard = played[:len(expected)].rstrip(b"\0")
        heard = heard[:len(heard) // 2 * 2]
        if not same_samples(heard, expected[:len(heard)], case.tolerance):
            return "what was played is not the start of the sound"
        return None
    if not same_samples(played[:len(expected)], expected, case.tolerance):
        return "the sound was not played whole (%d of %d bytes)" % (len(played), len(expected))
    if played[len(expected):].strip(b"\0"):
        return "something other than the sound was played"
    return None


def first_failure(lines):
    """The key in _FAILURE_LINES of the first failure line of `lines`."""
    for line in lines:
        for key, (pattern, _) in _FAILURE_LINES.items():
            if re.fullmatch(pattern, line):
                return key
    return None


# The first failure line of the run of each case and faults (by case name
# and the faults) that later runs make first, before a fault of their own:
# such a run may give that line.
PREFIX_LINES = {}


def check_play_lines(outcome):
    """The rules for the lines and status of a run of a play case."""
    case = outcome.case
    lines = outcome.err.splitlines()
    if outcome.out:
        return "printed on standard output: %r" % outcome.out
    if outcome.rc == 0:
        if outcome.injected is not None and outcome.kind in MUST_REPORT:
            return "exit 0 after a failed drain"
        if lines != case.baseline:
            return "exit 0 with other lines than the run without the fault"
        return check_sound(outcome)
    if outcome.rc != 2:
        return "exit status %s" % outcome.rc
    if outcome.injected is None:
        return "exit 2 with no fault made"
    if not lines:
        return "exit 2 with no line"
    node, path = case.argv()[-2:]
    first = None
    for line in lines:
        if any(re.fullmatch(p, line) for p in _MISSING_LINES):
            return "a failure reported as a missing output: %r" % line
        if any(re.fullmatch(p, line) for p in _INFO_LINES):
            if first or line not in case.baseline:
                return "an unexpected line %r" % line
            continue
        for key, (pattern, names) in _FAILURE_LINES.items():
            m = re.fullmatch(pattern, line)
            if m:
                break
        else:
            return "a line the README does not give: %r" % line
        first = first or key
        if "code" in m.groupdict() and int(m.group("code"), 16) == 0:
            return "a failure printed with a success status: %r" % line
        if names == "node" and m.group("node") != node:
            return "%r does not name the output %r" % (line, node)
        if names == "file" and m.group("file") != path:
            return "%r does not name the file %r" % (line, path)
    if not first:
        return "exit 2 but no line says what failed"
    wanted = []
    for (phase, backend), functions in zip(outcome.phases, outcome.functions):
        want = expected_lines(phase, backend, outcome.kind)
        if want is None:
            return "no line in LINES for %s in phase %s (%s), from %s" % (
                outcome.kind, phase, backend, " < ".join(functions[:12]))
        wanted += [line for line in want if line not in wanted]
    before = PREFIX_LINES.get((case.name, outcome.faults[:-1]))
    if before and before not in wanted:
        wanted.append(before)
    if not wanted:
        return "exit 2, though the failures made give no line"
    if first not in wanted:
        return "the %s line for %s in phase %s, not the %s line" % (
            first, outcome.kind, " then ".join("%s (%s)" % p for p in outcome.phases), " or ".join(wanted))
    return None


def check_list_lines(outcome):
    """--list lists, even when one kind of output could not be asked; when
    neither could, it says so and exits 2."""
    if outcome.out:
        return "printed on standard output: %r" % outcome.out
    lines = outcome.err.splitlines()
    if outcome.rc == 2:
        if lines and re.fullmatch(_FAILURE_LINES["roster"][0], lines[-1]):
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


def make_surround(path, seconds):
    """A 5.1 WAV with a tone of its own in each channel."""
    tones = "|".join("0.1*sin(%d*2*PI*t)" % (330 + 110 * i) for i in range(6))
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=%s:c=5.1:s=48000:d=%g" % (tones, seconds), "-c:a", "pcm_s16le", path],
                   check=True, timeout=60, stdin=subprocess.DEVNULL)
    return path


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
            name, args = case.source
            path = os.path.join(self.dir, case.name + "-" + name)
            case.file = harness.make_audio(path, case.seconds, args) if args else make_surround(path, case.seconds)
            case.expected = ffmpeg_decode(case.file, case.sample_format) if case.output else None

    def stop_workers(self):
        for worker in self.workers:
            worker.stop()

    def test_every_failure_is_reported(self):
        free = list(self.workers)
        lock = threading.Lock()

        def on_a_worker(item):
            case, faults = item
            with lock:
                worker = free.pop()
            try:
                return check(run(worker, case, faults))
            finally:
                with lock:
                    free.append(worker)

        # The counting pass: a run of each case without a fault must play
        # (or list) whole; what it prints is what a recovered run prints.
        rows = {}
        for case in CASES:
            worker = self.workers[0]
            case.baseline = None
            outcome = run(worker, case, ())
            self.assertEqual(outcome.rc, 0, str(outcome))
            case.baseline = outcome.err.splitlines()
            outcome = check(outcome)
            self.assertEqual(outcome.problems, [], str(outcome))
            rows[case.name] = {"reached": set(k for k, n in outcome.counts.items() if n), "runs": 0,
                               "injected": 0, "failed": [], "first": outcome.counts}
        known_kinds = set(rows[CASES[0].name]["first"])
        # libpulse makes its cookie in the client's HOME on its first run;
        # every file there after a run without a fault is the baseline.
        for worker in self.workers:
            run(worker, CASES[0], ())
            worker.baseline_files = worker.files()

        # SONVEY_SWEEP_ONLY, a regular expression, picks the runs whose
        # "case fault" it finds, for a developer looking into one of them.
        only = os.environ.get("SONVEY_SWEEP_ONLY")

        def chosen(item):
            return not only or re.search(only, "%s %s" % (item[0].name, ",".join(item[1])))

        # Round by round: each kind a case reaches is planned once, after
        # the faults of the first run that reached it, until no run reaches
        # a kind not yet planned (or its faults are three deep, more than
        # any path of the program needs: the shim takes four).
        planned = {case.name: set() for case in CASES}
        by_name = {case.name: case for case in CASES}
        plan = []
        for case in CASES:
            for kind in sorted(rows[case.name]["reached"] - set(EXCLUDED)):
                planned[case.name].add(kind)
                plan += [(case, (fault,)) for fault in faults_for(kind, rows[case.name]["first"][kind])]
        for name, fault, _ in FOUND:
            item = (by_name[name], tuple(fault.split(",")))
            if item not in plan:
                plan.append(item)
        started = time.monotonic()
        outcomes = []
        rounds = 0
        while plan:
            rounds += 1
            plan = [item for item in plan if chosen(item)]
            with concurrent.futures.ThreadPoolExecutor(len(self.workers)) as pool:
                done = list(pool.map(on_a_worker, plan))
            outcomes += done
            plan = []
            # A new kind is failed after the faults of a run that got over
            # them, where there is one, so that what follows is its own.
            for outcome in sorted(done, key=lambda o: bool(o.problems) or o.rc != 0):
                row = rows[outcome.case.name]
                for kind, count in sorted(outcome.counts.items()):
                    if not count or kind in EXCLUDED:
                        continue
                    row["reached"].add(kind)
                    if kind in planned[outcome.case.name] or len(outcome.faults) >= 3:
                        continue
                    planned[outcome.case.name].add(kind)
                    PREFIX_LINES[(outcome.case.name, outcome.faults)] = (
                        first_failure(outcome.err.splitlines()) if outcome.rc else None)
                    plan += [(outcome.case, outcome.faults + (fault,)) for fault in faults_for(kind, count)]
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
        report = ["", "%-18s %6s %6s %9s %7s" % ("case", "kinds", "runs", "injected", "broke")]
        for case in CASES:
            row = rows[case.name]
            report.append("%-18s %6d %6d %9d %7d" % (case.name, len(row["reached"]), row["runs"],
                                                     row["injected"], len(row["failed"])))
        report.append("%d runs in %d rounds in %.0f s on %d workers" % (len(outcomes), rounds, elapsed,
                                                                       len(self.workers)))
        for case in CASES:
            report.append("%s: %s" % (case.name, " ".join(sorted(rows[case.name]["reached"]))))
        slowest = sorted((o for o in outcomes if o.after_fault is not None and o.kind not in RETRIED),
                         key=lambda o: o.after_fault)[-3:]
        report.append("longest from a fault to the end: " + ", ".join(
            "%.2f s (%s with %s)" % (o.after_fault, o.case.name, o.fault) for o in reversed(slowest)))
        # A found fault holds only where its run made it and broke no rule.
        by_item = {(o.case.name, o.fault): o for o in outcomes}
        unfired = []
        for name, fault, what in FOUND:
            o = by_item.get((name, fault))
            if o is None:
                state = "not run"
            elif o.injected is None:
                state = "never made"
                unfired.append("%s with %s" % (name, fault))
            else:
                state = "still broken" if o.problems else "holds now"
            report.append("found by %s with %s (%s): %s" % (name, fault, state, what))
        reached = set().union(*(row["reached"] for row in rows.values()))
        unexplained = []
        for kind in sorted(known_kinds - reached):
            reason = UNREACHED.get(kind)
            report.append("reached by no case: %s: %s" % (kind, reason or "NO REASON GIVEN"))
            if not reason and not only:
                unexplained.append(kind)
        for kind in sorted(set(UNREACHED) & reached):
            report.append("reached, though UNREACHED gives a reason why not: %s" % kind)
            if not only:
                unexplained.append(kind)
        for kind, reason in sorted(EXCLUDED.items()):
            report.append("not injected: %s: %s" % (kind, reason))
        print("\n".join(report))
        # SONVEY_SWEEP_ALL=1 lists every run, not only those that broke a rule.
        for outcome in outcomes if os.environ.get("SONVEY_SWEEP_ALL") else failed:
            print(outcome)
        self.assertEqual(len(failed), 0, "%d injected runs broke a rule (listed above)" % len(failed))
        self.assertEqual(unfired, [], "found faults whose runs never made them")
        self.assertEqual(unexplained, [], "kinds whose reach and UNREACHED disagree")


if __name__ == "__main__":
    unittest.main()
