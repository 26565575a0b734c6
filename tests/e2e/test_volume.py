"""--volume and what a sink is told of the stream: the volume a sink shows
and plays at, the samples an ALSA PCM gets scaled by the player, values that
are no volume, and the file's name and tags as `pactl list sink-inputs`
shows them."""

import array
import math
import os
import re
import struct
import time
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_playback import Background, ffmpeg_decode, read

# The sine of make_audio at seven times its level (0.875 of full scale), so
# that 150% (3.375 times the amplitude) saturates every format.
LOUD = ["-af", "volume=7"]

# ffmpeg's raw format, and array's type code, of each sample format the
# player sends to a file PCM.
SAMPLES = {"u8": "B", "s16le": "h", "s32le": "i", "f32le": "f"}


def fraction(volume):
    """The volume as mixers show it, 1 for 100%, as sonvey reads it."""
    if volume.lower().endswith("db"):
        return math.cbrt(10 ** (float(volume[:-2]) / 20))
    return float(volume.rstrip("%")) / 100


def scaled_samples(data, sample_format, amplitude):
    """What sonvey sends for the raw samples `data` at `amplitude`: integers
    in fixed point with 24 fractional bits, rounded half up, saturating;
    floats multiplied in single precision and held within [-1, 1] above 1."""
    samples = array.array(SAMPLES[sample_format])
    samples.frombytes(data)
    if sample_format == "f32le":
        gain = struct.unpack("<f", struct.pack("<f", amplitude))[0]
        out = array.array("f", (x * gain for x in samples))
        if amplitude > 1:
            out = array.array("f", (min(max(x, -1.0), 1.0) for x in out))
        return out.tobytes()
    fixed = int(math.floor(amplitude * (1 << 24) + 0.5))
    half = 1 << 23
    offset, low, high = {"u8": (128, -128, 127), "s16le": (0, -32768, 32767),
                         "s32le": (0, -2 ** 31, 2 ** 31 - 1)}[sample_format]
    out = array.array(SAMPLES[sample_format],
                      (min(max(((x - offset) * fixed + half) >> 24, low), high) + offset for x in samples))
    return out.tobytes()


def sink_inputs(pulse):
    """Each sink input as `pactl list sink-inputs` shows it: its index,
    whether it plays (is not corked), its volume line and its properties."""
    inputs = []
    text = pulse.pactl("list", "sink-inputs")
    for index, block in re.findall(r"^Sink Input #(\d+)$(.*?)(?=^Sink Input #|\Z)", text, re.M | re.S):
        volume = re.search(r"^\s*Volume: (.*)$", block, re.M)
        playing = re.search(r"^\s*Corked: no$", block, re.M) is not None
        props = dict(re.findall(r'^\s+([a-z][a-z0-9_.-]*) = "(.*)"$', block, re.M))
        inputs.append((index, playing, volume.group(1) if volume else "", props))
    return inputs


def levels(shown):
    """The raw volume of each channel in a volume line, 65536 for 100%."""
    return [int(v) for v in re.findall(r"(\d+) /\s*\d+%", shown)]


def wait_for_stream(test, pulse, run):
    """The volume and properties of sonvey's stream once it plays: sonvey
    starts it only when it is set up, the volume included, and a server may
    show a stream it is still making at some other volume."""
    deadline = time.monotonic() + scaled(5)
    while time.monotonic() < deadline:
        for _, playing, volume, props in sink_inputs(pulse):
            if props.get("media.name") == "TestPlayer" and playing:
                return volume, props
        if run.proc.poll() is not None:
            break
        time.sleep(0.05)
    test.fail("sonvey's stream never showed on the server: %r" % (run.finish(5),))


