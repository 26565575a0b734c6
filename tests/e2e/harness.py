"""Shared machinery for sonvey's end-to-end tests.

Every test runs the real program against services it starts itself: a
private PulseAudio daemon, a private ALSA configuration, a private X server
and media files made with the ffmpeg command. Nothing here ever reaches the
user's own sound server or display: the environment given to each process is
built from scratch and points into the test's own temporary directory.

Only Python's standard library is used, so the tests run wherever the build
does.
"""

import atexit
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# ctest passes these; the fallbacks let a developer run one file by hand from
# tests/e2e after building in build/.
BUILD_DIR = os.environ.get("SONVEY_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
SONVEY = os.environ.get("SONVEY") or os.path.join(BUILD_DIR, "sonvey")
SANITIZE = os.environ.get("SONVEY_SANITIZE", "")

# Sanitizer builds run several times slower, so every bound that exists to
# catch a hang is stretched by this factor. None of them measures speed.
SLOWDOWN = 5 if SANITIZE else 1

# A sanitizer report must fail the test even when the program would have
# exited 0, hence the distinctive exit code.
SANITIZER_EXIT = 66

# The narrow suppressions that every sanitizer run of the project shares
# (they say why each one is there).
TSAN_SUPPRESSIONS = os.path.join(HERE, "..", "tsan.supp")
LSAN_SUPPRESSIONS = os.path.join(HERE, "..", "lsan.supp")


def _sanitizer_env():
    if SANITIZE == "address":
        return {
            "ASAN_OPTIONS": "halt_on_error=1:exitcode=%d:detect_leaks=1" % SANITIZER_EXIT,
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=%d" % SANITIZER_EXIT,
            # LeakSanitizer lists the suppressions it used on standard error,
            # which the tests keep for the program's own lines alone.
            "LSAN_OPTIONS": "suppressions=%s:print_suppressions=0" % LSAN_SUPPRESSIONS,
        }
    if SANITIZE == "thread":
        return {
            "TSAN_OPTIONS": "halt_on_error=1:exitcode=%d:second_deadlock_stack=1:suppressions=%s"
                            % (SANITIZER_EXIT, TSAN_SUPPRESSIONS),
        }
    return {}


_SANITIZER_ENV = _sanitizer_env()

USAGE = "usage: sonvey { nodename file } | { --list [ name[*] ] }"


def scaled(seconds):
    """A hang bound, stretched for sanitizer builds."""
    return seconds * SLOWDOWN


def _wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def _stop_process(proc, grace=5.0):
    """Stops a child we started: SIGTERM, then SIGKILL after `grace` seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def private_dirs(root):
    """Creates HOME and a runtime directory under `root`.

    Returns the variables that keep every client inside them. libpulse reads
    its cookie and client.conf from HOME and looks for a server socket in the
    runtime directory, so both must be private for a test to stay isolated.
    """
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "runtime")
    os.makedirs(home, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return {"HOME": home, "XDG_RUNTIME_DIR": runtime, "PULSE_RUNTIME_PATH": runtime}


def _modarg_description(description):
    """The sink_properties argument that sets a sink's description.

    PulseAudio's module arguments take a quoted value, and inside it the
    property list takes a quoted value again; a description with spaces needs
    both layers. Quote characters and backslashes would need escapes on both
    layers, which no test needs, so they are refused.
    """
    if any(c in description for c in "'\"\\"):
        raise ValueError("descriptions with quotes or backslashes are not supported: %r" % description)
    return "sink_properties='device.description=\"%s\"'" % description


class PipeCapture:
    """Reads a module-pipe-sink FIFO on a thread of its own, so that the sink
    never blocks, and keeps every byte the sink wrote."""

    def __init__(self, path):
        self.path = path
        self._data = bytearray()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        # Non-blocking, so the open does not wait for the writer and the
        # reading thread can notice a stop request.
        self._fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        # Room for a good second of sound in the pipe itself: on a busy
        # machine this thread may not run for a while, and a sink that finds
        # the pipe full may drop what it could not write (PipeWire's does).
        try:
            fcntl.fcntl(self._fd, fcntl.F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass  # a lower limit for this user: the default size serves
        self._thread = threading.Thread(target=self._run, name="pipe-capture", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self._fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                # No writer at the moment; the sink reopens it when it plays.
                time.sleep(0.01)
                continue
            with self._lock:
                self._data += chunk

    def data(self):
        with self._lock:
            return bytes(self._data)

    def take(self):
        """What the sink wrote since the last take, which is then forgotten."""
        with self._lock:
            data = bytes(self._data)
            self._data.clear()
            return data

    def close(self):
        if self._fd is None:
            return
        self._stop.set()
        self._thread.join()
        os.close(self._fd)
        self._fd = None


class _SoundServer:
    """What the tests ask of a private sound server, whichever daemon speaks
    the PulseAudio protocol on its socket: a client environment, pactl, null
    and pipe sinks. The subclasses start and stop the daemon itself."""

    def __init__(self, root):
        self.root = root
        os.makedirs(self.root, exist_ok=True)
        self.dirs = private_dirs(self.root)
        self._captures = []

    @property
    def server(self):
        return "unix:" + self.socket

    def env(self):
        """What a client needs to reach this daemon and nothing else."""
        env = dict(self.dirs)
        env["PULSE_SERVER"] = self.server
        return env

    def _tool_env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(self.env())
        return env

    def _answers(self):
        try:
            r = subprocess.run(["pactl", "info"], env=self._tool_env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=5)
        except subprocess.TimeoutExpired:
            return False  # a busy machine; the caller's own deadline decides
        return r.returncode == 0

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self._tool_env(), capture_output=True, timeout=10)
        if r.returncode != 0:
            raise RuntimeError("pactl %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout.decode("utf-8", errors="surrogateescape")

    def load_null_sink(self, name, description, channel_map=None):
        """Loads a null sink and returns its module index. `channel_map`, a
        list of PulseAudio position names, gives it those channels."""
        layout = []
        if channel_map:
            layout = ["channels=%d" % len(channel_map), "channel_map=" + ",".join(channel_map)]
        return int(self.pactl("load-module", "module-null-sink", "sink_name=" + name, *layout,
                              _modarg_description(description)))

    def load_pipe_sink(self, name, description, rate=48000, channels=2, sample_format="s16le"):
        """Loads a sink that writes exactly what it plays to a FIFO.

        Returns (module index, PipeCapture). The capture is read from the
        moment the sink exists and is closed when the daemon stops.
        """
        fifo = os.path.join(self.root, name + ".fifo")
        module = int(self.pactl("load-module", "module-pipe-sink", "file=" + fifo, "sink_name=" + name,
                                "format=" + sample_format, "rate=%d" % rate, "channels=%d" % channels,
                                # Paced by the clock, not by how fast the test reads the pipe:
                                # a reader faster than real time would starve the stream.
                                "use_system_clock_for_timing=yes",
                                _modarg_description(description)))
        capture = PipeCapture(fifo)
        self._captures.append(capture)
        return module, capture

    def unload(self, module):
        self.pactl("unload-module", str(module))

    def sinks(self):
        """(name, description) of every sink, in the server's order."""
        return pactl_sinks(self.env())

    def _close_captures(self):
        for capture in self._captures:
            capture.close()
        self._captures = []


class PrivatePulse(_SoundServer):
    """A PulseAudio daemon of the test's own, on a socket in its temp dir.

    `sinks` is a list of (sink_name, description) null sinks loaded at start,
    which is much faster than loading them one by one through pactl.
    """

    name = "pulseaudio"

    def __init__(self, root, sinks=()):
        super().__init__(os.path.join(root, "pulse"))
        self.socket = os.path.join(self.root, "native")
        self.log = os.path.join(self.root, "log")
        # The daemon reads this from the private HOME in place of the system's
        # daemon.conf. Every null sink costs it a few descriptors, and its
        # default limit of 256 stops it at about 60 sinks.
        conf = os.path.join(self.dirs["HOME"], ".config", "pulse")
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "daemon.conf"), "w", encoding="utf-8") as f:
            f.write("rlimit-nofile = 4096\n")
        self.proc = None
        lines = ["load-module module-null-sink sink_name=%s %s" % (name, _modarg_description(description))
                 for name, description in sinks]
        # The socket comes last, so that the daemon answers only once every
        # sink exists and start() never returns with half of them loaded.
        lines.append("load-module module-native-protocol-unix auth-anonymous=1 socket=%s" % self.socket)
        self.script = os.path.join(self.root, "daemon.pa")
        with open(self.script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, timeout=10):
        """Starts the daemon and returns once pactl gets an answer from it."""
        cmd = ["pulseaudio", "-n", "-F", self.script, "--daemonize=no", "--exit-idle-time=-1",
               "--use-pid-file=no", "--log-target=file:" + self.log]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(self.dirs)
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def answers():
            return self.proc.poll() is not None or self._answers()

        if not _wait_until(answers, scaled(timeout), step=0.05) or self.proc.poll() is not None:
            log = self.log_text()
            self.stop()
            raise RuntimeError("private PulseAudio did not come up; its log:\n" + log)
        return self

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def listen_with_cookie(self, cookie):
        """Opens a TCP socket on the loopback that lets in only clients that
        show `cookie`, the path of a file of 256 bytes, and returns its server
        string. The daemon's own socket cannot serve: on a local socket it
        lets in every client of its own user by the socket's credentials,
        whatever cookie it shows, while over TCP the cookie is all it has."""
        for _ in range(10):
            # A free port a moment ago; another process may take it first,
            # and then the module does not load and the next one is tried.
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            try:
                self.pactl("load-module", "module-native-protocol-tcp", "listen=127.0.0.1", "port=%d" % port,
                           "auth-anonymous=0", "auth-cookie-enabled=1", "auth-cookie=" + cookie)
            except RuntimeError:
                continue
            return "tcp:127.0.0.1:%d" % port
        raise RuntimeError("no free port for the daemon's TCP socket")

    def kill(self):
        """Kills the daemon outright, as a crash would, leaving its socket."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        _stop_process(self.proc)
        self._close_captures()


# WirePlumber's settings for a headless test server: no device monitors, so
# that no sound card, camera or Bluetooth adapter of the machine is touched,
# and no Flatpak portal, the only part that needs a D-Bus session. With these
# it runs without any bus at all. The files sort after the packaged settings
# and before the 90-enable-all.lua that acts on them.
_WIREPLUMBER_MAIN = """\
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
"""
_WIREPLUMBER_BLUETOOTH = "bluez_monitor.enabled = false\n"


class PrivatePipeWire(_SoundServer):
    """PipeWire, its PulseAudio service and WirePlumber, of the test's own.

    All three run on a private runtime directory with private configuration
    and state directories, so that nothing of the user's session is read or
    written, and without D-Bus. Sinks are made through the PulseAudio
    service's own module-null-sink, as a client would make them.
    """

    name = "pipewire"

    def __init__(self, root, sinks=()):
        super().__init__(os.path.join(root, "pipewire"))
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_STATE_HOME", "state"),
                         ("XDG_DATA_HOME", "data")):
            self.dirs[var] = os.path.join(self.root, sub)
            os.makedirs(self.dirs[var], exist_ok=True)
        for sub, text in (("main.lua.d", _WIREPLUMBER_MAIN), ("bluetooth.lua.d", _WIREPLUMBER_BLUETOOTH)):
            conf = os.path.join(self.dirs["XDG_CONFIG_HOME"], "wireplumber", sub)
            os.makedirs(conf, exist_ok=True)
            with open(os.path.join(conf, "51-sonvey-tests.lua"), "w", encoding="utf-8") as f:
                f.write(text)
        runtime = self.dirs["XDG_RUNTIME_DIR"]
        # The service puts its socket where PULSE_RUNTIME_PATH says, as
        # PulseAudio does.
        self.socket = os.path.join(runtime, "native")
        self.core_socket = os.path.join(runtime, "pipewire-0")
        self.initial_sinks = list(sinks)
        self.procs = {}

    def _spawn(self, program):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(self.dirs)
        log = open(os.path.join(self.root, program + ".log"), "wb")
        try:
            # A session of its own, away from the terminal's Ctrl-C: the
            # harness stops it, in order, when the test ends.
            self.procs[program] = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                                   stdout=log, stderr=log, start_new_session=True)
        finally:
            log.close()

    def _dead(self):
        return [name for name, proc in self.procs.items() if proc.poll() is not None]

    def _session_manager_ready(self):
        # WirePlumber's "default" metadata is the last object it makes before
        # it starts linking streams to sinks.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(self.dirs)
        try:
            r = subprocess.run(["pw-cli", "ls", "Metadata"], env=env, capture_output=True, timeout=5)
        except subprocess.TimeoutExpired:
            return False  # a busy machine; the caller's own deadline decides
        return r.returncode == 0 and b'metadata.name = "default"' in r.stdout

    def start(self, timeout=10):
        """Starts the three daemons, loads the sinks, and returns once the
        PulseAudio service answers and WirePlumber links streams."""
        try:
            self._spawn("pipewire")
            # The other two give up at once if the core is not there yet.
            up = _wait_until(lambda: self._dead() or os.path.exists(self.core_socket), scaled(timeout))
            if up and not self._dead():
                self._spawn("wireplumber")
                self._spawn("pipewire-pulse")
                up = _wait_until(lambda: self._dead() or (self._answers() and self._session_manager_ready()),
                                 scaled(timeout), step=0.05)
            if not up or self._dead():
                raise RuntimeError("private PipeWire did not come up (%s); its logs:\n%s"
                                   % (", ".join(self._dead()) + " ended" if self._dead() else "timed out",
                                      self.log_text()))
            for name, description in self.initial_sinks:
                self.load_null_sink(name, description)
        except BaseException:
            self.stop()
            raise
        return self

    def log_text(self):
        text = []
        for program in ("pipewire", "wireplumber", "pipewire-pulse"):
            try:
                with open(os.path.join(self.root, program + ".log"), encoding="utf-8", errors="replace") as f:
                    text.append("--- %s ---\n%s" % (program, f.read()))
            except OSError:
                pass
        return "".join(text)

    def kill(self):
        """Kills the PulseAudio service outright, as a crash would, leaving
        its socket; PipeWire itself keeps running."""
        proc = self.procs.get("pipewire-pulse")
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()

    def stop(self):
        # Clients first, the core last, so that none of them logs a lost core.
        for program in ("pipewire-pulse", "wireplumber", "pipewire"):
            _stop_process(self.procs.get(program))
        self._close_captures()


# Which daemon the tests run against: SONVEY_SOUND_SERVER=pipewire selects
# PipeWire's PulseAudio service, anything else (or nothing) PulseAudio.
SOUND_SERVER = os.environ.get("SONVEY_SOUND_SERVER") or "pulseaudio"
if SOUND_SERVER not in ("pulseaudio", "pipewire"):
    raise RuntimeError("SONVEY_SOUND_SERVER must be pulseaudio or pipewire, not %r" % SOUND_SERVER)
PrivateSoundServer = PrivatePipeWire if SOUND_SERVER == "pipewire" else PrivatePulse


class AlsaConfig:
    """A private ALSA configuration: ALSA_CONFIG_PATH replaces the system's
    whole configuration, so only the PCMs written here exist."""

    def __init__(self, path, captures):
        self.path = path
        self.captures = captures  # PCM name -> file its samples are written to

    def env(self):
        return {"ALSA_CONFIG_PATH": self.path}


# The kinds of PCM alsa_config writes:
#   "file"         plays into a null device and writes every sample to a file;
#   "unopenable"   listed in the hints but snd_pcm_open fails (its slave does
#                  not exist);
#   "missing_dir"  a file PCM whose file lies in a directory that does not
#                  exist. alsa-lib 1.2.8 still opens and plays it and only
#                  fails its writes, so it is no substitute for "unopenable".
def alsa_config(root, pcms, name="asound.conf"):
    """Writes a private ALSA configuration and returns an AlsaConfig.

    `pcms` lists PCM names, or (name, description) or (name, description,
    kind) tuples. The description defaults to the name.
    """
    captures = {}
    blocks = []
    for entry in pcms:
        entry = (entry,) if isinstance(entry, str) else tuple(entry)
        pcm, description, kind = entry + (None, "file")[len(entry) - 1:]
        description = description or pcm
        capture = os.path.join(root, "alsa-" + pcm + ".raw")
        slave = "{ type null }"
        if kind == "unopenable":
            slave = '"sonvey_no_such_slave"'
        elif kind == "missing_dir":
            capture = os.path.join(root, "no-such-dir", pcm + ".raw")
        elif kind != "file":
            raise ValueError("unknown PCM kind %r" % kind)
        captures[pcm] = capture
        blocks.append('pcm.%s {\n  type file\n  slave.pcm %s\n  file "%s"\n  format "raw"\n'
                      '  hint { show on description "%s" }\n}\n' % (pcm, slave, capture, description))
    path = os.path.join(root, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(blocks))
    return AlsaConfig(path, captures)


def pulse_pcm_config(root, pulse, pcm="viapulse", sink="spk"):
    """An ALSA configuration whose one PCM is alsa-plugins' pulse PCM on
    `sink` of the private daemon `pulse`: a PCM that plays in real time."""
    path = os.path.join(root, pcm + ".conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write('pcm.%s {\n  type pulse\n  server "%s"\n  device "%s"\n'
                '  hint { show on description "%s" }\n}\n' % (pcm, pulse.server, sink, pcm))
    return AlsaConfig(path, {})


def broken_alsa_config(root, name="broken.conf"):
    """An ALSA configuration alsa-lib refuses to load (an unclosed block)."""
    path = os.path.join(root, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("pcm.broken {\n  type file\n")
    return AlsaConfig(path, {})


class Xvfb:
    """A private X server; -displayfd lets it pick a free display itself."""

    def __init__(self):
        self.proc = None
        self.display = None

    def start(self, timeout=10):
        read_fd, write_fd = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            os.close(write_fd)
            write_fd = None
            number = b""
            deadline = time.monotonic() + scaled(timeout)
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                ready, _, _ = select.select([read_fd], [], [], max(left, 0))
                if not ready:
                    break
                chunk = os.read(read_fd, 16)
                if not chunk:
                    break
                number += chunk
        finally:
            if write_fd is not None:
                os.close(write_fd)
            os.close(read_fd)
        if not number.strip().isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number.strip().decode()
        return self

    def env(self):
        return {"DISPLAY": self.display}

    def stop(self):
        _stop_process(self.proc)


class MuteServer:
    """A unix socket that accepts every connection and never says a word,
    like a sound server that hangs."""

    def __init__(self, path):
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(path)
        self._sock.listen(16)
        self._sock.settimeout(0.05)
        self._clients = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="mute-server", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            self._clients.append(conn)  # held open, never read or answered

    @property
    def server(self):
        return "unix:" + self.path

    def close(self):
        self._stop.set()
        self._thread.join()
        for conn in self._clients:
            conn.close()
        self._sock.close()


def mute_server(path):
    return MuteServer(path)


class Result:
    def __init__(self, args, rc, stdout, stderr, elapsed):
        self.args = args
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.elapsed = elapsed

    @property
    def lines(self):
        return self.stderr.splitlines()

    def __repr__(self):
        return "sonvey %r: rc=%s after %.2fs\n--- stderr ---\n%s--- stdout ---\n%s" % (
            self.args, self.rc, self.elapsed, self.stderr, self.stdout)


def run_sonvey(args, env, timeout=10, program=None):
    """Runs the real program (or `program`, an installed copy of it) with
    exactly `env` plus PATH (and the sanitizer options of a sanitizer build).
    DISPLAY is set only when `env` sets it.

    Output is decoded as UTF-8 with surrogate escapes, so that any byte the
    program prints can be compared exactly. A run that outlives `timeout`
    (stretched for sanitizer builds) is killed and fails the test.
    """
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for key, value in _SANITIZER_ENV.items():
        # The developer's own options (suppressions, say) come last and win.
        outer = os.environ.get(key)
        full[key] = value + (":" + outer if outer else "")
    full.update(env)
    limit = scaled(timeout)
    start = time.monotonic()
    # A session of its own, so that a hung run is killed together with
    # anything it started, and nothing is left holding the output pipes.
    proc = subprocess.Popen([program or SONVEY, *args], env=full, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError("sonvey %r did not end within %.0f s; it was killed\n--- stderr ---\n%s"
                             % (args, limit, err.decode("utf-8", errors="replace")))
    elapsed = time.monotonic() - start
    result = Result(args, proc.returncode, out.decode("utf-8", errors="surrogateescape"),
                    err.decode("utf-8", errors="surrogateescape"), elapsed)
    if proc.returncode == SANITIZER_EXIT or proc.returncode < 0:
        raise AssertionError("sonvey crashed or a sanitizer reported an error\n%r" % result)
    return result


def make_audio(path, seconds=0.2, args=()):
    """Makes a short stereo 48 kHz sine with the ffmpeg command. The
    container and codec follow from the file's extension unless `args`
    (output options) say otherwise."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
           "-i", "sine=frequency=440:sample_rate=48000:duration=%g" % seconds, "-ac", "2", *args, path]
    subprocess.run(cmd, check=True, timeout=60, stdin=subprocess.DEVNULL)
    return path


