"""Where a track ends is decided by its data: an MP3 plays to the end of its
frames whatever its header says (no Xing header, two files joined, the last
frame cut), the same by path, on standard input and through a pipe; and a
file cut while it plays ends as the same cut made before the run does."""

import os
import subprocess
import threading
import time
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_stream_ends import ID3V1
from test_streams import USING_CAP1, Feeder, full_env

# The samples of an MPEG-1 layer II or III frame (an MPEG-2 layer III frame
# has half as many): what one frame more or less changes, and what two
# decoders may differ by where two files meet.
MP3_FRAME = 1152
# Every layout is played in 32-bit float.
FLOAT_BYTES = 4


def tone(seconds, frequency=440, rate=48000, channels=2):
    return ["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%g" % (frequency, rate, seconds),
            "-ac", str(channels)]


def ffmpeg(args, output):
    """Runs the ffmpeg command with output options `args` into `output` (a
    path, or "-" for what it writes to standard output, which is returned)."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args, output]
    return subprocess.run(cmd, check=True, capture_output=True, timeout=60).stdout


def decoded_samples(data):
    """The samples the ffmpeg command decodes from the bytes `data`, of
    every channel."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", "-", "-f", "f32le", "-"], input=data,
                         capture_output=True, timeout=60).stdout
    return len(out) // FLOAT_BYTES


