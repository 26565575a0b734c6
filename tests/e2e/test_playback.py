"""Playing whole files through real outputs: an ALSA file PCM that keeps
every sample, a PulseAudio pipe sink that keeps every byte it played, a
private X server for the window, and faults in the middle of a sound."""

import os
import signal
import struct
import subprocess
import time
import unittest

import harness
from harness import SonveyTestCase, scaled

WM_CLOSE = os.path.join(harness.BUILD_DIR, "wm_close")


def ffmpeg_decode(path, sample_format):
    """The ffmpeg command's own decode of `path`, as raw samples."""
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", sample_format, "-"],
                          check=True, capture_output=True, timeout=60).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Background:
    """The program running while a test acts on it."""

    def __init__(self, args, env, stdin=subprocess.DEVNULL):
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(harness._SANITIZER_ENV)
        full.update(env)
        self.args = args
        self.started = time.monotonic()
        self.proc = subprocess.Popen([harness.SONVEY, *args], env=full, stdin=stdin,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)

    def finish(self, timeout):
        """Waits for the end; returns (exit status, stderr, seconds since start)."""
        try:
            _, err = self.proc.communicate(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            _, err = self.proc.communicate()
            raise AssertionError("sonvey %r did not end within %g s\n%s"
                                 % (self.args, scaled(timeout), err.decode(errors="replace")))
        elapsed = time.monotonic() - self.started
        if self.proc.returncode == harness.SANITIZER_EXIT or self.proc.returncode < 0:
            raise AssertionError("sonvey crashed or a sanitizer reported\n" + err.decode(errors="replace"))
        return self.proc.returncode, err.decode("utf-8", errors="surrogateescape"), elapsed

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.communicate()


class AlsaPlaybackTest(SonveyTestCase):
    """Through a `type file` PCM every sample that was played is kept."""

    def play_to_file_pcm(self, path):
        alsa = self.alsa(["cap1"])
        result = self.sonvey(["cap1", path], self.env(alsa=alsa), timeout=20)
        self.assertEqual(result.rc, 0, result)
        self.assertIn("using dormant node 'cap1'", result.stderr)
        self.assertNotIn("could not open", result.stderr)
        return read(alsa.captures["cap1"])

    def test_lossless_files_arrive_bit_exact(self):
        cases = [
            ("16-bit WAV", "tone.wav", ["-c:a", "pcm_s16le"], "s16le"),
            ("24-bit FLAC", "tone.flac", ["-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"],
             "s32le"),
            ("float WAV", "float.wav", ["-c:a", "pcm_f32le"], "f32le"),
        ]
        for what, name, args, sample_format in cases:
            with self.subTest(what):
                path = self.audio(name, seconds=0.37, args=args)
                expected = ffmpeg_decode(path, sample_format)
                got = self.play_to_file_pcm(path)
                # Every sample, in order, then at most the silence of the
                # player's last buffers.
                self.assertEqual(got[:len(expected)], expected, what)
                self.assertEqual(got[len(expected):].strip(b"\0"), b"", what)

    def test_lossy_files_arrive_whole(self):
        cases = [("MP3", "tone.mp3", 1152), ("Ogg Vorbis", "tone.ogg", 2048), ("Opus", "tone.opus", 960)]
        for what, name, codec_frame in cases:
            with self.subTest(what):
                path = self.audio(name, seconds=0.5)
                expected_frames = len(ffmpeg_decode(path, "f32le")) // 8
                got = self.play_to_file_pcm(path)
                # The capture is 32-bit float stereo; drop the trailing silence.
                audio = got.rstrip(b"\0")
                frames = (len(audio) + 7) // 8
                self.assertGreaterEqual(frames, expected_frames - codec_frame, what)
                self.assertLessEqual(frames, expected_frames + codec_frame, what)
                last = struct.unpack("<%df" % (2 * 480), audio[(frames - 480) * 8:frames * 8])
                self.assertGreater(max(abs(x) for x in last), 0.05, "%s: the last 10 ms are missing" % what)


class PulsePlaybackTest(SonveyTestCase):
    def test_the_whole_file_reaches_the_sink_and_the_run_ends_in_time(self):
        pulse = self.start_pulse()
        # A 100 ms sound is shorter than any prebuffer a server would choose.
        for seconds in (0.1, 0.6):
            with self.subTest(seconds=seconds):
                name = "pipe%d" % int(seconds * 1000)
                _, capture = pulse.load_pipe_sink(name, "Pipe %d" % int(seconds * 1000))
                path = self.audio(name + ".wav", seconds=seconds, args=["-c:a", "pcm_s16le"])
                expected = ffmpeg_decode(path, "s16le")
                result = self.sonvey([name, path], self.env(pulse=pulse), timeout=20)
                self.assertEqual(result.rc, 0, result)
                self.assertEqual(result.lines, ["using live node 'Pipe %d'" % int(seconds * 1000)])
                # Generous: this catches a run that waits on far more than
                # its sound, not a slow start on a busy machine.
                self.assertLess(result.elapsed, scaled(seconds + 3.0), result)
                time.sleep(0.2)  # the sink's last writes to its pipe
                got = capture.data()
                start = got.find(expected[:256])
                self.assertGreaterEqual(start, 0, "the sound never reached the sink")
                # Every byte, the last 50 ms included.
                self.assertEqual(got[start:start + len(expected)], expected)

    def play_long_file(self, node):
        """Starts an 8 s file on a null sink and returns (server, run) a
        second into it."""
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        path = self.audio("long.wav", seconds=8)
        run = Background([node, path], self.env(pulse=pulse))
        self.addCleanup(run.kill)
        time.sleep(scaled(1.0))
        return pulse, run

    def test_a_killed_server_ends_the_run_with_one_line(self):
        pulse, run = self.play_long_file("Speakers")
        pulse.kill()
        killed = time.monotonic()
        rc, err, _ = run.finish(timeout=10)
        self.assertEqual(rc, 2, err)
        self.assertLess(time.monotonic() - killed, scaled(2.5), err)
        lines = err.splitlines()
        self.assertEqual(lines[0], "using live node 'Speakers'")
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[1].startswith("output 'Speakers' failed: "), err)

    def test_sigint_mid_file_ends_the_run_the_orderly_way(self):
        _, run = self.play_long_file("spk")
        run.proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        rc, err, _ = run.finish(timeout=10)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "using live node 'Speakers'\n")
        self.assertLess(time.monotonic() - sent, scaled(1.5))