def pactl_sinks(env):
    """(name, description) of every sink as `pactl list sinks` shows it with
    `env`. The text form is parsed because pactl's JSON output rejects
    non-ASCII descriptions."""
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full.update(env)
    out = subprocess.run(["pactl", "list", "sinks"], env=full, capture_output=True, timeout=10,
                         check=True).stdout.decode("utf-8", errors="surrogateescape")
    names = re.findall(r"^\s*Name: (.*)$", out, re.M)
    descriptions = re.findall(r"^\s*Description: (.*)$", out, re.M)
    return list(zip(names, descriptions))


def aplay_playback_pcms(env):
    """Names of the playback PCMs `aplay -L` shows with `env`, in its order."""
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full.update(env)
    out = subprocess.run(["aplay", "-L"], env=full, capture_output=True, timeout=10,
                         check=True).stdout.decode("utf-8", errors="surrogateescape")
    return [line for line in out.splitlines() if line and not line[0].isspace()]


_LIVE_HEADER = re.compile(r"^(-?\d+) Live Nodes found$")
_LIVE_LINE = re.compile(r"^(-?\d+): (.*)$", re.S)
_DORMANT_HEADER = re.compile(r"^(-?\d+) Dormant Nodes found$")
_DORMANT_LINE = re.compile(r"^(-?\d+)/(-?\d+): (.*)$", re.S)


