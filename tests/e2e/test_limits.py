"""Runs with too few descriptors (ulimit -n): whichever phase runs out of
them (the roster, the sound server's connection and its sink list, the
file, the FFmpeg module, the stream), the line says so with the status of
the call that failed, never that an output or a server is missing or that
a good file cannot be opened. The limits that reach each phase depend on
the build, so each case steps the limit up from nothing until the run
plays, and checks every run on the way."""

import errno
import os
import re
import resource
import subprocess
import unittest

import harness
from harness import SonveyTestCase, scaled

FIRST_LIMIT = 4

EMFILE = "Too many open files (0x%x)" % (-errno.EMFILE & 0xffffffff)

# libpulse's own complaints, which it writes to standard error itself.
LIBPULSE = re.compile(r"^(The per-process limit on the number of open file descriptors has been reached\."
                      r"|ERROR: cannot create wakeup pipe|shared memfd open\(\) failed: .*|socket\(\): .*"
                      r"|Failed to load cookie file from cookie: .*)$")


class DescriptorLimitTest(SonveyTestCase):
    def setUp(self):
        super().setUp()
        if harness.SANITIZE == "address":
            # UndefinedBehaviorSanitizer, built in with it, tells a sound
            # object from a bad one by writing the object into a pipe of its
            # own, which a process short of descriptors cannot make: it then
            # reports every object as of the wrong type, at every limit that
            # these runs step through, and no suppression reaches it.
            self.skipTest("UndefinedBehaviorSanitizer's type checks fail without spare descriptors")

    def run_limited(self, limit, args, env, stdin_path=None):
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(harness._SANITIZER_ENV)
        full.update(env)
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            proc = subprocess.run([harness.SONVEY, *args], env=full, stdin=stdin, capture_output=True,
                                  timeout=scaled(20),
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        finally:
            if stdin_path:
                stdin.close()
        lines = proc.stderr.decode("utf-8", errors="surrogateescape").splitlines()
        return proc.returncode, [line for line in lines if not LIBPULSE.match(line)]

    def test_each_phase_that_runs_out_of_descriptors_says_so(self):
        pulse = self.start_pulse([("t", "Speakers")])
        env = self.env(pulse=pulse, alsa=self.alsa(["cap"]))
        wav = self.audio("n1.wav", seconds=0.3, args=["-c:a", "pcm_s16le"])
        m4a = self.audio("n1.m4a", seconds=0.3)
        roster = "Could not find media roster: " + EMFILE.replace("(0x", "(")
        server = "Error finding Nodes: " + EMFILE
        sink = "using live node 'Speakers'"
        # A window that finds no descriptor for its display is given up
        # without a word: only the sound's own lines may come.
        windowed = dict(env, DISPLAY=self.start_xvfb().display)
        # The lines each run may end with, and (True) those that some limit
        # must reach. An ALSA PCM is played while the server's connection
        # is up, which is when its module and its stream are the ones that
        # find no descriptor left.
        for label, args, run_env, stdin, using, failures in [
            ("a WAV on a sink", ["t", wav], env, None, sink, {
                roster: True, server: True, "%s: could not open sound file: %s" % (wav, EMFILE): True,
                "output 'Speakers' failed: Too many open files": True}),
            ("a WAV on a sink, with a window", ["t", wav], windowed, None, sink, {
                roster: True, server: True, "%s: could not open sound file: %s" % (wav, EMFILE): True,
                "output 'Speakers' failed: Too many open files": True}),
            ("an M4A, through the FFmpeg module", ["t", m4a], env, None, sink, {
                roster: True, server: True, "%s: could not open sound file: %s" % (m4a, EMFILE): True,
                "output 'Speakers' failed: Too many open files": True}),
            ("standard input", ["t", "-"], env, wav, sink, {
                roster: True, server: True, "-: could not open sound file: " + EMFILE: False,
                "output 'Speakers' failed: Too many open files": True}),
            ("a WAV on an ALSA PCM", ["cap", wav], env, None, r"using dormant node 'cap', live id \d+", {
                roster: True, server: True, "Error finding dormant nodes: " + EMFILE: True,
                "%s: could not open sound file: %s" % (wav, EMFILE): True,
                "output 'cap' failed: Too many open files": True}),
        ]:
            with self.subTest(label):
                seen = set()
                for limit in range(FIRST_LIMIT, 64):
                    rc, lines = self.run_limited(limit, args, run_env, stdin)
                    if rc == 0:
                        self.assertEqual(len(lines), 1, (limit, lines))
                        self.assertRegex(lines[0], "^%s$" % using, limit)
                        break
                    self.assertEqual(rc, 2, (limit, lines))
                    # The using line where the output was found, then one
                    # line that says descriptors ran out.
                    self.assertIn(len(lines), (1, 2), (limit, lines))
                    if len(lines) == 2:
                        self.assertRegex(lines[0], "^%s$" % using, limit)
                    self.assertIn(lines[-1], failures, (limit, lines))
                    seen.add(lines[-1])
                else:
                    self.fail("no limit up to 63 plays")
                self.assertEqual({line for line, must in failures.items() if must} - seen, set(), seen)

    def test_a_list_that_runs_out_of_descriptors_says_so_or_lists(self):
        pulse = self.start_pulse([("t", "Speakers")])
        env = self.env(pulse=pulse, alsa=self.alsa(["cap"]))
        for limit in range(FIRST_LIMIT, 64):
            rc, lines = self.run_limited(limit, ["--list"], env)
            if rc == 2:
                self.assertEqual(lines, ["Could not find media roster: " + EMFILE.replace("(0x", "(")], limit)
                continue
            self.assertEqual(rc, 0, (limit, lines))
            if lines == ["1 Live Nodes found", "1: Speakers", "", "1 Dormant Nodes found", "2/1: cap"]:
                break
            # What could be asked is listed, as with a server that fails.
            live, dormant = harness.parse_list("\n".join(lines) + "\n")
            self.assertIn([name for _, name in live], ([], ["Speakers"]), (limit, lines))
            self.assertIn([name for _, _, name in dormant], ([], ["cap"]), (limit, lines))
        else:
            self.fail("no limit up to 63 lists everything")


if __name__ == "__main__":
    unittest.main()