class AlsaVolumeTest(SonveyTestCase):
    """A file PCM keeps every sample the player sends."""

    def test_the_player_scales_every_sample_format_and_saturates_above_100(self):
        alsa = self.alsa(["cap1"])
        # (what, file, ffmpeg's options, raw format, volume)
        cases = [
            ("8-bit WAV at -6dB", "u8.wav", ["-c:a", "pcm_u8"], "u8", "-6dB"),
            ("16-bit WAV at 40%", "s16.wav", ["-c:a", "pcm_s16le"], "s16le", "40%"),
            ("16-bit WAV at 150% saturates", "s16.wav", ["-c:a", "pcm_s16le"], "s16le", "150"),
            ("24-bit FLAC at +3dB saturates", "s24.flac",
             ["-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"], "s32le", "+3dB"),
            ("24-bit FLAC at 12.5%", "s24.flac",
             ["-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"], "s32le", "12.5%"),
            ("float WAV at 40%", "float.wav", ["-c:a", "pcm_f32le"], "f32le", "40"),
            ("float WAV at 150% saturates", "float.wav", ["-c:a", "pcm_f32le"], "f32le", "150%"),
            ("float WAV at 0% is silent", "float.wav", ["-c:a", "pcm_f32le"], "f32le", "0"),
        ]
        for what, name, args, sample_format, volume in cases:
            with self.subTest(what):
                path = self.audio(name, seconds=0.37, args=LOUD + args)
                source = ffmpeg_decode(path, sample_format)
                expected = scaled_samples(source, sample_format, fraction(volume) ** 3)
                if "saturates" in what:
                    self.assertNotEqual(expected, scaled_samples(source, sample_format, 1.0))
                result = self.sonvey(["--volume", volume, "cap1", path], self.env(alsa=alsa), timeout=20)
                self.assertEqual(result.rc, 0, result)
                self.assertRegex(result.stderr, r"^using dormant node 'cap1', live id \d+\n$")
                got = read(alsa.captures["cap1"])
                self.assertGreaterEqual(len(got), len(expected), what)
                self.assertTrue(got[:len(expected)] == expected, "%s: the samples differ" % what)

    def test_100_percent_leaves_every_sample_as_it_is(self):
        alsa = self.alsa(["cap1"])
        for name, args, sample_format in [("s16.wav", ["-c:a", "pcm_s16le"], "s16le"),
                                          ("float.wav", ["-c:a", "pcm_f32le"], "f32le")]:
            for volume in ("100", "100%", "0dB", "-0.0dB"):
                with self.subTest(name=name, volume=volume):
                    path = self.audio(name, seconds=0.37, args=LOUD + args)
                    expected = ffmpeg_decode(path, sample_format)
                    result = self.sonvey(["--volume", volume, "cap1", path], self.env(alsa=alsa), timeout=20)
                    self.assertEqual(result.rc, 0, result)
                    got = read(alsa.captures["cap1"])
                    self.assertTrue(got[:len(expected)] == expected, "the samples were touched")
                    self.assertEqual(got[len(expected):].strip(b"\0"), b"")


class VolumeCommandLineTest(SonveyTestCase):
    def test_a_value_that_is_no_volume_gives_one_line_and_exit_1(self):
        env = self.env(alsa=self.alsa(["cap1"]))
        wav = self.audio()
        for value in ["x", "", "151", "150.01%", "-5", "+40", "-0", "40%%", "40 %", " 40", "4,5", "1e2",
                      "0x10", "inf", "nan", ".5", "5.", "%", "dB", "+11dB", "6 dB", "-6dBx", "40dB%",
                      "--6dB", "-infdB", "40%dB"]:
            with self.subTest(value=value):
                result = self.sonvey(["--volume", value, "cap1", wav], env)
                self.assertStderr(result, ["%s: not a volume (0 to 150%%, or decibels such as -6dB)" % value],
                                  rc=1)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(os.path.join(self.dir, "alsa-cap1.raw")), "something was played")

    def test_command_lines_without_five_words_keep_their_meaning(self):
        env = self.env(alsa=self.alsa(["cap1"]))
        wav = self.audio()
        # Two words: the node is called --volume, and there is none.
        result = self.sonvey(["--volume", wav], env)
        self.assertStderr(result, ["Found 0 matches for dormant nodes", "did not find node: --volume"], rc=2)
        # Four words stay malformed, and so do six.
        for args in (["--volume", "40%", wav], ["--volume", "40%", "cap1", wav, "extra"]):
            with self.subTest(args=args):
                self.assertStderr(self.sonvey(args, env), [harness.USAGE], rc=1)
        # The value is read only as the first option: here 40% is a node.
        result = self.sonvey(["40%", "--volume", "cap1", wav], env)
        self.assertStderr(result, [harness.USAGE], rc=1)


