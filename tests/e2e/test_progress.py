"""The progress line: shown when standard error is a terminal, and only
then. On a pseudo-terminal it appears under the "using" line, moves on as
the sound is heard and is erased at the end; with standard error in a file
the bytes are those of a run without it."""

import os
import pty
import re
import subprocess
import unittest

import harness
from harness import SonveyTestCase, scaled

# One drawing of the line: from the start of the line, the time heard, the
# sound's length and the output, and the rest of the line cleared.
DRAWING = re.compile(rb"\r(\d+):(\d\d)(?: / (\d+):(\d\d))?  (.*?)\x1b\[K")
ERASE = b"\r\x1b[K"


def run_on_terminal(args, env, timeout, stdin=subprocess.DEVNULL):
    """Runs the program with standard error on a pseudo-terminal (standard
    output on a pipe); returns (exit status, every byte the terminal got,
    standard output)."""
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full.update(harness._SANITIZER_ENV)
    full.update(env)
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([harness.SONVEY, *args], env=full, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=slave, start_new_session=True)
    finally:
        os.close(slave)
    seen = b""
    try:
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break  # every writer has closed the terminal
            if not chunk:
                break
            seen += chunk
        out, _ = proc.communicate(timeout=scaled(timeout))
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if proc.returncode == harness.SANITIZER_EXIT or proc.returncode < 0:
        raise AssertionError("sonvey crashed or a sanitizer reported an error\n%r" % seen)
    return proc.returncode, seen, out


class ProgressLineTest(SonveyTestCase):
    def setUp(self):
        super().setUp()
        self.pulse = pulse = self.start_pulse()
        # A sink paced by the clock, so that the sound takes its own time.
        pulse.load_pipe_sink("pipe", "Pipe Out")
        self.run_env = self.env(pulse=pulse)
        self.path = self.audio("three.wav", seconds=3.2, args=["-c:a", "pcm_s16le"])

    def drawings(self, seen):
        """The drawings of the line between the "using" line and the erase
        at the end, as (seconds heard, length or None, output), failing
        unless the terminal got exactly those."""
        # The terminal turns each newline into a carriage return and one.
        head = b"using live node 'Pipe Out'\r\n"
        self.assertTrue(seen.startswith(head), seen)
        self.assertTrue(seen.endswith(ERASE), seen)
        body = seen[len(head):-len(ERASE)]
        self.assertEqual(b"".join(m.group(0) for m in DRAWING.finditer(body)), body,
                         "something other than the line was drawn")
        drawings = [(int(m) * 60 + int(s), None if tm is None else (tm, ts), name)
                    for m, s, tm, ts, name in (d.groups() for d in DRAWING.finditer(body))]
        heard = [h for h, _, _ in drawings]
        self.assertEqual(heard, sorted(heard), "the time heard went back")
        self.assertEqual(heard[0], 0, seen)
        self.assertGreaterEqual(heard[-1], 2, seen)
        self.assertEqual({name for _, _, name in drawings}, {b"Pipe Out"})
        return drawings

    def test_on_a_terminal_the_line_appears_moves_on_and_is_erased(self):
        rc, seen, out = run_on_terminal(["Pipe Out", self.path], self.run_env, timeout=20)
        self.assertEqual((rc, out), (0, b""), seen)
        self.assertEqual({length for _, length, _ in self.drawings(seen)}, {(b"0", b"03")})

    def test_the_length_of_a_sound_from_a_pipe_is_left_out(self):
        # Writing to a pipe, the ffmpeg command cannot know the length, and
        # its WAV header claims the largest a WAV can hold.
        ffmpeg = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", self.path, "-f", "wav", "-"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(ffmpeg.wait)
        try:
            rc, seen, _ = run_on_terminal(["Pipe Out", "/dev/stdin"], self.run_env, timeout=20, stdin=ffmpeg.stdout)
        finally:
            ffmpeg.stdout.close()
        self.assertEqual(rc, 0, seen)
        self.assertEqual({length for _, length, _ in self.drawings(seen)}, {None})

    def test_an_output_name_with_an_escape_sequence_is_drawn_escaped(self):
        self.pulse.load_pipe_sink("esc", "Pipe\x1b[2J")
        path = self.audio("short.wav", seconds=1.2, args=["-c:a", "pcm_s16le"])
        rc, seen, _ = run_on_terminal(["Pipe\x1b[2J", path], self.run_env, timeout=20)
        self.assertEqual(rc, 0, seen)
        head = b"using live node '$'Pipe\\033[2J''\r\n"
        self.assertTrue(seen.startswith(head) and seen.endswith(ERASE), seen)
        drawings = list(DRAWING.finditer(seen[len(head):]))
        self.assertTrue(drawings, seen)
        self.assertEqual({d.group(5) for d in drawings}, {b"$'Pipe\\033[2J'"}, seen)
        # No escape reaches the terminal but the line's own erasures.
        self.assertEqual(seen.count(b"\x1b"), seen.count(b"\x1b[K"), seen)

    def test_an_mp3_shows_no_length_its_header_does_not_give_and_none_its_sound_outlasts(self):
        def mp3(name, seconds, *args):
            path = os.path.join(self.dir, name)
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=%g" % seconds, "-ac", "2",
                            "-c:a", "libmp3lame", "-q:a", "0", *args, path], check=True, timeout=60)
            with open(path, "rb") as f:
                return f.read()

        # Without a Xing header only an estimate from the first frame's bit
        # rate could be shown, far from the sound's length.
        streamed = os.path.join(self.dir, "streamed.mp3")
        with open(streamed, "wb") as f:
            f.write(mp3("streamed-source.mp3", 3.2, "-write_xing", "0"))
        rc, seen, _ = run_on_terminal(["Pipe Out", streamed], self.run_env, timeout=20)
        self.assertEqual(rc, 0, seen)
        self.assertEqual({length for _, length, _ in self.drawings(seen)}, {None})

        # Two joined: the first one's Info header gives its length alone,
        # which is shown until the sound has outlasted it.
        joined = os.path.join(self.dir, "joined.mp3")
        with open(joined, "wb") as f:
            f.write(mp3("a.mp3", 2) + mp3("b.mp3", 2.5))
        rc, seen, _ = run_on_terminal(["Pipe Out", joined], self.run_env, timeout=20)
        self.assertEqual(rc, 0, seen)
        drawings = self.drawings(seen)
        self.assertEqual({length for heard, length, _ in drawings if heard <= 2}, {(b"0", b"02")})
        self.assertEqual(drawings[-1][1:], (None, b"Pipe Out"))
        self.assertGreaterEqual(drawings[-1][0], 4)

    def test_with_standard_error_in_a_file_the_bytes_are_those_of_a_plain_run(self):
        log = os.path.join(self.dir, "stderr.txt")
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(harness._SANITIZER_ENV)
        full.update(self.run_env)
        with open(log, "wb") as f:
            proc = subprocess.run([harness.SONVEY, "Pipe Out", self.path], env=full, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=f, timeout=scaled(20))
        with open(log, "rb") as f:
            self.assertEqual((proc.returncode, f.read(), proc.stdout), (0, b"using live node 'Pipe Out'\n", b""))


if __name__ == "__main__":
    unittest.main()
