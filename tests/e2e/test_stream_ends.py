"""Where a sound ends: bytes after a stream that ended whole (an ID3v1 or APE
tag, padding) are no cut, from a file as from a pipe; a WAV whose writer did
not know its length (ffmpeg or sox writing into a pipe) plays whole; and a
WAV cut inside its last frame ends the same way from a file, a pipe and a
FIFO."""

import os
import shlex
import struct
import subprocess
import unittest

import harness
from harness import SonveyTestCase, scaled
from test_playback import ffmpeg_decode
from test_streams import USING_CAP1, StreamsTest, full_env

ID3V1 = b"TAG" + b"a title".ljust(30, b"\0") + b"an artist".ljust(30, b"\0") + b"an album".ljust(30, b"\0") \
    + b"2024" + b"a comment".ljust(30, b"\0") + b"\x0c"


def ape_tag():
    """An APE tag of one text item, header and footer, as taggers write it
    before an ID3v1 tag."""
    item = struct.pack("<II", 5, 0) + b"Title\0hello"
    def block(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, len(item) + 32, 1, flags) + bytes(8)
    return block(0xA0000000) + item + block(0x80000000)


def wav_data_size(data):
    """The size field of the data chunk of a plain WAV."""
    at = data.find(b"data", 12)
    return struct.unpack("<I", data[at + 4:at + 8])[0]


# The source every WAV writer is given: one second of 48 kHz stereo.
SOURCE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2"]


