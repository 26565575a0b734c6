"""ALSA outputs as real machines have them: PCMs that take only some sample
formats or one rate, an ALSA configuration that fails only once a query
reads it, and a stop that must silence a long buffer at once."""

import array
import os
import signal
import subprocess
import threading
import time
import unittest

import harness
from harness import SonveyTestCase, broken_alsa_config, parse_list, scaled
from test_playback import Background, ffmpeg_decode, read

# The a52 PCM of alsa-plugins encodes to AC-3 at the one rate it is given and
# takes no interleaved access, like a card with one clock; it hands its
# IEC 958 bursts to a slave that takes 16-bit samples.
A52_MODULE = "/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_a52.so"
# The preamble of every IEC 958 burst (Pa, Pb), as 16-bit little-endian words.
IEC958_PREAMBLE = b"\x72\xf8\x1f\x4e"


def capture_pcm(name, path):
    return ('pcm.%s {\n  type file\n  slave.pcm { type null }\n  file "%s"\n  format "raw"\n}\n'
            % (name, path))


def s16_samples(data):
    samples = array.array("h")
    samples.frombytes(data[:len(data) // 2 * 2])
    return samples


def trailing_zeros(samples):
    n = 0
    while n < len(samples) and samples[len(samples) - 1 - n] == 0:
        n += 1
    return n


class RefusedFormatTest(SonveyTestCase):
    """PCMs that refuse what the decoders give: the run still plays, through
    the conversion the plug layer makes."""

    def config(self, text):
        path = os.path.join(self.dir, "asound.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return harness.AlsaConfig(path, {})

    def play(self, pcm, path, alsa, **extra):
        """Plays `path` on `pcm`, which must say only that it is used."""
        result = self.sonvey([pcm, path], self.env(alsa=alsa, **extra), timeout=20)
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(len(result.lines), 1, result)
        self.assertRegex(result.lines[0], r"^using dormant node '%s', live id [1-9][0-9]*$" % pcm)

    def test_integer_only_pcm_plays_float_and_32_bit_files_converted(self):
        capture = os.path.join(self.dir, "s16.raw")
        alsa = self.config(capture_pcm("s16cap", capture) +
                           'pcm.cards16 {\n  type linear\n  slave { pcm "s16cap" format S16_LE }\n'
                           '  hint { show on description "cards16" }\n}\n')
        # (what, file, ffmpeg's output options, how many frames the length
        # may differ by: the decoders of lossy codecs trim a codec frame
        # differently, and then only the length and the sound are compared)
        cases = [
            ("float WAV", "float.wav", ["-c:a", "pcm_f32le"], 0),
            ("24-bit FLAC", "tone.flac", ["-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"], 0),
            ("MP3", "tone.mp3", [], 1152),
            ("Ogg Vorbis", "tone.ogg", [], 2048),
        ]
        for what, name, args, slack in cases:
            with self.subTest(what):
                if os.path.exists(capture):
                    os.remove(capture)
                path = self.audio(name, seconds=0.5, args=args)
                self.play("cards16", path, alsa)
                expected = s16_samples(ffmpeg_decode(path, "s16le"))
                got = s16_samples(read(capture))
                if not slack:
                    # Every frame, then at most the silence of the player's
                    # last buffers; ALSA and ffmpeg may round differently.
                    self.assertGreaterEqual(len(got), len(expected), what)
                    self.assertLessEqual(max(abs(a - b) for a, b in zip(got, expected)), 2, what)
                    self.assertEqual(max(got[len(expected):], default=0), 0, what)
                    self.assertEqual(min(got[len(expected):], default=0), 0, what)
                else:
                    frames = (len(got) - trailing_zeros(got)) // 2
                    self.assertLessEqual(abs(frames - len(expected) // 2), slack, what)
                # A tone, not a run of silence or of clipped samples.
                self.assertGreater(max(got), 1000, what)
                self.assertLess(max(got), 8000, what)

    @unittest.skipUnless(os.path.exists(A52_MODULE), "alsa-plugins' a52 PCM is not installed")
    def test_pcm_with_one_rate_plays_a_44100_hz_file_resampled(self):
        capture = os.path.join(self.dir, "a52.raw")
        alsa = self.config(capture_pcm("spdif", capture) +
                           'pcm.only48k {\n  type a52\n  rate 48000\n  channels 2\n  format S16_LE\n'
                           '  slavepcm "spdif"\n  hint { show on description "only48k" }\n}\n')
        extra = {}
        if "ASAN_OPTIONS" in harness._SANITIZER_ENV:
            # The plugin's own leak (see lsan.supp) is known by its name only
            # on a full stack.
            extra["ASAN_OPTIONS"] = harness._SANITIZER_ENV["ASAN_OPTIONS"] + ":fast_unwind_on_malloc=0"
        seconds = 1.0
        for what, args in [("stereo", []), ("mono, which the PCM refuses too", ["-ac", "1"])]:
            with self.subTest(what):
                if os.path.exists(capture):
                    os.remove(capture)
                path = self.audio("cd.wav", seconds=seconds, args=["-ar", "44100", "-c:a", "pcm_s16le", *args])
                self.play("only48k", path, alsa, **extra)
                data = read(capture)
                # AC-3 at 48 kHz: one burst of 1536 frames of 4 bytes each,
                # however many the file had; the burst count follows the
                # resampled length.
                bursts = data.count(IEC958_PREAMBLE)
                frames = seconds * 48000
                self.assertGreaterEqual(bursts, int(frames / 1536) - 1, len(data))
                self.assertLessEqual(len(data), (frames + 8 * 1536) * 4)


class LateBrokenConfigurationTest(SonveyTestCase):
    """A sound server runs, so ALSA's configuration is read only when the
    dormant query needs it, and only then is it found broken."""

    def test_play_mode_reports_the_failed_dormant_query(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        path = self.audio()
        result = self.sonvey(["nosuchsink", path], self.env(pulse=pulse, alsa=broken_alsa_config(self.dir)))
        self.assertEqual(result.rc, 2, result)
        self.assertEqual(len(result.lines), 1, result)
        self.assertRegex(result.lines[0], r"^Error finding dormant nodes: \S.* \(0x[0-9a-f]{1,8}\)$")

    def test_list_mode_lists_the_sinks_it_can(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        result = self.sonvey(["--list"], self.env(pulse=pulse, alsa=broken_alsa_config(self.dir)))
        self.assertEqual(result.rc, 0, result)
        live, dormant = parse_list(result.stderr)
        self.assertEqual([name for _, name in live], ["Speakers"])
        self.assertEqual(dormant, [])


class MonitorRecorder:
    """Records a sink's monitor with parec, noting when each block arrived,
    so a test can tell when the sink fell silent."""

    def __init__(self, pulse, sink):
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(pulse.env())
        self.proc = subprocess.Popen(["parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--rate=48000",
                                      "--channels=2", "--latency-msec=10"],
                                     env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.blocks = []  # (arrival, loudest sample)
        self._thread = threading.Thread(target=self._run, name="monitor", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 1920)  # 10 ms
            if not chunk:
                return
            samples = s16_samples(chunk)
            self.blocks.append((time.monotonic(), max((abs(x) for x in samples), default=0)))

    def last_sound(self):
        loud = [at for at, peak in self.blocks if peak > 1000]
        return loud[-1] if loud else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self._thread.join()
        self.proc.stdout.close()


class StopTest(SonveyTestCase):
    """An ALSA PCM that plays in real time (alsa-plugins' pulse PCM over a
    private null sink), with a buffer of half a second: a stop must not play
    it out."""

    def test_sigint_silences_the_pcm_at_once(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        alsa = harness.pulse_pcm_config(self.dir, pulse)
        recorder = MonitorRecorder(pulse, "spk")
        self.addCleanup(recorder.stop)
        path = self.audio("long.wav", seconds=8)
        # sonvey itself finds no sound server: the PCM is a dormant node.
        run = Background(["viapulse", path], self.env(alsa=alsa))
        self.addCleanup(run.kill)
        deadline = time.monotonic() + scaled(5)
        while recorder.last_sound() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIsNotNone(recorder.last_sound(), "the tone never reached the sink")
        time.sleep(1.0)
        run.proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        rc, err, _ = run.finish(timeout=10)
        time.sleep(0.5)  # the monitor catches up with what the sink played
        recorder.stop()
        self.assertEqual(rc, 0, err)
        latency = recorder.last_sound() - sent
        print("stop latency at the sink: %.0f ms" % (latency * 1000))
        self.assertLess(latency, scaled(0.25), err)


if __name__ == "__main__":
    unittest.main()
