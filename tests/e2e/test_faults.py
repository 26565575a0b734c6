"""Faults in the middle of playback: the file changing under the player, the
output or the display going away, and a termination request. Each run must
end (or go on) the way a user would expect, with at most one clear line, an
orderly teardown and an exit status that says whether the sound could be
played (0) or not (2). A server killed mid-file is tested with the
other playback tests. Then the faults around the start: a display that never
answers, a FIFO that nobody writes, and audio from a pipe."""

import os
import socket
import signal
import subprocess
import time
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_playback import Background, ffmpeg_decode

# 16-bit stereo at 48 kHz, the format of every file these tests play.
BYTES_PER_SECOND = 48000 * 2 * 2


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + scaled(timeout)
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.05)


def wait_for_stream(pulse, timeout=5):
    """Returns once the daemon has a playback stream, so that a fault comes
    in the middle of the sound however slowly the program started."""
    wait_until(lambda: pulse.pactl("list", "short", "sink-inputs").strip(), timeout,
               "no stream ever reached the sound server")


def wait_for_sound(capture, expected, timeout=5):
    wait_until(lambda: expected[:256] in capture.data(), timeout, "the sound never reached the sink")


def common_prefix(a, b):
    """How many leading bytes `a` and `b` share."""
    n = min(len(a), len(b))
    i = 0
    while i < n and a[i:i + 4096] == b[i:i + 4096]:
        i += 4096
    while i < n and a[i] == b[i]:
        i += 1
    return i


def wait_for_window(display, title, timeout=5):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display}
    wait_until(lambda: subprocess.run(["xwininfo", "-name", title], env=env, capture_output=True).returncode == 0,
               timeout, "the window was never shown")


class PipeSinkTest(SonveyTestCase):
    """Plays a 16-bit WAV through a pipe sink, which is paced by the clock
    and keeps every byte it played, so a test can tell exactly how much of
    the file was heard."""

    def start_on_pipe(self, seconds, display=None):
        """Starts the program and returns (file, Background) once the sound
        reaches the sink."""
        pulse = self.start_pulse()
        _, self.capture = pulse.load_pipe_sink("pipe", "Pipe Out")
        path = self.audio("long.wav", seconds=seconds, args=["-c:a", "pcm_s16le"])
        self.expected = ffmpeg_decode(path, "s16le")
        run = Background(["Pipe Out", path], self.env(pulse=pulse, display=display))
        self.addCleanup(run.kill)
        wait_for_sound(self.capture, self.expected)
        return path, run

    def finish_quietly(self, run, timeout):
        """Waits for the end of a run that must print nothing but the "using"
        line and exit 0. Returns (what the sink played from the start of the
        sound on, seconds from this call to the end)."""
        called = time.monotonic()
        rc, err, _ = run.finish(timeout=timeout)
        ended = time.monotonic() - called
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "using live node 'Pipe Out'\n")
        time.sleep(0.2)  # the sink's last writes to its pipe
        got = self.capture.data()
        start = got.find(self.expected[:256])
        self.assertGreaterEqual(start, 0, "the sound never reached the sink")
        return got[start:], ended