class SinkVolumeTest(SonveyTestCase):
    """The stream's own volume, as the server reports it and plays it."""

    def test_the_sink_shows_the_volume_and_plays_at_it(self):
        pulse = self.start_pulse()
        _, capture = pulse.load_pipe_sink("pipe", "Pipe Out")
        path = self.audio("tone.wav", seconds=1.5, args=LOUD + ["-c:a", "pcm_s16le"])
        source = array.array("h", ffmpeg_decode(path, "s16le"))
        peak = max(abs(x) for x in source)
        # (volume, the stream's volume as the server gives it, 65536 for
        # 100%). A server that remembers volumes (WirePlumber does) has 40%
        # for sonvey when the third run asks for -6dB.
        for volume, level in [(None, 65536), ("40%", 26214), ("-6dB", 52057)]:
            with self.subTest(volume=volume):
                capture.take()
                args = (["--volume", volume] if volume else []) + ["pipe", path]
                run = Background(args, self.env(pulse=pulse))
                self.addCleanup(run.kill)
                shown, _ = wait_for_stream(self, pulse, run)
                rc, err, _ = run.finish(10)
                self.assertEqual(rc, 0, err)
                self.assertEqual(len(levels(shown)), 2, shown)
                for got in levels(shown):
                    # PipeWire keeps volumes as floats and may give back one
                    # unit more or less of 65536.
                    self.assertLessEqual(abs(got - level), 1, shown)
                time.sleep(0.2)  # the sink's last writes to its pipe
                played = array.array("h", capture.take())
                loudest = max((abs(x) for x in played), default=0)
                ratio = loudest / peak
                self.assertAlmostEqual(ratio, (level / 65536) ** 3, delta=0.01,
                                       msg="the sink played at %.4f of the file's level" % ratio)


    def test_a_remembered_volume_does_not_override_the_one_given(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        if pulse.name == "pulseaudio":
            pulse.pactl("load-module", "module-stream-restore")  # what a desktop's PulseAudio loads
        path = self.audio("tone.wav", seconds=1.5)

        def play(args, then=None):
            run = Background(args + ["Speakers", path], self.env(pulse=pulse))
            self.addCleanup(run.kill)
            shown, _ = wait_for_stream(self, pulse, run)
            if then:
                then()
            rc, err, _ = run.finish(10)
            self.assertEqual(rc, 0, err)
            return levels(shown)

        # The user turns sonvey's stream down to 90%, which the server keeps.
        def turn_down():
            index = [i for i, _, _, props in sink_inputs(pulse) if props.get("media.name") == "TestPlayer"][0]
            pulse.pactl("set-sink-input-volume", index, "90%")
        play([], then=turn_down)
        self.assertEqual(play([]), [58982, 58982], "the server remembers no volume")
        self.assertEqual(play(["--volume", "40%"]), [26214, 26214])
        # PulseAudio keeps the user's volume; WirePlumber takes the last one
        # the stream had, sonvey's own.
        self.assertEqual(play([]), [58982] * 2 if pulse.name == "pulseaudio" else [26214] * 2)


class StreamPropertiesTest(SonveyTestCase):
    """What mixers and scripts find of the file on the stream."""

    TAGS = {"title": "Tür zu – Klingel", "artist": "The Doorbells", "album": "Chimes \"live\""}

    def test_the_stream_names_the_file_and_its_tags(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        tags = []
        for key, value in self.TAGS.items():
            tags += ["-metadata", "%s=%s" % (key, value)]
        # (what, file, ffmpeg's options, whether it carries the tags)
        cases = [
            ("tagged FLAC", "door bell.flac", tags, True),
            ("M4A with tags", "door.m4a", ["-c:a", "aac"] + tags, True),
            ("WAV without tags", "door.wav", ["-c:a", "pcm_s16le", "-map_metadata", "-1",
                                              "-fflags", "+bitexact"], False),
        ]
        for what, name, args, tagged in cases:
            with self.subTest(what):
                path = self.audio(name, seconds=1.0, args=args)
                run = Background(["Speakers", path], self.env(pulse=pulse))
                self.addCleanup(run.kill)
                _, props = wait_for_stream(self, pulse, run)
                rc, err, _ = run.finish(10)
                self.assertEqual(rc, 0, err)
                self.assertEqual(props.get("application.name"), "sonvey")
                self.assertEqual(props.get("media.filename"), path)
                self.assertNotIn("media.role", props)
                for key, value in self.TAGS.items():
                    if tagged:
                        self.assertEqual(props.get("media." + key), value.replace('"', '\\"'), props)
                    else:
                        self.assertNotIn("media." + key, props)

    def test_a_name_that_is_not_utf8_has_its_stray_bytes_replaced(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        # A Latin-1 file name; the server takes only UTF-8.
        path = self.audio(os.fsdecode(b"caf\xe9.wav"), seconds=1.0, args=["-metadata", "title=Caf\u00e9"])
        run = Background(["Speakers", path], self.env(pulse=pulse))
        self.addCleanup(run.kill)
        _, props = wait_for_stream(self, pulse, run)
        rc, err, _ = run.finish(10)
        self.assertEqual(rc, 0, err)
        self.assertEqual(props.get("media.filename"), os.path.join(self.dir, "caf_.wav"))
        self.assertEqual(props.get("media.title"), "Caf\u00e9")

    def test_a_tag_longer_than_a_packet_of_the_server_is_cut(self):
        # 70 KB of lyrics as the title: whole, the stream's creation would
        # be more than the server takes in a packet, and it would drop the
        # connection before a sound played.
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        title = ("la " * 23334)[:70000]
        path = self.audio("lyrics.flac", seconds=1.0, args=["-metadata", "title=" + title])
        run = Background(["Speakers", path], self.env(pulse=pulse))
        self.addCleanup(run.kill)
        _, props = wait_for_stream(self, pulse, run)
        rc, err, _ = run.finish(10)
        self.assertEqual(rc, 0, err)
        self.assertEqual(props.get("media.title"), title[:4096])

    def test_standard_input_is_named_as_given(self):
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        path = self.audio("door.flac", seconds=1.0, args=["-metadata", "title=From a pipe"])
        with open(path, "rb") as f:
            run = Background(["Speakers", "-"], self.env(pulse=pulse), stdin=f)
        self.addCleanup(run.kill)
        _, props = wait_for_stream(self, pulse, run)
        rc, err, _ = run.finish(10)
        self.assertEqual(rc, 0, err)
        self.assertEqual(props.get("media.filename"), "-")
        self.assertEqual(props.get("media.title"), "From a pipe")


if __name__ == "__main__":
    unittest.main()