def parse_list(stderr):
    """Splits list-mode output into ([(id, name)], [(addon, flavor, name)]),
    failing unless it has exactly the expected shape: both counts agree with
    the records that follow them and nothing else is printed."""
    lines = stderr.split("\n")
    if not lines or lines[-1] != "":
        raise AssertionError("list output does not end with a newline:\n" + stderr)
    lines.pop()

    def fail(why):
        raise AssertionError("%s in list output:\n%s" % (why, stderr))

    def header(pattern):
        if not lines:
            fail("missing header")
        m = pattern.match(lines.pop(0))
        if not m:
            fail("bad header")
        return int(m.group(1))

    live = []
    for _ in range(header(_LIVE_HEADER)):
        m = _LIVE_LINE.match(lines.pop(0)) if lines else None
        if not m:
            fail("missing live record")
        live.append((int(m.group(1)), m.group(2)))
    if not lines or lines.pop(0) != "":
        fail("no empty line after the live records")
    dormant = []
    for _ in range(header(_DORMANT_HEADER)):
        m = _DORMANT_LINE.match(lines.pop(0)) if lines else None
        if not m:
            fail("missing dormant record")
        dormant.append((int(m.group(1)), int(m.group(2)), m.group(3)))
    if lines:
        fail("unexpected trailing lines")
    return live, dormant


