"""Damaged and hostile files: truncated and bit-flipped files of every format
the decoders take, crafted WAV headers and plain garbage. Whatever the file,
the run ends in time with no crash, and prints nothing but the "using" line
and, when nothing could be decoded, the could-not-open line (or, when the
decoder failed part-way, the read-error line); it exits 0 only when it
printed neither. Most cases play
to an unpaced ALSA file PCM, so that the table stays fast; a few go through a
PulseAudio null sink, which plays in real time.

Then the files whose trouble lies elsewhere: a first track nothing can play,
a read that fails in the middle, and an FFmpeg module from another version."""

import os
import random
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest

import harness
from harness import SonveyTestCase

# Built with the tests: a read() that fails part-way through a file, and
# FFmpeg modules of other versions of sonvey.
TEST_DOUBLES = os.path.join(harness.BUILD_DIR, "test-doubles")

# (label, file name, ffmpeg output options) of every format the tests damage.
FORMATS = [
    ("WAV 16-bit", "tone.wav", ["-c:a", "pcm_s16le"]),
    ("FLAC", "tone.flac", []),
    ("MP3", "tone.mp3", []),
    ("Ogg Vorbis", "tone.ogg", ["-c:a", "libvorbis"]),
    ("Opus", "tone.opus", []),
    # ffmpeg writes the index of an MP4 file after the samples unless told
    # otherwise; with it in front, a cut file has an index that points past
    # its end.
    ("M4A/AAC", "tone.m4a", []),
    ("M4A/AAC, index first", "tone-faststart.m4a", ["-movflags", "+faststart"]),
    ("Matroska", "tone.mkv", []),
]

# Bit flips are drawn from this seed, so that every run damages the same bits.
SEED = 20240611


def flip_bits(data, lo, hi, rng, count=8):
    damaged = bytearray(data)
    for _ in range(count):
        i = rng.randrange(lo, min(hi, len(data)))
        damaged[i] ^= 1 << rng.randrange(8)
    return bytes(damaged)


def damaged_versions(data, rng):
    """(label, bytes) of the ways one good file is damaged."""
    versions = [("cut to %d bytes" % n, data[:n]) for n in (10, 100, 1000)]
    tag = data.find(b"data", 12)
    if data.startswith(b"RIFF") and tag > 0:
        versions.append(("cut inside the data chunk header", data[:tag + 6]))
    middle = len(data) // 2
    versions += [
        ("cut half-way", data[:middle]),
        ("one byte short", data[:-1]),
        ("bits flipped in the header", flip_bits(data, 0, 64, rng)),
        ("bits flipped in the middle", flip_bits(data, middle - 256, middle + 256, rng)),
    ]
    return versions


def wav(channels=2, rate=48000, bits=16, frames=4800, fmt_size=None, data_size=None, before_data=b""):
    """A PCM WAV file whose header says exactly what it is told to, true or not,
    with the chunks `before_data` between its format and its samples."""
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, rate, (rate * block) & 0xFFFFFFFF, block & 0xFFFF, bits)
    samples = bytes(frames * block)
    body = (b"WAVE"
            + b"fmt " + struct.pack("<I", len(fmt) if fmt_size is None else fmt_size) + fmt
            + before_data
            + b"data" + struct.pack("<I", len(samples) if data_size is None else data_size) + samples)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def info_list(entry_size):
    """A LIST/INFO chunk of one entry, of a kind nobody knows, whose size is
    `entry_size` whatever it holds."""
    body = b"INFO" + b"IXYZ" + struct.pack("<I", entry_size) + b"a tag\0"
    return b"LIST" + struct.pack("<I", len(body)) + body


