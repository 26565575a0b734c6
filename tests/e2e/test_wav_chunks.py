"""WAV files with more chunks around their samples than fmt and data: a
broadcast WAV as a field recorder writes it (bext, iXML text that holds
<TRACK_LIST>, a LIST INFO chunk after the samples) and a WAV with no samples
followed by a LIST chunk. Each plays exactly what it holds, by path and from
a pipe, through libsndfile alone (no FFmpeg module beside the program) and
through the whole program: a chunk ID counts only where a chunk starts, and
a tag's bytes are never sound."""

import os
import shutil
import struct
import subprocess
import unittest

import harness
from harness import SonveyTestCase
from test_streams import USING_CAP1, StreamsTest


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def wav(before, samples, after):
    """A 16-bit stereo WAV at 48 kHz: `before` the data chunk, `after` it."""
    fmt = struct.pack("<HHIIHH", 1, 2, 48000, 192000, 4, 16)
    body = b"WAVE" + chunk(b"fmt ", fmt) + before + chunk(b"data", samples) + after
    return b"RIFF" + struct.pack("<I", len(body)) + body


# iXML as recorders lay it out, one element a line.
IXML = b"""<?xml version="1.0" encoding="UTF-8"?>
<BWFXML>
\t<IXML_VERSION>1.61</IXML_VERSION>
\t<PROJECT>field</PROJECT>
\t<TRACK_LIST>
\t\t<TRACK_COUNT>2</TRACK_COUNT>
\t\t<TRACK>
\t\t\t<CHANNEL_INDEX>1</CHANNEL_INDEX>
\t\t\t<NAME>L</NAME>
\t\t</TRACK>
\t\t<TRACK>
\t\t\t<CHANNEL_INDEX>2</CHANNEL_INDEX>
\t\t\t<NAME>R</NAME>
\t\t</TRACK>
\t</TRACK_LIST>
</BWFXML>
"""
BEXT = (b"A take".ljust(256, b"\0") + b"Recorder".ljust(32, b"\0") + b"T1".ljust(32, b"\0") + b"2026-12-3112:00:00"
        + bytes(8) + struct.pack("<H", 1) + bytes(254) + b"A=PCM,F=48000,W=16,M=stereo\r\n")
INFO = chunk(b"LIST", b"INFO" + chunk(b"INAM", b"A take\0") + chunk(b"ISFT", b"Recorder 1.0\0"))


class WavChunksTest(SonveyTestCase):
    run_from = StreamsTest.run_from

    def test_chunks_around_the_samples_play_what_the_file_holds_by_path_and_from_a_pipe(self):
        alsa = self.alsa(["cap1"])
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        alone = shutil.copy(harness.SONVEY, os.path.join(bin_dir, "sonvey"))
        shutil.copy(os.path.join(harness.BUILD_DIR, "sonvey-alsa.so"), bin_dir)
        tone = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2", "-f", "s16le", "-"],
                              check=True, capture_output=True, timeout=60).stdout
        cases = [
            ("a broadcast WAV", wav(chunk(b"bext", BEXT) + chunk(b"iXML", IXML), tone, INFO), tone),
            ("no samples, then LIST", wav(b"", b"", INFO), b""),
        ]
        for what, data, expected in cases:
            for program in ("libsndfile alone", "the whole program"):
                for source in ("file", "pipe"):
                    with self.subTest(what, program=program, source=source):
                        rc, lines, played, _ = self.run_from(
                            source, data, alsa, program=alone if program == "libsndfile alone" else None)
                        self.assertEqual((rc, len(lines)), (0, 1), lines)
                        self.assertRegex(lines[0], USING_CAP1)
                        self.assertEqual(played, expected)


if __name__ == "__main__":
    unittest.main()