def cut_utf8(text, limit):
    """`text` cut to at most `limit` bytes of UTF-8 without splitting a
    character, as the program cuts long sink descriptions."""
    return text.encode("utf-8")[:limit].decode("utf-8", errors="ignore")


class SonveyTestCase(unittest.TestCase):
    """Base of the end-to-end tests: a private temp dir per test, and helpers
    that start services and register their shutdown at once, so that they are
    stopped even when the test fails half-way."""

    def setUp(self):
        if not os.access(SONVEY, os.X_OK):
            self.fail("no sonvey binary at %s (set SONVEY or build first)" % SONVEY)
        self.dir = tempfile.mkdtemp(prefix="sonvey-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.dirs = private_dirs(os.path.join(self.dir, "client"))
        self._empty_alsa = None

    def start_pulse(self, sinks=()):
        """The private sound server SONVEY_SOUND_SERVER names (PulseAudio
        unless it says otherwise)."""
        # A directory of its own, so that a test may start a second server
        # while its first is still up (its sockets and lock files differ).
        pulse = PrivateSoundServer(tempfile.mkdtemp(prefix="server-", dir=self.dir), sinks)
        self.addCleanup(pulse.stop)
        return pulse.start()

    def start_xvfb(self):
        x = Xvfb()
        self.addCleanup(x.stop)
        return x.start()

    def start_mute_server(self):
        server = mute_server(os.path.join(self.dir, "mute.sock"))
        self.addCleanup(server.close)
        return server

    def alsa(self, pcms, name="asound.conf"):
        return alsa_config(self.dir, pcms, name)

    def env(self, pulse=None, alsa=None, display=None, **extra):
        """The whole environment of one run.

        Without `pulse` the sound server is a socket that does not exist, and
        without `alsa` the ALSA configuration is empty; the program must
        never fall back on the machine's own server or devices.
        """
        env = dict(self.dirs)
        env["PULSE_SERVER"] = pulse.server if pulse else "unix:" + os.path.join(self.dir, "no-server")
        if alsa is None:
            if self._empty_alsa is None:
                self._empty_alsa = alsa_config(self.dir, [], "empty.conf")
            alsa = self._empty_alsa
        env.update(alsa.env())
        if display is not None:
            env["DISPLAY"] = display.display if isinstance(display, Xvfb) else display
        env.update(extra)
        return env

    def sonvey(self, args, env, timeout=10, program=None):
        return run_sonvey(list(args), env, timeout, program)

    def audio(self, name="tone.wav", seconds=0.2, args=()):
        return make_audio(os.path.join(self.dir, name), seconds, args)

    def assertStderr(self, result, lines, rc=0):
        """The exact stderr lines and exit status, with the whole run shown
        when they differ."""
        self.assertEqual((result.rc, result.lines), (rc, list(lines)), result)