class FileChangesTest(PipeSinkTest):
    """The file is changed on disk while it plays."""

    def test_a_file_truncated_while_it_plays_ends_the_run_after_what_was_loaded(self):
        path, run = self.start_on_pipe(8)
        time.sleep(0.5)
        os.truncate(path, 4096)
        played, ended = self.finish_quietly(run, timeout=15)
        # The loader reads only a little ahead, so the run ends long before
        # the file would have.
        self.assertLess(ended, scaled(3.0))
        # What was loaded plays exactly, and nothing but silence follows it:
        # no stale ring contents and no bytes read past the new end.
        exact = common_prefix(played, self.expected)
        self.assertGreater(exact, BYTES_PER_SECOND // 4)
        self.assertLess(exact, len(self.expected) - BYTES_PER_SECOND)
        self.assertEqual(played[exact:].strip(b"\0"), b"", "something other than the file was played")

    def test_a_file_removed_while_it_plays_plays_to_its_end(self):
        # The open file stays readable after its name is gone.
        path, run = self.start_on_pipe(3)
        time.sleep(0.5)
        os.unlink(path)
        played, _ = self.finish_quietly(run, timeout=15)
        self.assertEqual(played[:len(self.expected)], self.expected)


class InterruptionTest(PipeSinkTest):
    def test_the_x_server_going_away_leaves_playback_running_headless(self):
        x = self.start_xvfb()
        _, run = self.start_on_pipe(3, display=x)
        wait_for_window(x.display, "sonvey")
        x.proc.kill()
        x.proc.wait()
        played, _ = self.finish_quietly(run, timeout=15)
        self.assertEqual(played[:len(self.expected)], self.expected, "playback did not go on to the end")

    def test_sigterm_mid_file_ends_the_run_the_orderly_way(self):
        # KNOWN FAILURE in the ThreadSanitizer build (reported to the
        # integrator): ThreadSanitizer defers the quit handler until the
        # thread it interrupted leaves its system call, and the main thread
        # sits in read() on the application's pipe, which only that handler
        # would write to. SIGTERM and SIGINT are then ignored until the file
        # ends by itself.
        #
        # Through a paced sink: a null sink takes up to 2 s ahead of the
        # clock, and the player lets what it was given play out.
        _, run = self.start_on_pipe(8)
        time.sleep(0.3)
        run.proc.send_signal(signal.SIGTERM)
        played, ended = self.finish_quietly(run, timeout=10)
        self.assertLess(ended, scaled(1.5))
        self.assertLess(len(played.rstrip(b"\0")), len(self.expected) - BYTES_PER_SECOND,
                        "the sound went on after SIGTERM")


class OutputGoesAwayTest(SonveyTestCase):
    def assertOneFailureLine(self, err, name):
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[1].startswith("output '%s' failed: " % name), err)

    def test_an_unloaded_sink_ends_the_run_with_one_line(self):
        pulse = self.start_pulse()
        module = pulse.load_null_sink("spk", "Speakers")
        path = self.audio("long.wav", seconds=8)
        run = Background(["Speakers", path], self.env(pulse=pulse))
        self.addCleanup(run.kill)
        wait_for_stream(pulse)
        time.sleep(0.3)
        pulse.unload(module)
        unloaded = time.monotonic()
        rc, err, _ = run.finish(timeout=10)
        self.assertEqual(rc, 2, err)
        self.assertLess(time.monotonic() - unloaded, scaled(2.0), err)
        self.assertEqual(err.splitlines()[0], "using live node 'Speakers'")
        self.assertOneFailureLine(err, "Speakers")

    def test_an_alsa_pcm_whose_server_is_killed_ends_the_run_with_one_line(self):
        # alsa-plugins' pulse PCM reaches the private daemon through its own
        # `server` field, while sonvey itself finds no sound server, so the
        # PCM is a dormant node and the daemon's death reaches the player
        # only through alsa-lib's writes.
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        conf = os.path.join(self.dir, "viapulse.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write('pcm.viapulse {\n  type pulse\n  server "%s"\n  device "spk"\n'
                    '  hint { show on description "viapulse" }\n}\n' % pulse.server)
        alsa = harness.AlsaConfig(conf, {})
        path = self.audio("long.wav", seconds=8)
        # libpulse inside the plugin reads its client configuration from HOME.
        run = Background(["viapulse", path], self.env(alsa=alsa))
        self.addCleanup(run.kill)
        wait_for_stream(pulse)
        time.sleep(0.3)
        pulse.kill()
        killed = time.monotonic()
        rc, err, _ = run.finish(timeout=10)
        self.assertEqual(rc, 2, err)
        self.assertLess(time.monotonic() - killed, scaled(3.0), err)
        self.assertRegex(err.splitlines()[0], r"^using dormant node 'viapulse', live id [1-9][0-9]*$")
        self.assertOneFailureLine(err, "viapulse")

    def test_an_alsa_file_pcm_whose_reader_has_gone_ends_the_run_with_one_line(self):
        # A `type file` PCM writing into a FIFO, as a recorder of its own
        # reads it, whose reader leaves after a moment of the sound: the
        # write fails, and the run says so rather than dying of SIGPIPE.
        fifo = os.path.join(self.dir, "pcm.fifo")
        os.mkfifo(fifo)
        conf = os.path.join(self.dir, "fifo.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write('pcm.fifopcm {\n  type file\n  slave.pcm { type null }\n  file "%s"\n  format "raw"\n'
                    '  hint { show on description "fifopcm" }\n}\n' % fifo)
        path = self.audio("long.wav", seconds=5, args=["-c:a", "pcm_s16le"])
        run = Background(["fifopcm", path], self.env(alsa=harness.AlsaConfig(conf, {})))
        self.addCleanup(run.kill)
        reader = os.open(fifo, os.O_RDONLY)
        try:
            self.assertGreater(len(os.read(reader, 4096)), 0)
        finally:
            os.close(reader)
        rc, err, _ = run.finish(timeout=10)
        self.assertEqual(rc, 2, err)
        self.assertRegex(err.splitlines()[0], r"^using dormant node 'fifopcm', live id [1-9][0-9]*$")
        self.assertOneFailureLine(err, "fifopcm")

class SilentXServer:
    """A TCP X display that takes every connection and never answers, like
    a frozen server or a stale ssh -X forwarding. Its backlog completes the
    connections it never accepts."""

    def __init__(self):
        self.sock = None
        for number in range(150, 250):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                sock.bind(("127.0.0.1", 6000 + number))
                sock.listen(16)
            except OSError:
                sock.close()
                continue
            self.sock = sock
            self.display = "127.0.0.1:%d" % number
            return
        raise RuntimeError("no free port for a silent X server")

    def close(self):
        self.sock.close()