class WindowTest(SonveyTestCase):
    def test_the_window_is_shown_and_closing_it_ends_the_run(self):
        x = self.start_xvfb()
        alsa = self.alsa(["cap1"])
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        path = self.audio("long.wav", seconds=8)
        run = Background(["Speakers", path], self.env(pulse=pulse, alsa=alsa, display=x))
        self.addCleanup(run.kill)
        xenv = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": x.display}

        props = ""
        deadline = time.monotonic() + scaled(5)
        while time.monotonic() < deadline:
            r = subprocess.run(["xprop", "-name", "sonvey"], env=xenv, capture_output=True, text=True)
            if r.returncode == 0 and "WM_NORMAL_HINTS" in r.stdout:
                props = r.stdout
                break
            time.sleep(0.05)
        self.assertIn('WM_NAME(STRING) = "sonvey"', props)
        self.assertIn("program specified minimum size: 201 by 101", props)
        self.assertIn("program specified maximum size: 201 by 101", props)
        self.assertIn("WM_DELETE_WINDOW", props)
        geometry = subprocess.run(["xwininfo", "-name", "sonvey"], env=xenv, capture_output=True, text=True).stdout
        self.assertIn("Width: 201", geometry)
        self.assertIn("Height: 101", geometry)

        closed = time.monotonic()
        self.assertEqual(subprocess.run([WM_CLOSE, "sonvey"], env=xenv).returncode, 0)
        rc, err, elapsed = run.finish(timeout=10)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "using live node 'Speakers'\n")
        # Closing the window stops the sound (what is queued is thrown away),
        # so the run ends long before the file would.
        self.assertLess(time.monotonic() - closed, scaled(3.0))
        self.assertLess(elapsed, scaled(6.5))


if __name__ == "__main__":
    unittest.main()
