"""Standard input as the program was handed it: "-" reads descriptor 0
itself, from where it is, also a file the program could not open by name;
descriptors 0 to 2 that were closed never stand in for one of the
program's own; and a second SIGINT or SIGTERM ends a stuck run at once."""

import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_bad_files import info_list, wav
from test_playback import ffmpeg_decode
from test_streams import full_env

ERASE = b"\r\x1b[K"
USING = "using live node 'Pipe Out'"
# Bytes that no decoder takes for the start of a sound, ahead of the file
# proper, as a header of some other tool's that the caller reads first.
PREFIX = bytes(range(256)) * 16



def program_in(folder):
    """A copy of the program and of the modules it loads from beside it in
    `folder`, which another user may read wherever the build tree is."""
    bin_dir = os.path.join(folder, "bin")
    os.mkdir(bin_dir, 0o755)
    build = os.path.dirname(harness.SONVEY)
    for name in os.listdir(build):
        if name == os.path.basename(harness.SONVEY) or (name.startswith("sonvey-") and name.endswith(".so")):
            shutil.copy2(os.path.join(build, name), bin_dir)
    return os.path.join(bin_dir, os.path.basename(harness.SONVEY))


def sanitizer_files_in(folder):
    """The sanitizers' options with copies of their suppressions files in
    `folder`, which another user may read wherever the source tree is."""
    options = {}
    for key, value in harness._SANITIZER_ENV.items():
        for path in (harness.TSAN_SUPPRESSIONS, harness.LSAN_SUPPRESSIONS):
            if path in value:
                copy = os.path.join(folder, os.path.basename(path))
                shutil.copy(path, copy)
                os.chmod(copy, 0o644)
                value = value.replace(path, copy)
        options[key] = value
    return options