class StartFaultsTest(PipeSinkTest):
    def silent_display(self):
        server = SilentXServer()
        self.addCleanup(server.close)
        return server.display

    def test_a_display_that_never_answers_holds_up_neither_the_sound_nor_the_end(self):
        alsa = self.alsa(["cap1"])
        path = self.audio("half.wav", seconds=0.5, args=["-c:a", "pcm_s16le"])
        expected = ffmpeg_decode(path, "s16le")
        result = self.sonvey(["cap1", path], self.env(alsa=alsa, display=self.silent_display()), timeout=20)
        self.assertEqual((result.rc, len(result.lines)), (0, 1), result)
        # The file PCM is not paced: the whole run is the start, the window's
        # second at most and the teardown.
        self.assertLess(result.elapsed, scaled(2.5), result)
        with open(alsa.captures["cap1"], "rb") as f:
            self.assertEqual(f.read()[:len(expected)], expected)

    def test_sigterm_ends_a_run_whose_display_never_answers(self):
        _, run = self.start_on_pipe(3, display=self.silent_display())
        run.proc.send_signal(signal.SIGTERM)
        _, ended = self.finish_quietly(run, timeout=10)
        self.assertLess(ended, scaled(1.5))

    def test_one_quit_signal_ends_a_run_waiting_on_a_fifo_nobody_writes(self):
        alsa = self.alsa(["cap1"])
        fifo = os.path.join(self.dir, "nobody.fifo")
        os.mkfifo(fifo)
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signal_number).name):
                run = Background(["cap1", fifo], self.env(alsa=alsa))
                self.addCleanup(run.kill)
                time.sleep(scaled(0.5))
                self.assertIsNone(run.proc.poll(), "the run did not wait for the FIFO")
                run.proc.send_signal(signal_number)
                sent = time.monotonic()
                rc, err, _ = run.finish(timeout=10)
                self.assertLess(time.monotonic() - sent, scaled(1.0), err)
                # Stopped by the user before anything failed: no line of its own.
                self.assertEqual(rc, 0, err)
                self.assertRegex(err, r"^using dormant node 'cap1', live id \d+\n$")
                self.assertFalse(os.path.exists(alsa.captures["cap1"]) and os.path.getsize(alsa.captures["cap1"]),
                                 "something was played")

    def test_a_file_piped_to_standard_input_plays_exactly(self):
        alsa = self.alsa(["cap1"])
        path = self.audio("piped.wav", seconds=1.0, args=["-c:a", "pcm_s16le"])
        expected = ffmpeg_decode(path, "s16le")
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(harness._SANITIZER_ENV)
        full.update(self.env(alsa=alsa))
        with open(path, "rb") as source:
            cat = subprocess.Popen(["cat"], stdin=source, stdout=subprocess.PIPE)
        self.addCleanup(cat.wait)
        try:
            proc = subprocess.run([harness.SONVEY, "cap1", "/dev/stdin"], env=full, stdin=cat.stdout,
                                  capture_output=True, timeout=scaled(20))
        finally:
            cat.stdout.close()
        err = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, err)
        self.assertRegex(err, r"^using dormant node 'cap1', live id \d+\n$")
        with open(alsa.captures["cap1"], "rb") as f:
            played = f.read()
        self.assertEqual(played[:len(expected)], expected)
        self.assertEqual(played[len(expected):].strip(b"\0"), b"")


class StoppedServerTest(SonveyTestCase):
    """A stop while the program waits on a server that has stopped answering
    (SIGSTOP) ends the run at once, as any stop does, not by the forced end
    a second after the signal."""

    def test_a_stop_ends_every_wait_on_a_server_that_does_not_answer(self):
        pulse = self.start_pulse([("t", "Speakers")])
        wav = self.audio("f.wav", seconds=3, args=["-c:a", "pcm_s16le"])
        daemon = pulse.procs["pipewire-pulse"] if harness.SOUND_SERVER == "pipewire" else pulse.proc
        for label, args, playing in [
            ("the connection, playing", ["t", wav], False),
            ("the connection, listing", ["--list"], False),
            ("the stream, in the middle of the sound", ["t", wav], True),
        ]:
            with self.subTest(label):
                if playing:
                    run = Background(args, self.env(pulse=pulse))
                    self.addCleanup(run.kill)
                    wait_for_stream(pulse)
                daemon.send_signal(signal.SIGSTOP)
                try:
                    if not playing:
                        run = Background(args, self.env(pulse=pulse))
                        self.addCleanup(run.kill)
                    time.sleep(0.5)
                    self.assertIsNone(run.proc.poll(), "the run did not wait for the server")
                    run.proc.send_signal(signal.SIGINT)
                    sent = time.monotonic()
                    rc, err, _ = run.finish(timeout=10)
                    ended = time.monotonic() - sent
                finally:
                    daemon.send_signal(signal.SIGCONT)
                self.assertEqual((rc, err), (0, "using live node 'Speakers'\n" if playing else ""))
                # The forced end comes a whole second after the signal, and
                # a wait for the server to confirm that the stream's queue
                # is gone half a second after it.
                self.assertLess(ended, 0.35, err)


if __name__ == "__main__":
    unittest.main()