# (label, bytes, whether nothing in it can possibly be played)
CRAFTED = [
    ("0 channels", wav(channels=0), True),
    ("0 Hz", wav(rate=0), True),
    ("4 GHz", wav(rate=4000000000), False),
    # Decodable, but at a rate or channel count that no output plays.
    ("1 Hz", wav(rate=1, frames=4), True),
    ("1 MHz", wav(rate=1000000), True),
    ("300 channels", wav(channels=300, frames=480), True),
    ("0 bits per sample", wav(bits=0), False),
    ("data length past the end of the file", wav(data_size=0x7FFFFFF0), False),
    ("fmt chunk longer than the file", wav(fmt_size=0x7FFFFFF0), False),
    ("no data chunk", wav()[:36], False),
    # Sizes that once sent libsndfile's open back onto the entry it had just
    # read, for ever.
    ("LIST entry of size -13", wav(before_data=info_list(0xFFFFFFF3)), False),
    ("LIST entry of size -8", wav(before_data=info_list(0xFFFFFFF8)), False),
    ("LIST entry past the end of its chunk", wav(before_data=info_list(0x100)), False),
    # libsndfile reads four bytes from a "fact" chunk of size 0, and so comes
    # to a list that a walk through the chunks never finds.
    ("LIST entry of size -13 behind an empty fact chunk",
     wav(before_data=b"fact" + struct.pack("<II", 0, 400) + info_list(0xFFFFFFF3)), False),
    ("0 bytes", b"", True),
    ("text", b"this is not a sound, whatever its name says\n" * 200, True),
    ("random bytes", random.Random(SEED).randbytes(64 * 1024), True),
]


