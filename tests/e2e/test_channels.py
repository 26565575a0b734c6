"""Multichannel files through every output: each channel of a quad, 5.1 and
7.1 file carries a tone of its own, and each speaker must get its own
channel's tone, whatever the format stores of the layout and whatever order
the output takes the channels in."""

import array
import math
import operator
import os
import subprocess
import threading
import time
import unittest
import wave

import harness
from harness import SonveyTestCase, scaled

RATE = 48000
# Each speaker's tone, in Hz. Multiples of 4, so that they are orthogonal
# over a window of a quarter of a second; the LFE's is low, since the lossy
# codecs cut an LFE channel's highs.
TONES = {"FL": 400, "FR": 480, "FC": 560, "LFE": 80, "BL": 640, "BR": 720, "SL": 800, "SR": 880}
WINDOW = RATE // 4
# PulseAudio's names for the speakers.
PULSE_NAMES = {"FL": "front-left", "FR": "front-right", "FC": "front-center", "LFE": "lfe",
               "BL": "rear-left", "BR": "rear-right", "SL": "side-left", "SR": "side-right"}
# Each layout by its name for ffmpeg, its speakers in the order of their
# WAVE_FORMAT_EXTENSIBLE bits (ffmpeg's own order, and the order of a WAV
# file without a mask).
LAYOUTS = {
    "quad": ["FL", "FR", "BL", "BR"],
    "5.1": ["FL", "FR", "FC", "LFE", "BL", "BR"],
    "7.1": ["FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"],
}
# (what, file name, ffmpeg's output options); None: a WAV without a mask,
# which ffmpeg does not write.
FORMATS = [
    ("WAV with a mask", "mask.wav", ["-c:a", "pcm_s16le"]),
    ("WAV without a mask", "plain.wav", None),
    ("FLAC", "tone.flac", ["-c:a", "flac"]),
    ("Ogg Vorbis", "tone.ogg", ["-c:a", "libvorbis"]),
    ("Opus", "tone.opus", ["-c:a", "libopus"]),
    ("M4A (AAC)", "tone.m4a", ["-c:a", "aac"]),
]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True, timeout=60, stdin=subprocess.DEVNULL)


def tone_source(layout, seconds=1.0):
    """ffmpeg's input options for `layout`, each channel its own tone."""
    channels = "|".join("0.25*sin(2*PI*%d*t)" % TONES[s] for s in LAYOUTS[layout])
    return ["-f", "lavfi", "-i", "aevalsrc=%s:s=%d:d=%g:c=%s" % (channels, RATE, seconds, layout)]


def make_file(directory, layout, name, options):
    path = os.path.join(directory, layout.replace(".", "") + "-" + name)
    if options is not None:
        ffmpeg(*tone_source(layout), *options, path)
        return path
    raw = path + ".raw"
    ffmpeg(*tone_source(layout), "-f", "s16le", raw)
    with open(raw, "rb") as f, wave.open(path, "wb") as w:
        w.setnchannels(len(LAYOUTS[layout]))
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(f.read())
    return path


class MonitorRecording:
    """parec on a sink's monitor in the sink's own channel map, so that the
    server remixes nothing on the way, read on a thread of its own."""

    def __init__(self, pulse, sink, channel_map):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(pulse.env())
        self.channels = len(channel_map)
        self.proc = subprocess.Popen(["parec", "-d", sink + ".monitor", "--raw", "--format=s16le",
                                      "--rate=%d" % RATE, "--channels=%d" % self.channels,
                                      "--channel-map=" + ",".join(channel_map), "--latency-msec=20"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._data = bytearray()
        self._thread = threading.Thread(target=self._run, name="monitor", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            self._data += chunk

    def wait_until_connected(self, timeout):
        """Whether the monitor has started delivering: from then on the
        sink renders in small steps, and a run ends soon after its sound."""
        deadline = time.monotonic() + timeout
        while not self._data and time.monotonic() < deadline:
            time.sleep(0.01)
        return bool(self._data)

    def stop(self):
        """Ends the recording and returns its samples, interleaved."""
        harness._stop_process(self.proc)
        self._thread.join()
        self.proc.stdout.close()
        frame = 2 * self.channels
        return array.array("h", bytes(self._data[:len(self._data) // frame * frame]))


def tone_powers(samples, channels, channel, start):
    """The power of each speaker's tone in one channel of interleaved
    `samples`, over WINDOW frames from frame `start`."""
    x = samples[start * channels + channel:(start + WINDOW) * channels:channels]
    powers = {}
    for speaker, hz in TONES.items():
        w = 2 * math.pi * hz / RATE
        re = sum(map(operator.mul, x, (math.cos(w * n) for n in range(WINDOW))))
        im = sum(map(operator.mul, x, (math.sin(w * n) for n in range(WINDOW))))
        powers[speaker] = re * re + im * im
    return powers


class SurroundTest(SonveyTestCase):
    def test_every_speaker_gets_its_own_channels_tone(self):
        pulse = self.start_pulse()
        for layout, speakers in LAYOUTS.items():
            sink = "surround" + layout.replace(".", "")
            pulse_map = [PULSE_NAMES[s] for s in speakers]
            pulse.load_null_sink(sink, "Surround " + layout, channel_map=pulse_map)
            for what, name, options in FORMATS:
                with self.subTest(layout=layout, format=what):
                    path = make_file(self.dir, layout, name, options)
                    recording = MonitorRecording(pulse, sink, pulse_map)
                    try:
                        self.assertTrue(recording.wait_until_connected(scaled(5)), "parec never recorded")
                        result = self.sonvey([sink, path], self.env(pulse=pulse), timeout=20)
                        time.sleep(scaled(0.3))  # the monitor's last blocks
                    finally:
                        samples = recording.stop()
                    self.assertEqual(result.lines, ["using live node 'Surround %s'" % layout], result)
                    channels = len(speakers)
                    loud = next((i // channels for i, v in enumerate(samples) if abs(v) > 1000), None)
                    self.assertIsNotNone(loud, "nothing reached the sink")
                    # Past the start, where lossy codecs fade in.
                    start = loud + RATE // 4
                    self.assertGreaterEqual(len(samples) // channels, start + WINDOW, "the sound was cut short")
                    heard = []
                    for c, speaker in enumerate(speakers):
                        powers = tone_powers(samples, channels, c, start)
                        loudest = max(powers, key=powers.get)
                        # Its own tone, and no other one at more than a
                        # tenth of its power: a channel mixed in shows.
                        others = max(p for s, p in powers.items() if s != loudest)
                        heard.append(loudest if powers[loudest] > 10 * others else loudest + "+")
                    self.assertEqual(heard, speakers)


if __name__ == "__main__":
    unittest.main()