class StreamEndsTest(SonveyTestCase):
    run_from = StreamsTest.run_from

    def run_from_writer(self, command, node, env):
        """Plays on `node` what the shell `command` writes, through its own
        pipe; returns (exit status, stderr)."""
        writer = subprocess.Popen(command, shell=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            proc = subprocess.run([harness.SONVEY, node, "-"], env=full_env(env), stdin=writer.stdout,
                                  capture_output=True, timeout=scaled(20))
        finally:
            writer.stdout.close()
            writer.wait(timeout=60)
        self.assertNotEqual(proc.returncode, harness.SANITIZER_EXIT, proc.stderr)
        return proc.returncode, proc.stderr.decode(errors="replace")

    def played_from_writer(self, command, alsa):
        """What cap1 played of what `command` writes, in a run that exits 0
        with the "using" line alone."""
        capture = alsa.captures["cap1"]
        if os.path.exists(capture):
            os.unlink(capture)
        rc, err = self.run_from_writer(command, "cap1", self.env(alsa=alsa))
        self.assertEqual((rc, len(err.splitlines())), (0, 1), err)
        with open(capture, "rb") as f:
            return f.read()

    def test_tags_and_padding_after_the_end_play_whole_and_exit_0_from_a_file_and_a_pipe(self):
        alsa = self.alsa(["cap1"])
        # (what, file name, ffmpeg output options, lossless, what follows the stream)
        cases = [
            ("Ogg Vorbis with ID3v1", "tone.ogg", ["-c:a", "libvorbis"], False, ID3V1),
            ("Ogg Vorbis with APE and ID3v1", "tone.ogg", ["-c:a", "libvorbis"], False, ape_tag() + ID3V1),
            ("Opus with ID3v1", "tone.opus", [], False, ID3V1),
            ("FLAC with ID3v1", "tone.flac", [], True, ID3V1),
            ("FLAC with an APE tag", "tone.flac", [], True, ape_tag()),
            ("FLAC with padding", "tone.flac", [], True, bytes(4096)),
            ("FLAC in Ogg with ID3v1", "tone.oga", ["-c:a", "flac"], True, ID3V1),
            # More than a page's worth after the last page, which FFmpeg's
            # reader, that of FLAC in Ogg, searches for a page in vain.
            ("FLAC in Ogg with 100 KiB of padding", "tone.oga", ["-c:a", "flac"], True, bytes(100 * 1024)),
            ("WAV with ID3v1", "tone.wav", ["-c:a", "pcm_s16le"], True, ID3V1),
        ]
        for what, name, args, lossless, after in cases:
            path = self.audio(name, seconds=1.0, args=args)
            with open(path, "rb") as f:
                data = f.read() + after
            expected = ffmpeg_decode(path, "s16le" if lossless else "f32le")
            played = {}
            for source in ("file", "pipe"):
                with self.subTest(what, source=source):
                    rc, lines, played[source], _ = self.run_from(source, data, alsa)
                    self.assertEqual((rc, len(lines)), (0, 1), lines)
                    self.assertRegex(lines[0], USING_CAP1)
                    if lossless:
                        self.assertEqual(played[source], expected)
                    else:
                        # The whole second, as float: within a codec frame of the ffmpeg command's.
                        self.assertAlmostEqual(len(played[source]) / 8, len(expected) / 8, delta=2048)
            with self.subTest(what, source="pipe as file"):
                self.assertEqual(played["pipe"], played["file"])

    def test_of_ogg_streams_one_after_another_the_first_plays_alone_from_a_file_and_a_pipe(self):
        # As `cat a.ogg b.ogg` makes, each stream whole: of serial numbers of
        # their own, or of the same one, as two files written with
        # -fflags +bitexact have. The first stream plays to its end, and the
        # bytes after it are no cut, by path as through a pipe.
        alsa = self.alsa(["cap1"])
        for what, name, args in [("Ogg Vorbis", "tone.ogg", ["-c:a", "libvorbis"]), ("Opus", "tone.opus", [])]:
            for serials in ("other serial numbers", "the same serial number"):
                streams = []
                for seconds, serial in [(3.0, 0), (1.0, 77 if serials.startswith("other") else 0)]:
                    path = self.audio("%g-%d-%s" % (seconds, serial, name), seconds=seconds,
                                      args=[*args, "-fflags", "+bitexact", "-serial_offset", str(serial)])
                    with open(path, "rb") as f:
                        streams.append(f.read())
                _, _, alone, _ = self.run_from("file", streams[0], alsa)
                self.assertGreater(len(alone), 2 * 48000 * 8)
                for source in ("file", "pipe"):
                    with self.subTest(what, serials=serials, source=source):
                        rc, lines, played, _ = self.run_from(source, b"".join(streams), alsa)
                        self.assertEqual((rc, len(lines)), (0, 1), lines)
                        self.assertRegex(lines[0], USING_CAP1)
                        self.assertEqual(played, alone)

    def test_a_wav_whose_writer_does_not_know_its_length_plays_whole_from_a_pipe(self):
        alsa = self.alsa(["cap1"])
        expected = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *SOURCE, "-f", "s16le", "-"],
                                  check=True, capture_output=True, timeout=60).stdout
        source = "ffmpeg -nostdin -v error " + shlex.join(SOURCE)
        writers = [
            ("ffmpeg -f wav -", source + " -c:a pcm_s16le -f wav -", 0xFFFFFFFF),
            ("sox -t wav -", source + " -f s16le - | sox -t s16 -r 48000 -c 2 - -t wav -", 0x7FFFF000),
        ]
        for what, command, size in writers:
            with self.subTest(what):
                # What the writer leaves in the header when it writes into a pipe.
                header = subprocess.run(command + " | head -c 4096", shell=True, capture_output=True,
                                        timeout=60).stdout
                self.assertEqual(wav_data_size(header), size)
                self.assertEqual(self.played_from_writer(command, alsa), expected)

        # A data chunk that says it holds nothing, with the samples after it.
        path = self.audio("tone.wav", seconds=1.0, args=["-c:a", "pcm_s16le"])
        with open(path, "rb") as f:
            data = bytearray(f.read())
        at = data.find(b"data", 12)
        data[at + 4:at + 8] = bytes(4)
        for source in ("file", "pipe"):
            with self.subTest("a data chunk of size 0", source=source):
                rc, lines, played, _ = self.run_from(source, bytes(data), alsa)
                self.assertEqual((rc, len(lines)), (0, 1), lines)
                self.assertEqual(played, expected)
        with self.subTest("a data chunk of size 0", source="pipe, the samples after a pause"):
            # The header alone is all there is when the decoder is chosen.
            path = os.path.join(self.dir, "empty-data.wav")
            with open(path, "wb") as f:
                f.write(data)
            header = at + 8
            command = "head -c %d %s; sleep 0.3; tail -c +%d %s" % (header, path, header + 1, path)
            self.assertEqual(self.played_from_writer(command, alsa), expected)

    def test_a_wav_whose_header_claims_more_than_a_pipe_brings_ends_where_the_bytes_do(self):
        # libsndfile's G.721 decoder makes frames from nothing for as long as
        # the header says, once the bytes have run out; from a file, its
        # length bounds them.
        fmt = struct.pack("<HHIIHHH", 0x40, 1, 8000, 4000, 0, 4, 0)
        samples = bytes(range(256)) * 16  # a second at 4 bits a sample
        body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", 0x10000000) + samples
        data = b"RIFF" + struct.pack("<I", len(body)) + body
        alsa = self.alsa(["cap1"])
        played = {}
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                rc, lines, played[source], _ = self.run_from(source, data, alsa)
                self.assertEqual((rc, len(lines)), (0, 1), lines)
                self.assertRegex(lines[0], USING_CAP1)
        with self.subTest(source="pipe as file"):
            # The file's frames (16-bit mono) to within the decoder's last
            # block, which by path too is made up from what the file holds:
            # not a second read's worth of frames beyond them (4008 were),
            # let alone the 18 hours the header claims.
            common = min(len(played["pipe"]), len(played["file"]))
            self.assertGreater(common, 8000 * 2 * 9 // 10)
            self.assertEqual(played["pipe"][:common], played["file"][:common])
            self.assertLessEqual(abs(len(played["pipe"]) - len(played["file"])), 256 * 2)

    def test_the_same_writer_through_the_sound_server(self):
        pulse = self.start_pulse()
        _, capture = pulse.load_pipe_sink("pipe", "Pipe Out")
        expected = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *SOURCE, "-f", "s16le", "-"],
                                  check=True, capture_output=True, timeout=60).stdout
        command = "ffmpeg -nostdin -v error " + shlex.join(SOURCE) + " -c:a pcm_s16le -f wav -"
        self.assertEqual(self.run_from_writer(command, "pipe", self.env(pulse=pulse)),
                         (0, "using live node 'Pipe Out'\n"))
        harness._wait_until(lambda: len(capture.data()) >= len(expected), scaled(2.0))
        got = capture.data()
        start = got.find(expected[:256])
        self.assertGreaterEqual(start, 0, "the sound never reached the sink")
        self.assertEqual(got[start:start + len(expected)], expected)

    def test_a_wav_cut_inside_its_last_frame_ends_alike_from_a_file_a_pipe_and_a_fifo(self):
        alsa = self.alsa(["cap1"])
        # (what, codec, the sample format it plays in, the bytes of a frame played, bytes cut)
        for what, codec, played_as, frame, less in [("16-bit, 3 bytes short", "pcm_s16le", "s16le", 4, 3),
                                                    ("24-bit, 4 bytes short", "pcm_s24le", "s32le", 8, 4)]:
            path = self.audio("cut-%s.wav" % codec, seconds=1.0, args=["-c:a", codec])
            with open(path, "rb") as f:
                data = f.read()[:-less]
            whole = ffmpeg_decode(path, played_as)
            ends = {}
            for source in ("file", "pipe", "FIFO"):
                with self.subTest(what, source=source):
                    rc, lines, ends[source], _ = self.run_from(source, data, alsa)
                    self.assertEqual((rc, len(lines)), (0, 1), lines)
                    self.assertRegex(lines[0], USING_CAP1)
            with self.subTest(what, source="all alike"):
                self.assertEqual(ends["pipe"], ends["file"])
                self.assertEqual(ends["FIFO"], ends["file"])
                # Every whole frame, the partial one dropped.
                self.assertEqual(ends["file"], whole[:-frame])


if __name__ == "__main__":
    unittest.main()