class BadFilesTest(SonveyTestCase):
    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertEndsCleanly(self, result, using, path, unusable):
        """The "using" line, then nothing (it played what it could, exit 0)
        or exactly the could-not-open or the read-error line (exit 2)."""
        self.assertRegex(result.lines[0] if result.lines else "", using, result)
        rest = result.lines[1:]
        self.assertEqual(result.rc, 2 if rest else 0, result)
        could_not_open = ["%s: could not open sound file" % path]
        if unusable:
            self.assertEqual(rest, could_not_open, result)
        elif len(rest) == 1 and rest[0].startswith("%s: read error: " % path):
            pass  # the decoder gave up on damage it could not get past
        else:
            self.assertIn(rest, ([], could_not_open), result)

    def play_to_file_pcm(self, path, unusable):
        alsa = self.alsa(["cap1"])
        result = self.sonvey(["cap1", path], self.env(alsa=alsa), timeout=10)
        self.assertEndsCleanly(result, r"^using dormant node 'cap1', live id [1-9][0-9]*$", path, unusable)

    def test_damaged_files_of_every_format(self):
        rng = random.Random(SEED)
        for what, name, args in FORMATS:
            with open(self.audio(name, seconds=1.0, args=args), "rb") as f:
                good = f.read()
            stem, ext = os.path.splitext(name)
            for damage, data in damaged_versions(good, rng):
                with self.subTest(format=what, damage=damage):
                    path = self.write("%s-%s%s" % (stem, re.sub(r"\W+", "-", damage), ext), data)
                    self.play_to_file_pcm(path, unusable=False)

    def test_crafted_wav_headers_and_garbage(self):
        for what, data, unusable in CRAFTED:
            with self.subTest(what):
                path = self.write(re.sub(r"\W+", "-", what) + ".wav", data)
                self.play_to_file_pcm(path, unusable)

    def test_hostile_headers_through_a_pipe(self):
        # Only what the pipe holds can be looked at before a decoder takes
        # it, and a decoder that reads an input of unknown length does not
        # stop where it would stop at a file's end.
        alsa = self.alsa(["cap1"])
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(harness._SANITIZER_ENV)
        full.update(self.env(alsa=alsa))
        hostile = wav(before_data=info_list(0xFFFFFFF3))
        fmt_end = hostile.find(b"LIST")
        # A "fact" chunk whose size runs past the end of the file, in front
        # of the hostile list: a walk through the chunks stops there.
        behind_fact = hostile[:fmt_end] + b"fact" + struct.pack("<II", 0xC3000004, 400) + hostile[fmt_end:]
        # (what, bytes, how many go first, before a pause, the path given:
        # standard input's own path is a path like any other)
        cases = [
            ("LIST entry of size -13", hostile, None, "/dev/stdin"),
            ("LIST entry of size -13", hostile, None, "-"),
            ("LIST entry of size -13, the header sent in two writes", hostile, fmt_end + 6, "-"),
            ("LIST entry of size -13 behind a fact chunk too long", behind_fact, None, "-"),
            ("cut inside a LIST chunk's header", behind_fact[:behind_fact.find(b"LIST") + 6], None, "-"),
            ("cut inside a LIST entry", hostile[:fmt_end + 14], None, "-"),
            # A size taken for negative that leads back into the file: from
            # a pipe libsndfile went round over the same chunks for ever,
            # its memory growing by gigabytes.
            ("fact chunk of size -8", hostile[:fmt_end] + b"fact" + struct.pack("<II", 0xFFFFFFF8, 400)
             + hostile[fmt_end:], None, "-"),
        ]
        for what, data, first, given in cases:
            with self.subTest(what, path=given):
                path = self.write("piped.wav", data)
                if first is None:
                    writer = "cat %s" % path
                else:
                    writer = "head -c %d %s; sleep 0.3; tail -c +%d %s" % (first, path, first + 1, path)
                cat = subprocess.Popen(writer, shell=True, stdout=subprocess.PIPE)
                try:
                    proc = subprocess.run([harness.SONVEY, "cap1", given], env=full, stdin=cat.stdout,
                                          capture_output=True, timeout=harness.scaled(10))
                finally:
                    cat.stdout.close()
                    cat.wait()
                result = harness.Result(["cap1", given], proc.returncode, "", proc.stderr.decode(errors="replace"), 0)
                self.assertNotIn(result.rc, (harness.SANITIZER_EXIT,), result)
                self.assertEndsCleanly(result, r"^using dormant node 'cap1', live id [1-9][0-9]*$", given, False)

    def test_endless_garbage_behind_a_wav_header_through_a_pipe_is_read_in_bounded_memory(self):
        # Neither decoder finds a sound in it, and the last one reads on
        # through it until stopped: what it has read must not pile up.
        alsa = self.alsa(["cap1"])
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(harness._SANITIZER_ENV)
        full.update(self.env(alsa=alsa))
        writer = subprocess.Popen("printf 'RIFF\\377\\377\\377\\377WAVE'; exec cat /dev/urandom",
                                  shell=True, stdout=subprocess.PIPE)
        proc = subprocess.Popen([harness.SONVEY, "cap1", "-"], env=full, stdin=writer.stdout,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        writer.stdout.close()
        try:
            time.sleep(harness.scaled(3))
            with open("/proc/%d/status" % proc.pid) as f:
                peak = int(re.search(r"^VmHWM:\s*(\d+) kB", f.read(), re.M).group(1))
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=harness.scaled(5))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
            writer.kill()
            writer.wait()
        self.assertNotEqual(proc.returncode, harness.SANITIZER_EXIT, err)
        self.assertEqual(proc.returncode, 0, err)
        self.assertLess(peak, 256 * 1024, "%d kB in use after reading garbage for a while" % peak)

    def test_a_few_through_a_pulse_sink(self):
        # The sound server checks formats and timing in its own way, so the
        # cases most likely to upset it are played through a real sink too.
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        env = self.env(pulse=pulse)
        with open(self.audio("tone.wav", seconds=0.5, args=["-c:a", "pcm_s16le"]), "rb") as f:
            good = f.read()
        with open(self.audio("tone.flac", seconds=0.5), "rb") as f:
            flac = f.read()
        crafted = {what: (data, unusable) for what, data, unusable in CRAFTED}
        cases = [("WAV cut half-way", ".wav", good[:len(good) // 2], False),
                 ("FLAC with bits flipped in the middle", ".flac",
                  flip_bits(flac, len(flac) // 2 - 256, len(flac) // 2 + 256, random.Random(SEED)), False)]
        cases += [(what, ".wav") + crafted[what] for what in
                  ("0 channels", "4 GHz", "300 channels", "data length past the end of the file")]
        for what, ext, data, unusable in cases:
            with self.subTest(what):
                path = self.write(re.sub(r"\W+", "-", what) + ext, data)
                result = self.sonvey(["Speakers", path], env, timeout=10)
                self.assertEndsCleanly(result, r"^using live node 'Speakers'$", path, unusable)


def decode(path, *options):
    """The ffmpeg command's decode of `path` as 16-bit stereo samples."""
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, *options, "-f", "s16le", "-"],
                          check=True, capture_output=True, timeout=60).stdout


def lavfi_sine(rate, seconds):
    return ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d:duration=%g" % (rate, seconds)]


class FileTroubleTest(SonveyTestCase):
    def play(self, path, env=None, program=None, rc=0):
        """Plays `path` to an ALSA file PCM, expecting exit status `rc`;
        returns (result, what it played)."""
        alsa = self.alsa(["cap1"])
        full = self.env(alsa=alsa, **(env or {}))
        if program is None:
            result = self.sonvey(["cap1", path], full, timeout=20)
        else:
            saved = harness.SONVEY
            harness.SONVEY = program
            try:
                result = self.sonvey(["cap1", path], full, timeout=20)
            finally:
                harness.SONVEY = saved
        self.assertEqual(result.rc, rc, result)
        self.assertRegex(result.lines[0] if result.lines else "", r"^using dormant node 'cap1', live id \d+$", result)
        capture = alsa.captures["cap1"]
        played = b""
        if os.path.exists(capture):
            with open(capture, "rb") as f:
                played = f.read()
        return result, played

    def test_the_first_track_that_can_be_played_plays(self):
        # A first audio track at a rate no output takes, then a playable one.
        path = os.path.join(self.dir, "two-tracks.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *lavfi_sine(768000, 0.2), *lavfi_sine(48000, 0.3),
                        "-map", "0", "-map", "1", "-ac", "2", "-c:a", "pcm_s16le", path],
                       check=True, timeout=60)
        expected = decode(path, "-map", "0:a:1")
        result, played = self.play(path)
        self.assertEqual(len(result.lines), 1, result)
        self.assertEqual(played[:len(expected)], expected)
        self.assertEqual(played[len(expected):].strip(b"\0"), b"")

    def test_a_read_error_mid_file_ends_the_sound_with_one_line(self):
        preload = {"LD_PRELOAD": os.path.join(TEST_DOUBLES, "failing-read.so"),
                   # The preloaded library comes before AddressSanitizer's.
                   "ASAN_OPTIONS": "verify_asan_link_order=0:" + harness._SANITIZER_ENV.get("ASAN_OPTIONS", "")}
        for what, name in [("WAV, through libsndfile", "long.wav"), ("Matroska, through FFmpeg", "long.mkv")]:
            with self.subTest(what):
                path = self.audio(name, seconds=2, args=["-c:a", "pcm_s16le"])
                expected = decode(path)
                # Half of the file reads; then every read of it fails.
                failing = dict(preload, SONVEY_FAIL_PATH=path, SONVEY_FAIL_AFTER=str(os.path.getsize(path) // 2))
                result, played = self.play(path, failing, rc=2)
                self.assertEqual(result.lines[1:], ["%s: read error: Input/output error (0xfffffffb)" % path],
                                 result)
                # What was read plays exactly; nothing after it but silence.
                heard = played.rstrip(b"\0")
                self.assertGreater(len(heard), len(expected) // 4, result)
                self.assertLess(len(heard), len(expected) * 3 // 4, result)
                self.assertEqual(heard, expected[:len(heard)])

    def test_an_ffmpeg_module_of_another_version_counts_as_none(self):
        # The program looks for the module beside itself, so a copy of it
        # runs from a directory that holds the module under test.
        path = self.audio("tone.m4a", seconds=0.3)
        cases = [("this build's module", os.path.join(harness.BUILD_DIR, "sonvey-ffmpeg.so"), True)]
        cases += [(variant, os.path.join(TEST_DOUBLES, "stale-ffmpeg-%s.so" % variant), False)
                  for variant in ("old_entry", "other_version", "other_layout")]
        for what, module, plays in cases:
            with self.subTest(what):
                bin_dir = os.path.join(self.dir, what.replace(" ", "-").replace("'", ""), "bin")
                os.makedirs(bin_dir)
                program = shutil.copy(harness.SONVEY, os.path.join(bin_dir, "sonvey"))
                shutil.copy(module, os.path.join(bin_dir, "sonvey-ffmpeg.so"))
                shutil.copy(os.path.join(harness.BUILD_DIR, "sonvey-alsa.so"), bin_dir)
                result, played = self.play(path, program=program, rc=0 if plays else 2)
                if plays:
                    self.assertEqual(len(result.lines), 1, result)
                    self.assertGreater(len(played), 0)
                else:
                    self.assertEqual(result.lines[1:], ["%s: could not open sound file" % path], result)


if __name__ == "__main__":
    unittest.main()