class Runner:
    """Plays a file to cap1 by path, on standard input (`- < file`) or
    through a pipe that a thread writes, and tells what cap1 was given."""

    SOURCES = ("path", "standard input", "pipe")

    def __init__(self, test, alsa):
        self.test = test
        self.alsa = alsa

    def run(self, source, path, during=None, feeder=None, timeout=30):
        """(exit status, stderr lines, the bytes played). `during` is called
        once the program runs; `feeder`, for a pipe, writes into the pipe
        (it is given the pipe's write end), else all of `path` is."""
        capture = self.alsa.captures["cap1"]
        if os.path.exists(capture):
            os.unlink(capture)
        stdin = subprocess.DEVNULL
        writer = None
        opened = None
        arg = path
        if source == "standard input":
            opened = stdin = open(path, "rb")
            arg = "-"
        elif source == "pipe":
            arg = "-"
            if feeder is None:
                with open(path, "rb") as f:
                    writer = Feeder(f.read())
                stdin = writer.read_end
            else:
                read_end, write_end = os.pipe()
                writer = threading.Thread(target=feeder, args=(write_end,), daemon=True)
                writer.start()
                stdin = read_end
        try:
            proc = subprocess.Popen([harness.SONVEY, "cap1", arg], env=full_env(self.test.env(alsa=self.alsa)),
                                    stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if during:
                during()
            _, err = proc.communicate(timeout=scaled(timeout))
        finally:
            if opened:
                opened.close()
            if isinstance(writer, Feeder):
                writer.close()
            elif writer is not None:
                os.close(stdin)
                writer.join(timeout=10)
        self.test.assertNotEqual(proc.returncode, harness.SANITIZER_EXIT, err)
        played = b""
        if os.path.exists(capture):
            with open(capture, "rb") as f:
                played = f.read()
        return proc.returncode, err.decode(errors="replace").splitlines(), played


def assert_same(test, played, expected):
    """The same bytes, with a message that says where they part."""
    if played != expected:
        at = next((i for i, (a, b) in enumerate(zip(played, expected)) if a != b), min(len(played), len(expected)))
        test.fail("%d bytes played, %d expected; they part at byte %d" % (len(played), len(expected), at))


class Mp3LayoutsTest(SonveyTestCase):
    assertSame = assert_same

    def mp3(self, seconds, *args, frequency=440, pipe=False, rate=48000, channels=2, codec="libmp3lame"):
        """The bytes of an MP3 that the ffmpeg command writes into a file
        (where it goes back to fill in the Info header) or, with `pipe`,
        into a pipe (where it cannot)."""
        options = [*tone(seconds, frequency, rate, channels), "-c:a", codec, *args,
                   "-f", "mp2" if codec == "mp2" else "mp3"]
        if pipe:
            return ffmpeg(options, "-")
        path = os.path.join(self.dir, "encoded.mp3")
        ffmpeg(options, path)
        with open(path, "rb") as f:
            return f.read()

    def test_every_mp3_layout_plays_all_its_frames_by_path_on_standard_input_and_through_a_pipe(self):
        runner = Runner(self, self.alsa(["cap1"]))
        vbr = self.mp3(12, "-q:a", "0")
        streamed = self.mp3(12, "-q:a", "0", pipe=True)
        # (what, the file's bytes, the seconds of sound it holds, the
        # channels, the samples of one of its frames in each, how many
        # files it joins)
        stereo = (2, MP3_FRAME, 1)
        cases = [
            ("CBR with an Info header", self.mp3(12, "-b:a", "128k"), 12, *stereo),
            ("CBR without an Info header", self.mp3(12, "-b:a", "128k", "-write_xing", "0"), 12, *stereo),
            ("VBR with a Xing header", vbr, 12, *stereo),
            # What every encoder writing into a pipe makes.
            ("VBR without a Xing header", streamed, 12, *stereo),
            ("VBR without a Xing header, 20 s", self.mp3(20, "-q:a", "0", "-write_xing", "0"), 20, *stereo),
            ("two files joined, each with its own Info header",
             self.mp3(2, "-q:a", "0") + self.mp3(3, "-q:a", "0", frequency=660), 5, 2, MP3_FRAME, 2),
            ("three files joined, the first with an ID3v1 tag, the last without an Info header",
             self.mp3(2, "-q:a", "0") + ID3V1 + self.mp3(3, "-q:a", "0", frequency=660)
             + self.mp3(1, "-q:a", "0", frequency=550, pipe=True), 6, 2, MP3_FRAME, 3),
            # A download that stopped.
            ("VBR cut by one byte", vbr[:-1], 12, *stereo),
            ("VBR without a Xing header, cut by one byte", streamed[:-1], 12, *stereo),
            ("MPEG-2 layer III, 22.05 kHz mono, cut by one byte",
             self.mp3(12, "-q:a", "2", rate=22050, channels=1)[:-1], 12, 1, MP3_FRAME // 2, 1),
            ("MPEG-1 layer II, cut by one byte", self.mp3(12, codec="mp2")[:-1], 12, *stereo),
        ]
        for what, data, seconds, channels, frame, files in cases:
            path = os.path.join(self.dir, "layout.mp3")
            with open(path, "wb") as f:
                f.write(data)
            expected = decoded_samples(data) // channels
            rate = 22050 if channels == 1 else 48000
            # The encoder's delay and padding at most, where no header says
            # how long they are, in each file.
            self.assertLess(abs(expected - seconds * rate), 2 * frame * files, what)
            played = {}
            for source in Runner.SOURCES:
                with self.subTest(what, source=source):
                    rc, lines, played[source] = runner.run(source, path)
                    self.assertEqual((rc, len(lines)), (0, 1), lines)
                    self.assertRegex(lines[0], USING_CAP1)
                    # Within a frame or two of the ffmpeg command's decode for
                    # each file: where two files meet, each decoder trims the
                    # second's delay its own way, and of a frame cut short the
                    # ffmpeg command decodes what is there.
                    self.assertAlmostEqual(len(played[source]) // (FLOAT_BYTES * channels), expected,
                                           delta=2 * frame * files)
            for source in ("standard input", "pipe"):
                with self.subTest(what, source=source + " as path"):
                    self.assertSame(played[source], played["path"])


def paced_alsa(test, pulse):
    """An ALSA configuration whose PCM cap1 writes every sample it is given
    to a file, as the harness's do, but plays them through a null sink of
    `pulse` in real time, so that a run lasts as long as its sound."""
    capture = os.path.join(test.dir, "paced-cap1.raw")
    path = os.path.join(test.dir, "paced.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write('pcm.sink {\n  type pulse\n  server "%s"\n  device "spk"\n}\n'
                'pcm.cap1 {\n  type file\n  slave.pcm "sink"\n  file "%s"\n  format "raw"\n'
                '  hint { show on description "cap1" }\n}\n' % (pulse.server, capture))
    return harness.AlsaConfig(path, {"cap1": capture})


def paced_writer(path, seconds, size):
    """A writer that reads the file at `path` while the sound plays, as a
    download or a program that streams it does: about as fast as the sound
    of `seconds` in `size` bytes, a quarter of a second ahead."""
    rate = size / seconds
    chunk = max(1024, int(rate / 20))

    def write(fd):
        started = time.monotonic()
        sent = 0
        try:
            with open(path, "rb") as f:
                while True:
                    ahead = sent - rate * (time.monotonic() - started + 0.25)
                    if ahead > 0:
                        time.sleep(min(ahead / rate, 0.05))
                        continue
                    data = f.read(chunk)
                    if not data:
                        break
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                    sent += len(data)
        except OSError:
            pass  # the reader went away first
        finally:
            os.close(fd)

    return write


# Noise, of two channels apart, which no codec makes much smaller than its
# bit rate: so that what a decoder reads ahead of what has been heard, a
# buffer of bytes, is little of the sound.
def noise(seconds):
    return ["-f", "lavfi", "-i", "aevalsrc=0.5*(random(0)*2-1)|0.5*(random(1)*2-1):s=48000:d=%g" % seconds]


class CutWhilePlayingTest(SonveyTestCase):
    # A cut to half, a second into the run, lies well ahead of what the
    # loader has read by then (the second heard and the ring's second).
    SECONDS = 8

    def test_a_file_cut_while_it_plays_ends_as_the_same_cut_made_before_the_run(self):
        pulse = self.start_pulse([("spk", "Speakers")])
        paced = Runner(self, paced_alsa(self, pulse))
        unpaced = Runner(self, self.alsa(["cap1"]))
        # (what, file name, ffmpeg output options, how the file is cut)
        cases = [
            ("MP3", "x.mp3", ["-c:a", "libmp3lame", "-q:a", "0"], "half"),
            ("Ogg Vorbis", "x.ogg", ["-c:a", "libvorbis", "-q:a", "8"], "half"),
            ("Opus", "x.opus", ["-b:a", "192k"], "half"),
            ("WAV", "x.wav", ["-c:a", "pcm_s16le"], "half"),
            ("FLAC", "x.flac", [], "half"),
            ("Matroska", "x.mka", ["-c:a", "flac"], "half"),
            # Another encoder writing over it.
            ("Ogg Vorbis", "x.ogg", ["-c:a", "libvorbis", "-q:a", "8"], "emptied"),
            ("Matroska", "x.mka", ["-c:a", "flac"], "emptied"),
            ("WebM", "x.webm", ["-c:a", "libopus", "-b:a", "192k"], "emptied"),
        ]
        for what, name, args, cut in cases:
            whole = os.path.join(self.dir, "whole-" + name)
            ffmpeg([*noise(self.SECONDS), *args], whole)
            with open(whole, "rb") as f:
                data = f.read()
            kept = len(data) // 2 if cut == "half" else 0
            path = os.path.join(self.dir, name)

            def cut_it():
                time.sleep(1.0)
                os.truncate(path, kept)

            for source in Runner.SOURCES:
                with self.subTest(what, cut=cut, source=source):
                    # The same cut before the run, by the same path.
                    with open(path, "wb") as f:
                        f.write(data[:kept])
                    feeder = paced_writer(path, self.SECONDS, len(data)) if source == "pipe" else None
                    if kept > 0:
                        before = unpaced.run(source, path, feeder=feeder)
                    else:
                        # An empty file opens as no sound; what had been read
                        # of it before it was emptied is a sound cut short.
                        line = "%s: read error: File can no longer be read (0x8000000b)" % (
                            "-" if source != "path" else path)
                        before = (2, [None, line], None)
                    with open(path, "wb") as f:
                        f.write(data)
                    feeder = paced_writer(path, self.SECONDS, len(data)) if source == "pipe" else None
                    rc, lines, played = paced.run(source, path, during=cut_it, feeder=feeder)
                    self.assertEqual(len(lines), len(before[1]), lines)
                    self.assertRegex(lines[0], USING_CAP1)
                    self.assertEqual((rc, lines[1:]), (before[0], before[1][1:]))
                    if before[2] is not None:
                        assert_same(self, played, before[2])
                    else:
                        self.assertGreater(len(played), 0)


if __name__ == "__main__":
    unittest.main()
