"""Sound from a pipe, from standard input ("-") and from a FIFO: every format
that can be read in one pass plays the same from all three as from a file,
one that needs to seek is refused at once, and one quit signal ends a run
that waits for a writer, on a sink as on an ALSA PCM."""

import os
import signal
import subprocess
import threading
import time
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_playback import Background, ffmpeg_decode

# (what, file name, ffmpeg output options, lossless). Lossless formats must
# play exactly the ffmpeg command's decode; the others are decoded by
# whichever decoder can read them in one pass, which may trim a codec's
# delay differently from the one that opens the file by path.
FORMATS = [
    ("WAV", "s16.wav", ["-c:a", "pcm_s16le"], True),
    ("FLAC", "tone.flac", [], True),
    ("FLAC in Ogg", "tone.oga", ["-c:a", "flac"], True),
    ("FLAC in Matroska", "tone.mkv", ["-c:a", "flac"], True),
    ("MP3", "tone.mp3", [], False),
    ("Ogg Vorbis", "tone.ogg", ["-c:a", "libvorbis"], False),
    ("Opus", "tone.opus", [], False),
    ("AAC in ADTS", "tone.aac", ["-c:a", "aac", "-f", "adts"], False),
    ("M4A with its index first", "fast.m4a", ["-c:a", "aac", "-movflags", "+faststart"], False),
    ("WebM", "tone.webm", ["-c:a", "libopus"], False),
]

USING_CAP1 = r"^using dormant node 'cap1', live id \d+$"


def full_env(env):
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full.update(harness._SANITIZER_ENV)
    full.update(env)
    return full


def new_fifo(path):
    """A FIFO at `path`, in place of whatever an earlier case left there."""
    if os.path.exists(path):
        os.unlink(path)
    os.mkfifo(path)
    return path


class Feeder:
    """Writes `data` into `path` (a FIFO) or into a pipe of its own, from a
    thread, and with `stall` keeps the writing end open after it, as a
    writer that has stopped without closing."""

    def __init__(self, data, path=None, stall=False):
        self.path = path
        self.done = threading.Event()
        self.release = threading.Event()
        if path is None:
            self.read_end, self.write_end = os.pipe()
        else:
            self.read_end = None
            self.write_end = None
        self.thread = threading.Thread(target=self._run, args=(data, stall), daemon=True)
        self.thread.start()

    def _run(self, data, stall):
        try:
            fd = self.write_end if self.path is None else os.open(self.path, os.O_WRONLY)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                self.done.set()
                if stall:
                    self.release.wait()
            finally:
                os.close(fd)
        except OSError:
            pass  # the reader went away first

    def close(self):
        self.release.set()
        if self.read_end is not None:
            os.close(self.read_end)
            self.read_end = None
        if self.path is not None and self.thread.is_alive():
            # A writer still waiting for a reader of the FIFO gets one.
            try:
                os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.thread.join(timeout=10)


