"""Rates above what a sound server takes and more channels than it takes: an
ALSA PCM plays such a file as the file holds it, a sink gets the highest
rate its server takes, resampled, and what cannot be played is said of the
output, never of a file that opens."""

import array
import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import SonveyTestCase
from test_playback import ffmpeg_decode, read

SECONDS = 0.3
TONE = 1000  # Hz
# The most channels a sink of the sound servers here (PulseAudio 16,
# PipeWire 0.3) plays; they take at most 384 kHz.
SERVER_CHANNELS = 32
SINK_RATE = 48000

# (what, rate, channels): at and above the servers' limits.
CASES = [
    ("768 kHz stereo", 768000, 2),
    ("400 kHz stereo", 400000, 2),
    ("384 kHz stereo", 384000, 2),
    ("33 channels at 48 kHz", 48000, 33),
    ("64 channels at 48 kHz", 48000, 64),
]


def make_tone(path, rate, channels, seconds=SECONDS):
    """A 16-bit WAV of a 1 kHz sine at half scale on every channel, as sox
    writes one (WAVE_FORMAT_EXTENSIBLE above two channels)."""
    subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path,
                    "synth", str(seconds), "sine", str(TONE), "vol", "0.5"],
                   check=True, timeout=60, stdin=subprocess.DEVNULL)
    return path


def convert(path, ext):
    """`path` with its samples as they are in another container."""
    out = os.path.splitext(path)[0] + "." + ext
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-c:a", "copy", out],
                   check=True, timeout=60, stdin=subprocess.DEVNULL)
    return out


def samples(data):
    values = array.array("h")
    values.frombytes(data[:len(data) // 2 * 2])
    return values


def sound_of(data, channels, threshold=500):
    """The first channel of interleaved 16-bit `data`, from its first sample
    louder than `threshold` to its last."""
    first = samples(data)[::channels]
    loud = [i for i, v in enumerate(first) if abs(v) > threshold]
    return first[loud[0]:loud[-1] + 1] if loud else array.array("h")


def crossings(values):
    return sum(1 for a, b in zip(values, values[1:]) if (a < 0) != (b < 0))


class AlsaRatesTest(SonveyTestCase):
    """An ALSA capture PCM takes every rate and channel count the platform
    has: each file plays exactly as it holds its samples."""

    def test_every_rate_and_channel_count_plays_exactly(self):
        alsa = self.alsa(["cap"])
        capture = alsa.captures["cap"]
        for what, rate, channels in CASES:
            with self.subTest(what):
                if os.path.exists(capture):
                    os.remove(capture)
                path = make_tone(os.path.join(self.dir, "%d-%d.wav" % (rate, channels)), rate, channels)
                result = self.sonvey(["cap", path], self.env(alsa=alsa), timeout=20)
                self.assertEqual(result.rc, 0, result)
                self.assertEqual(len(result.lines), 1, result)
                expected = ffmpeg_decode(path, "s16le")
                got = read(capture)
                # Every sample, then at most the silence of the last buffer.
                self.assertEqual(got[:len(expected)], expected, what)
                self.assertEqual(got[len(expected):].strip(b"\0"), b"", what)


class SinkRatesTest(SonveyTestCase):
    """A sink of the private server, whose server takes at most 384 kHz and
    32 channels."""

    def test_a_rate_above_the_servers_is_resampled_to_its_highest(self):
        # The sink itself runs at 48 kHz, as sound cards do: a pipe that
        # must carry 384 kHz is more than PipeWire's pipe sink keeps up with
        # on a busy machine, and the stream is refused unless sonvey brought
        # its rate down to what the server takes.
        pulse = self.start_pulse()
        _, capture = pulse.load_pipe_sink("fast", "Fast", rate=SINK_RATE)
        # The same in Matroska, which FFmpeg decodes where libsndfile
        # decodes the WAV.
        cases = [(what, rate, ext) for what, rate, channels in CASES if channels <= SERVER_CHANNELS
                 for ext in ("wav", "mka")]
        for what, rate, ext in cases:
            with self.subTest(what, container=ext):
                path = make_tone(os.path.join(self.dir, "%d.wav" % rate), rate, 2)
                if ext == "mka":
                    path = convert(path, ext)
                # A server short of the CPU on a busy machine drops a
                # quantum of what it resamples to its sink's rate (heard:
                # 13376 frames of 14400): a sound short by less than a fifth
                # is played again, as that is not what a wrong rate gives.
                for attempt in range(3):
                    capture.take()
                    result = self.sonvey(["fast", path], self.env(pulse=pulse), timeout=20)
                    self.assertStderr(result, ["using live node 'Fast'"])
                    time.sleep(0.3)  # the sink's last writes to its pipe
                    heard = sound_of(capture.take(), 2)
                    if not 0.8 * SECONDS * SINK_RATE < len(heard) < SECONDS * SINK_RATE - 2 * SINK_RATE // TONE:
                        break
                # The whole sound at the sink's rate, give or take a period of
                # the tone at either end: not the file's frames played at the
                # server's rate, which would last twice as long at 768 kHz.
                self.assertAlmostEqual(len(heard), SECONDS * SINK_RATE, delta=2 * SINK_RATE // TONE)
                # The tone itself, at its own pitch and level.
                self.assertAlmostEqual(crossings(heard), 2 * TONE * SECONDS, delta=4)
                self.assertAlmostEqual(max(heard), 16384, delta=1600)

    def test_what_a_sink_cannot_play_names_the_sink_and_why(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        # A copy of the program beside the ALSA module alone, as the sonvey
        # package installs it without sonvey-ffmpeg.
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        alone = shutil.copy(harness.SONVEY, os.path.join(bin_dir, "sonvey"))
        shutil.copy(os.path.join(harness.BUILD_DIR, "sonvey-alsa.so"), bin_dir)
        cases = [
            ("33 channels", 48000, 33, None, "More channels than the output takes"),
            ("64 channels", 48000, 64, None, "More channels than the output takes"),
            ("768 kHz without the FFmpeg module", 768000, 2, alone,
             "Sample rate the output does not take"),
        ]
        for what, rate, channels, program, why in cases:
            with self.subTest(what):
                path = make_tone(os.path.join(self.dir, "no-%d-%d.wav" % (rate, channels)), rate, channels)
                result = self.sonvey(["Speakers", path], self.env(pulse=pulse), program=program)
                self.assertStderr(result, ["using live node 'Speakers'", "output 'Speakers' failed: " + why], rc=2)


if __name__ == "__main__":
    unittest.main()