class InputTest(SonveyTestCase):
    def setUp(self):
        super().setUp()
        self.pulse = self.start_pulse()
        _, self.capture = self.pulse.load_pipe_sink("pipe", "Pipe Out")

    def run_program(self, args, env, stdin=subprocess.DEVNULL, wrap=(), during=None, timeout=20, program=None):
        """Runs the program (behind `wrap`, a command that execs it, and
        calls `during` with its process id once it runs); returns (exit
        status, stderr lines, seconds, what the sink played)."""
        before = len(self.capture.data())
        started = time.monotonic()
        proc = subprocess.Popen([*wrap, program or harness.SONVEY, *args], env=full_env(env), stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            if during:
                deadline = time.monotonic() + scaled(5)
                while proc.poll() is None and not self.is_program(proc.pid):
                    self.assertLess(time.monotonic(), deadline, "the program never started")
                    time.sleep(0.01)
                during(proc.pid)
            _, err = proc.communicate(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            _, err = proc.communicate()
            self.fail("sonvey %r did not end\n%s" % (args, (err or b"").decode(errors="replace")))
        finally:
            if proc.poll() is None:  # `during` failed
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
        elapsed = time.monotonic() - started
        err = (err or b"").decode(errors="replace")
        self.assertNotEqual(proc.returncode, harness.SANITIZER_EXIT, err)
        self.assertGreaterEqual(proc.returncode, 0, err)
        time.sleep(0.2)  # the sink's last writes to its pipe
        return proc.returncode, err.splitlines(), elapsed, self.capture.data()[before:]

    @staticmethod
    def is_program(pid):
        try:
            return os.path.samefile("/proc/%d/exe" % pid, harness.SONVEY)
        except OSError:
            return False

    def assertPlayedExactly(self, played, expected):
        start = played.find(expected[:256])
        self.assertGreaterEqual(start, 0, "the sound never reached the sink")
        self.assertEqual(played[start:start + len(expected)], expected)

    def file_after_prefix(self, name, args=(), seconds=0.5):
        """(the path of PREFIX and then a sound file, the sound alone)."""
        sound = self.audio(name, seconds=seconds, args=args)
        path = os.path.join(self.dir, "prefixed-" + name)
        with open(path, "wb") as out, open(sound, "rb") as f:
            out.write(PREFIX + f.read())
        return path, sound

    def test_standard_input_plays_from_where_the_descriptor_is(self):
        # WAV and FLAC exactly; an M4A whose index is at its end can only be
        # read by seeking, which a regular file on standard input allows.
        for what, name, args in [("WAV", "s16.wav", ["-c:a", "pcm_s16le"]), ("FLAC", "tone.flac", []),
                                 ("M4A with its index at the end", "end.m4a", ["-c:a", "aac"])]:
            with self.subTest(what):
                path, sound = self.file_after_prefix(name, args)
                expected = None if what.startswith("M4A") else ffmpeg_decode(sound, "s16le")
                # PipeWire on a busy machine now and then plays a sound a
                # sample step off (its rate matching of the pipe sink): it
                # plays again then, where PulseAudio must be exact at once.
                for attempt in range(3 if harness.SOUND_SERVER == "pipewire" else 1):
                    with open(path, "rb") as source:
                        # As `(head -c 4096 >/dev/null; sonvey ... -) < file`.
                        self.assertEqual(len(os.read(source.fileno(), len(PREFIX))), len(PREFIX))
                        rc, lines, _, played = self.run_program(["Pipe Out", "-"], self.env(pulse=self.pulse),
                                                                stdin=source)
                    self.assertEqual((rc, lines), (0, [USING]))
                    start = played.find(expected[:256]) if expected else -1
                    if expected is None or (start >= 0 and played[start:start + len(expected)] == expected):
                        break
                if what.startswith("M4A"):
                    # Half a second of sound, not silence.
                    self.assertGreater(len(played.strip(b"\0")), 20000 * 4, len(played))
                else:
                    self.assertPlayedExactly(played, expected)

    def test_a_file_cut_short_is_told_from_a_whole_one_at_the_offset(self):
        # Its ends are looked at where the file starts, not where the
        # descriptor's file does: by libsndfile's reader for Ogg, by FFmpeg's
        # for WebM.
        for name, args in [("tone.ogg", ["-c:a", "libvorbis"]), ("tone.webm", [])]:
            path, _ = self.file_after_prefix(name, args, seconds=2.0)
            with open(path, "rb") as f:
                whole = f.read()
            for what, data, expected in [
                    ("whole", whole, (0, [USING])),
                    ("cut", whole[:len(PREFIX) + (len(whole) - len(PREFIX)) // 2],
                     (2, [USING, "-: read error: File can no longer be read (0x8000000b)"]))]:
                with self.subTest(name, what=what):
                    with open(path, "wb") as f:
                        f.write(data)
                    with open(path, "rb") as source:
                        os.lseek(source.fileno(), len(PREFIX), os.SEEK_SET)
                        rc, lines, _, _ = self.run_program(["Pipe Out", "-"], self.env(pulse=self.pulse),
                                                           stdin=source)
                    self.assertEqual((rc, lines), expected)

    def test_a_header_that_would_hang_libsndfile_is_checked_at_the_offset_too(self):
        path = os.path.join(self.dir, "hostile.wav")
        with open(path, "wb") as f:
            f.write(PREFIX + wav(before_data=info_list(0xFFFFFFF3)))
        with open(path, "rb") as source:
            os.lseek(source.fileno(), len(PREFIX), os.SEEK_SET)
            rc, lines, _, _ = self.run_program(["Pipe Out", "-"], self.env(pulse=self.pulse), stdin=source,
                                               timeout=10)
        # Whatever FFmpeg makes of it; what matters is that it ends.
        self.assertIn((rc, lines), [(0, [USING]), (2, [USING, "-: could not open sound file"])])

    def test_standard_input_plays_a_file_the_program_may_not_open_by_name(self):
        sound = self.audio("secret.wav", seconds=0.5, args=["-c:a", "pcm_s16le"])
        os.chmod(sound, 0o600)
        env = self.env(pulse=self.pulse)
        wrap = ()
        program = harness.SONVEY
        if os.geteuid() == 0:
            # Root opens any file: the program runs as another user, whom
            # the file's mode keeps out, and reaches PulseAudio over TCP with
            # a copy of its cookie.
            home = tempfile.mkdtemp(prefix="sonvey-nobody-")
            self.addCleanup(shutil.rmtree, home, ignore_errors=True)
            cookie = os.path.join(home, "cookie")
            with open(cookie, "wb") as f:
                f.write(os.urandom(256))
            if harness.SOUND_SERVER == "pulseaudio":
                server = self.pulse.listen_with_cookie(cookie)
            else:
                # PipeWire's service lets in every client of its socket.
                server = self.pulse.server
                path = self.pulse.socket
                while path != os.path.dirname(path):
                    path = os.path.dirname(path)
                    mode = os.stat(path).st_mode & 0o7777
                    if mode & 0o111 != 0o111:
                        os.chmod(path, mode | 0o111)
                os.chmod(self.pulse.socket, 0o777)
            for d in ("home", "runtime"):
                os.mkdir(os.path.join(home, d), 0o700)
                os.chown(os.path.join(home, d), 65534, 65534)
            os.chmod(home, 0o755)
            os.chmod(cookie, 0o644)
            env = dict(env, HOME=os.path.join(home, "home"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                       XDG_CONFIG_HOME=os.path.join(home, "home"), PULSE_SERVER=server, PULSE_COOKIE=cookie)
            env.update(sanitizer_files_in(home))
            program = program_in(home)
            wrap = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        expected = ffmpeg_decode(sound, "s16le")
        with open(sound, "rb") as source:
            if not wrap:
                os.chmod(sound, 0)  # the caller has it open already
                self.addCleanup(os.chmod, sound, 0o600)
            # By name the program cannot open it.
            rc, lines, _, _ = self.run_program(["Pipe Out", sound], env, wrap=wrap, program=program)
            self.assertEqual((rc, lines), (2, [USING, "%s: could not open sound file" % sound]))
            rc, lines, _, played = self.run_program(["Pipe Out", "-"], env, stdin=source, wrap=wrap,
                                                    program=program)
        self.assertEqual((rc, lines), (0, [USING]))
        self.assertPlayedExactly(played, expected)

    def test_a_closed_standard_input_is_an_empty_one(self):
        # As a service may start it: `sonvey NODE - <&-`.
        rc, lines, elapsed, played = self.run_program(["Pipe Out", "-"], self.env(pulse=self.pulse),
                                                      wrap=("sh", "-c", 'exec "$@" <&-', "sh"))
        self.assertEqual((rc, lines), (2, [USING, "-: could not open sound file"]))
        # At once; a wait on a descriptor of the program's own lasts for ever.
        self.assertLess(elapsed, scaled(3.0))
        self.assertEqual(played.strip(b"\0"), b"")

    def test_a_standard_input_open_only_for_writing_is_refused_at_once(self):
        # As `sonvey NODE - 0>file` or a pipe handed over by its wrong end:
        # nothing can ever be read from it, as `cat -` finds at once.
        sound = self.audio("s16.wav", seconds=0.5, args=["-c:a", "pcm_s16le"])
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        written = os.open(os.path.join(self.dir, "written.wav"), os.O_WRONLY | os.O_CREAT, 0o600)
        self.addCleanup(os.close, written)
        with open(sound, "rb") as f:
            os.write(written, f.read())
        os.lseek(written, 0, os.SEEK_SET)
        # (what, descriptor): the pipe's reader is open, so it never hangs up.
        for what, fd in [("the write end of a pipe", writer), ("a file open for writing", written)]:
            with self.subTest(what):
                rc, lines, elapsed, played = self.run_program(["Pipe Out", "-"], self.env(pulse=self.pulse),
                                                              stdin=fd)
                self.assertEqual((rc, lines), (2, [USING, "-: could not open sound file"]))
                self.assertLess(elapsed, scaled(3.0))
                self.assertEqual(played.strip(b"\0"), b"")

    def test_closed_standard_descriptors_are_dev_null_and_the_sound_plays_whole(self):
        # Not a descriptor of the program's own, which a line printed to
        # standard error would be written into (an eventfd, a socket, a
        # pipe of libpulse's), and the lines go nowhere.
        sound = self.audio("s16.wav", seconds=1.0, args=["-c:a", "pcm_s16le"])
        for closed in (["2"], ["0", "1", "2"], ["0"]):
            with self.subTest(closed=closed):
                # The last run's stream gone from the server first: twice, on
                # a loaded machine, a later run here played one sample 1 LSB
                # off, as a stream still on the sink mixed in would make it.
                self.assertTrue(harness._wait_until(
                    lambda: not self.pulse.pactl("list", "short", "sink-inputs").strip(), scaled(5.0)))
                seen = {}

                def look(pid):
                    # Once it plays, with every descriptor of its own open.
                    deadline = time.monotonic() + scaled(5)
                    while not self.pulse.pactl("list", "short", "sink-inputs").strip():
                        self.assertLess(time.monotonic(), deadline, "no stream reached the server")
                        time.sleep(0.02)
                    for fd in closed:
                        seen[fd] = os.readlink("/proc/%d/fd/%s" % (pid, fd))

                redirect = " ".join("%s<&-" % fd for fd in closed)
                rc, lines, _, played = self.run_program(["Pipe Out", sound], self.env(pulse=self.pulse),
                                                        wrap=("sh", "-c", 'exec "$@" ' + redirect, "sh"),
                                                        during=look)
                self.assertEqual(seen, {fd: "/dev/null" for fd in closed})
                self.assertEqual((rc, lines), (0, [] if "2" in closed else [USING]))
                self.assertPlayedExactly(played, ffmpeg_decode(sound, "s16le"))

    def test_a_standard_error_whose_reader_has_gone_costs_the_sound_nothing(self):
        # As `sonvey NODE file 2>&1 | head -c 0`: the lines go nowhere, as
        # into a closed standard error, and the sound still plays whole.
        sound = self.audio("s16.wav", seconds=1.0, args=["-c:a", "pcm_s16le"])
        reader, writer = os.pipe()
        os.close(reader)
        before = len(self.capture.data())
        try:
            proc = subprocess.run([harness.SONVEY, "Pipe Out", sound], env=full_env(self.env(pulse=self.pulse)),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=writer,
                                  timeout=scaled(20))
        finally:
            os.close(writer)
        self.assertEqual(proc.returncode, 0)
        time.sleep(0.2)  # the sink's last writes to its pipe
        self.assertPlayedExactly(self.capture.data()[before:], ffmpeg_decode(sound, "s16le"))


class SecondSignalTest(SonveyTestCase):
    """A run whose read no signal wakes: the first SIGINT or SIGTERM starts
    the orderly stop, which cannot end, and its deadline ends the process a
    second later with 0 and the progress line erased; a second signal of
    either kind before that ends it at once by that signal."""

    def stuck_run(self, pulse, path):
        """The program with standard error on a pseudo-terminal, stuck in a
        read of `path` a third of the way in; returns (process, terminal)."""
        env = self.env(pulse=pulse, **{
            "LD_PRELOAD": os.path.join(harness.BUILD_DIR, "test-doubles", "failing-read.so"),
            "ASAN_OPTIONS": "verify_asan_link_order=0:" + harness._SANITIZER_ENV.get("ASAN_OPTIONS", ""),
            "SONVEY_FAIL_PATH": path, "SONVEY_FAIL_HANG": "1",
            "SONVEY_FAIL_AFTER": str(os.path.getsize(path) // 3)})
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([harness.SONVEY, "Pipe Out", path], env=full_env(env), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True)
        finally:
            os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(lambda: proc.poll() is None and (os.killpg(proc.pid, signal.SIGKILL), proc.wait()))
        return proc, master

    @staticmethod
    def read_terminal(master, seen, until):
        """Reads the terminal into `seen` until `until(seen)` or its end."""
        deadline = time.monotonic() + scaled(10)
        while not until(seen) and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    return  # every writer has closed it
                if not chunk:
                    return
                seen += chunk

    def test_the_second_signal_ends_a_stuck_run_at_once(self):
        pulse = self.start_pulse()
        pulse.load_pipe_sink("pipe", "Pipe Out")
        path = self.audio("long.wav", seconds=6.0, args=["-c:a", "pcm_s16le"])
        S = signal.SIGINT, signal.SIGTERM
        for first, second in [(S[0], S[1]), (S[1], S[0]), (S[0], S[0]), (S[0], None), (S[1], None)]:
            label = "%s then %s" % (first.name, second.name if second else "nothing")
            with self.subTest(label):
                proc, master = self.stuck_run(pulse, path)
                seen = bytearray()
                # The line is drawn, and the read is stuck once the first
                # third has been loaded.
                self.read_terminal(master, seen, lambda s: s.count(b"\x1b[K") >= 2)
                time.sleep(scaled(0.5))
                self.assertIsNone(proc.poll(), bytes(seen))
                proc.send_signal(first)
                if second:
                    # Well inside the second the orderly stop is given.
                    time.sleep(0.3)
                    proc.send_signal(second)
                sent = time.monotonic()
                self.read_terminal(master, seen, lambda s: proc.poll() is not None)
                proc.wait(timeout=scaled(10))
                ended = time.monotonic() - sent
                self.read_terminal(master, seen, lambda s: False)
                # A bound that only catches a run that does not end.
                self.assertLess(ended, scaled(3.0), bytes(seen))
                if second:
                    # Ended by the second signal itself, not by the deadline
                    # of the first, which exits with 0.
                    self.assertEqual(proc.returncode, -second, bytes(seen))
                else:
                    self.assertEqual(proc.returncode, 0, bytes(seen))
                    self.assertTrue(bytes(seen).endswith(ERASE), bytes(seen))
                # The server drops the stream with the connection.
                deadline = time.monotonic() + scaled(3)
                while pulse.pactl("list", "short", "sink-inputs").strip():
                    self.assertLess(time.monotonic(), deadline, "a stream was left playing")
                    time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
