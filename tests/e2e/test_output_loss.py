"""The edges of a run's output: a sink that goes away after the last frame was
written, while the end of the sound still plays out, and a sink that the user
suspends in the middle of a sound. A loss in the drain is a failure like one
in the middle of the sound (one line, exit 2, at once); a suspended sink is
paused, and the sound goes on from where it stopped once the sink resumes.

The drain is found by a small preloaded witness that marks the moment the
program asks its output to play out what it holds, which it does only after
its last write; the test then unloads the sink, so the loss is known to come
while the end plays out, however fast the machine is."""

import os
import signal
import subprocess
import time
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_faults import wait_until
from test_playback import Background, ffmpeg_decode

WITNESS = os.path.join(harness.BUILD_DIR, "test-doubles", "drain-witness.so")


def witness_env(mark):
    return {"LD_PRELOAD": WITNESS, "SONVEY_DRAIN_MARK": mark,
            # The preloaded library comes before AddressSanitizer's.
            "ASAN_OPTIONS": "verify_asan_link_order=0:" + harness._SANITIZER_ENV.get("ASAN_OPTIONS", "")}


class Recording:
    """parec on a sink's monitor at 20 ms, which keeps the sink rendering in
    20 ms steps, as a call or a meter on a desktop does. What it records is
    thrown away."""

    def __init__(self, pulse, sink):
        self.proc = subprocess.Popen(["parec", "-d", sink + ".monitor", "--raw", "--latency-msec=20"],
                                     env=pulse._tool_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class LossWhileDrainingTest(SonveyTestCase):
    def test_a_sink_unloaded_while_the_end_plays_out_fails_the_run_at_once(self):
        pulse = self.start_pulse()
        path = self.audio("three.wav", seconds=3, args=["-c:a", "pcm_s16le"])
        # A bare sink renders its whole latency ahead, a paced one a few ms;
        # the loss comes early in the drain, with most of the end still to
        # play, and late, just before it would have ended.
        cases = [("bare sink, early", False, 0.1), ("bare sink, late", False, 0.9),
                 ("paced sink, early", True, 0.1), ("paced sink, late", True, 0.9)]
        for number, (what, paced, delay) in enumerate(cases):
            with self.subTest(what):
                module = pulse.load_null_sink("spk", "Speakers")
                if paced:
                    recording = Recording(pulse, "spk")
                    self.addCleanup(recording.stop)
                mark = os.path.join(self.dir, "drain-%d" % number)
                run = Background(["Speakers", path], self.env(pulse=pulse, **witness_env(mark)))
                self.addCleanup(run.kill)
                wait_until(lambda: os.path.exists(mark) or run.proc.poll() is not None, 15,
                           "the run never reached its drain")
                time.sleep(delay)
                self.assertIsNone(run.proc.poll(), "the run ended before the sink went: " + what)
                pulse.unload(module)
                unloaded = time.monotonic()
                rc, err, _ = run.finish(timeout=15)
                ended = time.monotonic() - unloaded
                self.assertEqual(rc, 2, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertEqual(lines[0], "using live node 'Speakers'")
                self.assertRegex(lines[1], r"^output 'Speakers' failed: \S.*$")
                self.assertLess(ended, scaled(1.0), err)
                if paced:
                    recording.stop()


class SuspendedSinkTest(SonveyTestCase):
    """A sink suspended by the user (`pactl suspend-sink`) 1 s into a 4 s
    sound. PipeWire's service does not keep a sink that a stream plays to
    suspended, so there the sound plays on; the outcome must be the same."""

    def play_and_suspend(self):
        pulse = self.start_pulse()
        _, capture = pulse.load_pipe_sink("pipe", "Pipe Out")
        path = self.audio("four.wav", seconds=4, args=["-c:a", "pcm_s16le"])
        expected = ffmpeg_decode(path, "s16le")
        run = Background(["Pipe Out", path], self.env(pulse=pulse))
        self.addCleanup(run.kill)
        wait_until(lambda: expected[:256] in capture.data(), 5, "the sound never reached the sink")
        time.sleep(1.0)
        pulse.pactl("suspend-sink", "pipe", "1")
        return pulse, capture, expected, run

    def test_a_sink_suspended_for_twelve_seconds_plays_the_rest_once_resumed(self):
        pulse, capture, expected, run = self.play_and_suspend()
        suspended = any(line.split("\t")[1:2] == ["pipe"] and line.endswith("SUSPENDED")
                        for line in pulse.pactl("list", "short", "sinks").splitlines())
        time.sleep(12)
        if suspended:
            self.assertIsNone(run.proc.poll(), "the run did not wait for the suspended sink")
        pulse.pactl("suspend-sink", "pipe", "0")
        rc, err, _ = run.finish(timeout=15)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "using live node 'Pipe Out'\n")
        time.sleep(0.2)  # the sink's last writes to its pipe
        got = capture.data()
        if suspended:
            start = got.find(expected[:256])
            self.assertTrue(start >= 0 and got[start:start + len(expected)] == expected,
                            "the sound did not arrive whole")
        else:
            # PipeWire's service restarts the sink for a moment instead and
            # sets it up anew, which its pipe sink does not do losslessly;
            # all but a moment of the sound must still come.
            frames = sum(1 for at in range(0, len(got) - 3, 4) if got[at:at + 4] != b"\0\0\0\0")
            self.assertGreater(frames, 0.9 * len(expected) / 4, "the sound did not play on to its end")

    def test_a_stop_ends_a_run_whose_sink_is_suspended_at_once(self):
        _, _, _, run = self.play_and_suspend()
        time.sleep(scaled(1.0))
        run.proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        rc, err, _ = run.finish(timeout=10)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "using live node 'Pipe Out'\n")
        self.assertLess(time.monotonic() - sent, scaled(1.5))

    def test_a_server_that_stops_answering_while_the_sink_is_suspended_times_out(self):
        pulse, _, _, run = self.play_and_suspend()
        daemon = pulse.procs["pipewire-pulse"] if harness.SOUND_SERVER == "pipewire" else pulse.proc
        daemon.send_signal(signal.SIGSTOP)
        self.addCleanup(daemon.send_signal, signal.SIGCONT)
        stopped = time.monotonic()
        rc, err, _ = run.finish(timeout=20)
        daemon.send_signal(signal.SIGCONT)
        self.assertEqual(rc, 2, err)
        self.assertEqual(err, "using live node 'Pipe Out'\noutput 'Pipe Out' failed: Timed out\n")
        # A quiet wait and then a question the server never answers: a few
        # seconds, never the length of a suspension.
        self.assertLess(time.monotonic() - stopped, scaled(8.0), err)


if __name__ == "__main__":
    unittest.main()
