"""Stopping: a run told to stop (SIGINT, SIGTERM, the window closed) falls
silent at the sink at once, however much the sound server has buffered,
and many runs started together on one sink all play.

The sink's monitor is recorded with a low latency while the program plays,
and every read is stamped with the time it arrived, so that the position of
a signal in the recording is known and the audio after it can be measured."""

import array
import os
import signal
import subprocess
import threading
import time
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_playback import WM_CLOSE, Background

RATE = 48000
FRAME = 4  # stereo 16-bit

# The audio a stop may let through, measured at the sink: the 100 ms that
# are asked for, and as much again for a loaded machine's scheduling (the
# program, the server and the recorder all share it). Sanitizer builds run
# slower, but the sound stops in the server, so they get only a little more.
ALLOWED_AFTER_STOP = 0.2 if not harness.SANITIZE else 0.3
# A 0.3 s sound stopped 20 ms in would go on for about 0.25 s more if the
# stop waited for the drain, so its bound must stay well below that.
ALLOWED_AFTER_SHORT_STOP = 0.15 if not harness.SANITIZE else 0.18


class MonitorRecording:
    """parec on a sink's monitor, read on a thread of its own: the bytes, and
    for each read the time it arrived and the bytes read so far. A monitor
    asked for 10 ms latency also keeps the sink itself rendering in 10 ms
    steps, so that arrival time and position in the sound agree."""

    def __init__(self, pulse, sink):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(pulse.env())
        self.proc = subprocess.Popen(["parec", "-d", sink + ".monitor", "--raw", "--format=s16le",
                                      "--rate=%d" % RATE, "--channels=2", "--latency-msec=10"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._data = bytearray()
        self._marks = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="monitor", daemon=True)
        self._thread.start()

    def _run(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            with self._lock:
                self._data += chunk
                self._marks.append((time.monotonic(), len(self._data)))

    def loud_frames(self):
        """Indexes of the frames louder than the noise floor, in order."""
        with self._lock:
            data = bytes(self._data[:len(self._data) // FRAME * FRAME])
        samples = array.array("h", data)
        return [i // 2 for i in range(0, len(samples), 2)
                if abs(samples[i]) > 300 or abs(samples[i + 1]) > 300]

    def wait_for_sound(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.loud_frames():
                return True
            time.sleep(0.01)
        return False

    def frame_at(self, when):
        """The frame of the recording that arrived at `when`: what had been
        read by then. Reads arrive after the sink rendered them, so this errs
        towards an earlier frame, and the audio after it towards more."""
        with self._lock:
            read = 0
            for arrived, total in self._marks:
                if arrived > when:
                    break
                read = total
        return read // FRAME

    def close(self):
        harness._stop_process(self.proc)
        self._thread.join(5)
        self.proc.stdout.close()


class StopTest(SonveyTestCase):
    def record(self, pulse, sink="spk"):
        recording = MonitorRecording(pulse, sink)
        self.addCleanup(recording.close)
        return recording

    def stop_while_playing(self, seconds, after, stop, display=None):
        """Plays a tone of `seconds` to a null sink, stops it `after` seconds
        into the sound with `stop(run)`, and returns (seconds of audio heard
        after the stop, seconds heard in all, stderr). None when the run had
        already ended by the time of the stop."""
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        recording = self.record(pulse)
        path = self.audio("tone%g.wav" % seconds, seconds=seconds, args=["-c:a", "pcm_s16le"])
        run = Background(["Speakers", path], self.env(pulse=pulse, display=display))
        self.addCleanup(run.kill)
        self.assertTrue(recording.wait_for_sound(scaled(5)), "the sound never reached the sink")
        time.sleep(after)
        if run.proc.poll() is not None:
            return None
        stopped = time.monotonic()
        stop(run)
        rc, err, _ = run.finish(timeout=10)
        self.assertEqual(rc, 0, err)
        self.assertLess(time.monotonic() - stopped, scaled(1.5), err)
        time.sleep(0.3)  # the recorder's last reads
        loud = recording.loud_frames()
        at = recording.frame_at(stopped)
        return (loud[-1] - at) / RATE, (loud[-1] - loud[0]) / RATE, err

    def test_a_signal_silences_a_long_sound_at_once(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                after, _, err = self.stop_while_playing(8, 1.0, lambda run: run.proc.send_signal(signum))
                self.assertEqual(err, "using live node 'Speakers'\n")
                self.assertLess(after, ALLOWED_AFTER_STOP,
                                "%.3f s of sound after %s" % (after, signum.name))

    def test_closing_the_window_silences_the_sound_at_once(self):
        x = self.start_xvfb()
        xenv = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": x.display}

        def close_window(run):
            self.assertEqual(subprocess.run([WM_CLOSE, "sonvey"], env=xenv).returncode, 0)

        after, _, err = self.stop_while_playing(8, 1.0, close_window, display=x)
        self.assertEqual(err, "using live node 'Speakers'\n")
        self.assertLess(after, ALLOWED_AFTER_STOP, "%.3f s of sound after the window closed" % after)

    def test_a_short_sound_stops_during_its_final_drain(self):
        # The whole sound is queued at once, so the player is already waiting
        # for it to play out when the signal comes.
        for attempt in range(3):
            outcome = self.stop_while_playing(0.3, 0.02, lambda run: run.proc.send_signal(signal.SIGINT))
            if outcome is not None:
                break
        else:
            self.skipTest("the machine was too slow to stop a 0.3 s sound while it played")
        after, heard, err = outcome
        self.assertEqual(err, "using live node 'Speakers'\n")
        self.assertLess(after, ALLOWED_AFTER_SHORT_STOP, "%.3f s of sound after SIGINT" % after)
        # The recording may miss the first few tens of ms, never the rest.
        self.assertLess(heard, 0.2, "%.3f s of the 0.3 s sound played" % heard)

    def test_forty_and_a_hundred_runs_at_once_on_one_sink_all_play(self):
        # An alert per event: each run opens its connection while the server
        # still has the others' in its queue of new connections; a hundred
        # are more clients than PipeWire's service takes at once (64), so the
        # last ones get in only as the first ones leave.
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        path = self.audio("alert.wav", seconds=0.3, args=["-c:a", "pcm_s16le"])
        env = self.env(pulse=pulse)
        for count in (40, 100):
            with self.subTest(runs=count):
                runs = [Background(["Speakers", path], env) for _ in range(count)]
                for run in runs:
                    self.addCleanup(run.kill)
                # The processes share the machine: the bound only catches a hang.
                results = [run.finish(timeout=60) for run in runs]
                failed = [(rc, err) for rc, err, _ in results if (rc, err) != (0, "using live node 'Speakers'\n")]
                self.assertEqual(failed, [], "%d of %d runs did not play" % (len(failed), count))

if __name__ == "__main__":
    unittest.main()