class StreamsTest(SonveyTestCase):
    def run_from(self, source, data, alsa, timeout=20, program=None):
        """Plays `data` to cap1 from a "file", a "pipe" (standard input, as
        "-") or a "FIFO", with `program` or the build's; returns (exit
        status, stderr lines, what cap1 played, the path given)."""
        capture = alsa.captures["cap1"]
        if os.path.exists(capture):
            os.unlink(capture)
        stdin = subprocess.DEVNULL
        feeder = None
        if source == "file":
            path = os.path.join(self.dir, "input")
            with open(path, "wb") as f:
                f.write(data)
        elif source == "pipe":
            path = "-"
            feeder = Feeder(data)
            stdin = feeder.read_end
        else:
            path = new_fifo(os.path.join(self.dir, "input.fifo"))
            feeder = Feeder(data, path)
        try:
            proc = subprocess.run([program or harness.SONVEY, "cap1", path], env=full_env(self.env(alsa=alsa)), stdin=stdin,
                                  capture_output=True, timeout=scaled(timeout))
        finally:
            if feeder:
                feeder.close()
        self.assertNotEqual(proc.returncode, harness.SANITIZER_EXIT, proc.stderr)
        played = b""
        if os.path.exists(capture):
            with open(capture, "rb") as f:
                played = f.read()
        lines = proc.stderr.decode(errors="replace").splitlines()
        return proc.returncode, lines, played, path

    def test_every_one_pass_format_plays_alike_from_a_file_a_pipe_and_a_fifo(self):
        alsa = self.alsa(["cap1"])
        for what, name, args, lossless in FORMATS:
            path = self.audio(name, seconds=1.0, args=args)
            with open(path, "rb") as f:
                data = f.read()
            expected = ffmpeg_decode(path, "s16le") if lossless else None
            played = {}
            for source in ("file", "pipe", "FIFO"):
                with self.subTest(format=what, source=source):
                    rc, lines, played[source], _ = self.run_from(source, data, alsa)
                    self.assertEqual(rc, 0, lines)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], USING_CAP1)
                    if lossless:
                        self.assertEqual(played[source], expected)
                    else:
                        # About one second of 16-bit or wider stereo, not silence.
                        self.assertGreater(len(played[source]), 40000 * 2 * 2, len(played[source]))
                        self.assertNotEqual(played[source].strip(b"\0"), b"")
            if not lossless and played.get("pipe") is not None and played.get("FIFO") is not None:
                with self.subTest(format=what, source="pipe and FIFO alike"):
                    self.assertEqual(played["pipe"], played["FIFO"])

    def test_an_m4a_with_its_index_at_the_end_is_refused_at_once_from_a_pipe(self):
        alsa = self.alsa(["cap1"])
        path = self.audio("end.m4a", seconds=10.0, args=["-c:a", "aac"])
        with open(path, "rb") as f:
            data = f.read()
        rc, lines, played, _ = self.run_from("file", data, alsa)
        self.assertEqual((rc, len(lines)), (0, 1), lines)
        self.assertGreater(len(played), 0)
        for source in ("pipe", "FIFO"):
            with self.subTest(source):
                started = time.monotonic()
                rc, lines, played, given = self.run_from(source, data, alsa)
                # A generous bound: what matters is that it does not hang.
                self.assertLess(time.monotonic() - started, scaled(5.0))
                self.assertEqual(rc, 2, lines)
                self.assertEqual(lines[1:], ["%s: could not open sound file" % given], lines)
                self.assertEqual(played, b"")

    def test_an_ogg_or_matroska_file_cut_half_way_plays_and_ends_with_the_read_error(self):
        alsa = self.alsa(["cap1"])
        for what, name, args in [("Ogg Vorbis", "cut.ogg", ["-c:a", "libvorbis"]), ("Opus", "cut.opus", []),
                                 ("FLAC in Ogg", "cut.oga", ["-c:a", "flac"]), ("WebM", "cut.webm", []),
                                 ("FLAC in Matroska", "cut.mkv", ["-c:a", "flac"])]:
            with open(self.audio(name, seconds=4.0, args=args), "rb") as f:
                whole = f.read()
            for source in ("file", "pipe"):
                with self.subTest(format=what, source=source):
                    rc, lines, played, path = self.run_from(source, whole[:len(whole) // 2], alsa)
                    self.assertEqual(rc, 2, lines)
                    self.assertEqual(lines[1:], ["%s: read error: File can no longer be read (0x8000000b)" % path])
                    # About half of four seconds.
                    self.assertGreater(len(played), 48000 * 2 * 2, len(played))
                with self.subTest(format=what, source=source, whole=True):
                    rc, lines, played, path = self.run_from(source, whole, alsa)
                    self.assertEqual((rc, lines[1:]), (0, []), lines)

    def test_dash_is_standard_input_and_dot_slash_dash_a_file(self):
        alsa = self.alsa(["cap1"])
        path = self.audio("s16.wav", seconds=0.3, args=["-c:a", "pcm_s16le"])
        expected = ffmpeg_decode(path, "s16le")
        os.rename(path, os.path.join(self.dir, "-"))
        with open(os.path.join(self.dir, "-"), "rb") as source:
            proc = subprocess.run([harness.SONVEY, "cap1", "./-"], env=full_env(self.env(alsa=alsa)),
                                  stdin=subprocess.DEVNULL, capture_output=True, cwd=self.dir,
                                  timeout=scaled(20))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(alsa.captures["cap1"], "rb") as f:
                self.assertEqual(f.read(), expected)
            # Standard input redirected from a regular file plays too.
            os.unlink(alsa.captures["cap1"])
            proc = subprocess.run([harness.SONVEY, "cap1", "-"], env=full_env(self.env(alsa=alsa)),
                                  stdin=source, capture_output=True, timeout=scaled(20))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(alsa.captures["cap1"], "rb") as f:
                self.assertEqual(f.read(), expected)


class StreamStopTest(SonveyTestCase):
    """One SIGINT or SIGTERM ends a run that waits for a writer: a FIFO that
    nobody opens, a pipe that stalls after half the sound, a FLAC coming
    through a FIFO; on a sink and on an ALSA PCM, and nothing is left
    playing on the sound server."""

    def test_one_signal_ends_every_wait_for_a_writer(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        # An ALSA PCM that plays in real time, as a device does, so that the
        # FLAC is still playing when the signal comes; it reaches the sink
        # through the server, where a stream left playing would show.
        alsa = harness.pulse_pcm_config(self.dir, pulse)
        wav = self.audio("long.wav", seconds=6.0, args=["-c:a", "pcm_s16le"])
        flac = self.audio("long.flac", seconds=6.0)
        with open(wav, "rb") as f:
            wav_data = f.read()
        with open(flac, "rb") as f:
            flac_data = f.read()
        outputs = [("sink", "Speakers", r"^using live node 'Speakers'$"),
                   ("ALSA PCM", "viapulse", r"^using dormant node 'viapulse', live id \d+$")]
        cases = [("a FIFO nobody writes", None, False),
                 ("a pipe that stalls after half the sound", wav_data[:len(wav_data) // 2], True),
                 ("a FLAC through a FIFO", flac_data, False)]
        env = self.env(pulse=pulse, alsa=alsa)
        for output, name, using in outputs:
            for what, data, stall in cases:
                for signal_number in (signal.SIGINT, signal.SIGTERM):
                    with self.subTest(output=output, input=what, signal=signal.Signals(signal_number).name):
                        self.stop_one(env, pulse, name, using, data, stall, signal_number)

    def stop_one(self, env, pulse, name, using, data, stall, signal_number):
        feeder = None
        stdin = subprocess.DEVNULL
        if stall:
            feeder = Feeder(data, stall=True)
            path = "-"
            stdin = feeder.read_end
        else:
            path = new_fifo(os.path.join(self.dir, "in.fifo"))
            if data is not None:
                feeder = Feeder(data, path)
        proc = subprocess.Popen([harness.SONVEY, name, path], env=full_env(env), stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            if feeder and stall:
                os.close(feeder.read_end)
                feeder.read_end = None
                feeder.done.wait(scaled(5))
            if data is not None:
                deadline = time.monotonic() + scaled(5)
                while not pulse.pactl("list", "short", "sink-inputs").strip():
                    self.assertLess(time.monotonic(), deadline, "no stream reached the server")
                    time.sleep(0.05)
            time.sleep(scaled(0.5))
            self.assertIsNone(proc.poll(), "the run ended by itself")
            proc.send_signal(signal_number)
            sent = time.monotonic()
            try:
                _, err = proc.communicate(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                _, err = proc.communicate()
                self.fail("one signal did not end the run\n" + err.decode(errors="replace"))
            ended = time.monotonic() - sent
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
            if feeder:
                feeder.close()
        err = err.decode(errors="replace")
        self.assertNotEqual(proc.returncode, harness.SANITIZER_EXIT, err)
        self.assertEqual(proc.returncode, 0, err)
        # A generous bound, so that a loaded machine does not fail it; a wait
        # that no signal reaches would last until the test's own timeout.
        self.assertLess(ended, scaled(1.0), err)
        lines = err.splitlines()
        self.assertRegex(lines[0] if lines else "", using, err)
        # Stopped by the user, not by a fault: no line of its own.
        self.assertEqual(lines[1:], [], err)
        self.assertEqual(pulse.pactl("list", "short", "sink-inputs").strip(), "", "a stream was left playing")

    def test_a_read_that_no_signal_wakes_still_ends_the_run_at_the_first_signal(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        path = self.audio("long.wav", seconds=6.0, args=["-c:a", "pcm_s16le"])
        stuck = {"LD_PRELOAD": os.path.join(harness.BUILD_DIR, "test-doubles", "failing-read.so"),
                 # The preloaded library comes before AddressSanitizer's.
                 "ASAN_OPTIONS": "verify_asan_link_order=0:" + harness._SANITIZER_ENV.get("ASAN_OPTIONS", ""),
                 "SONVEY_FAIL_PATH": path, "SONVEY_FAIL_HANG": "1"}
        # Stuck in the decoder's open on the main thread, and in the
        # loader's read in the middle of the sound.
        for what, after in [("opening", 0), ("playing", os.path.getsize(path) // 3)]:
            for signal_number in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(what, signal=signal.Signals(signal_number).name):
                    run = Background(["Speakers", path], self.env(pulse=pulse, SONVEY_FAIL_AFTER=str(after), **stuck))
                    self.addCleanup(run.kill)
                    if after:
                        deadline = time.monotonic() + scaled(5)
                        while not pulse.pactl("list", "short", "sink-inputs").strip():
                            self.assertLess(time.monotonic(), deadline, "no stream reached the server")
                            time.sleep(0.05)
                    time.sleep(scaled(0.5))
                    self.assertIsNone(run.proc.poll(), "the run ended by itself")
                    run.proc.send_signal(signal_number)
                    sent = time.monotonic()
                    rc, err, _ = run.finish(timeout=10)
                    # The process ends a second after the signal; the bound
                    # is generous, a hang would last until the test's timeout.
                    self.assertLess(time.monotonic() - sent, scaled(3.0), err)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(pulse.pactl("list", "short", "sink-inputs").strip(), "",
                                     "a stream was left playing")


if __name__ == "__main__":
    unittest.main()
