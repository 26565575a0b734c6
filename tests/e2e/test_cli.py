"""How the command line picks usage, list mode or play mode, the options
that stand alone, and the exit status of every kind of outcome."""

import os
import re
import subprocess
import unittest

import harness
from harness import USAGE, SonveyTestCase, broken_alsa_config, parse_list

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class CommandLineTest(SonveyTestCase):
    def setUp(self):
        super().setUp()
        # No sound server and two PCMs whose names tell the list patterns
        # apart: "x" alone is an exact match, "*" shows both.
        self.run_env = self.env(alsa=self.alsa(["x", "xy"]))
        self.wav = self.audio()

    def test_malformed_command_lines_print_usage_and_exit_1(self):
        for label, args in [
            ("no arguments", []),
            ("one argument that is not --list", ["x"]),
            ("one argument that only looks like --list", ["--LIST"]),
            ("an option sonvey does not have", ["--verbose"]),
            ("a short option sonvey does not have", ["-x"]),
            ("standard input without a node", ["-"]),
            ("three arguments", ["x", self.wav, "extra"]),
            ("--list with two patterns", ["--list", "x", "y"]),
            ("many arguments", ["a", "b", "c", "d", "e"]),
        ]:
            with self.subTest(label):
                result = self.sonvey(args, self.run_env)
                self.assertStderr(result, [USAGE], rc=1)
                self.assertEqual(result.stdout, "")

    def test_list_mode_takes_an_optional_pattern(self):
        for label, args, dormant in [
            ("--list alone lists everything", ["--list"], ["x", "xy"]),
            ("--list with a pattern", ["--list", "x"], ["x"]),
            ("--list with a prefix", ["--list", "x*"], ["x", "xy"]),
            ("--list with a pattern nothing matches", ["--list", "nothing"], []),
        ]:
            with self.subTest(label):
                result = self.sonvey(args, self.run_env)
                self.assertEqual(result.rc, 0, result)
                live, found = parse_list(result.stderr)
                self.assertEqual(live, [])
                self.assertEqual([name for _, _, name in found], dormant, result)
                self.assertEqual(result.stdout, "")

    def test_only_exact_lowercase_list_selects_list_mode(self):
        # "--LIST" is a node name like any other, and the file is played.
        result = self.sonvey(["--LIST", self.wav], self.run_env)
        self.assertStderr(result, ["Found 0 matches for dormant nodes", "did not find node: --LIST"], rc=2)

    def test_help_and_version_go_to_standard_output(self):
        with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(sonvey VERSION (\d+\.\d+\.\d+)", f.read()).group(1)
        for option in ("--help", "-h", "--version", "-V"):
            with self.subTest(option):
                result = self.sonvey([option], self.run_env)
                self.assertEqual((result.rc, result.stderr), (0, ""), result)
                if option in ("--version", "-V"):
                    self.assertEqual(result.stdout, "sonvey %s\n" % version)
                    continue
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0], USAGE)
                self.assertRegex(lines[1], r"^  sonvey nodename file +\S")
                self.assertRegex(lines[2], r"^  sonvey --list \[name\[\*\]\] +\S")
                self.assertEqual(lines[3], "  sonvey --volume V nodename file")
                self.assertRegex(lines[4], r"^ +play at volume V")
                self.assertIn("sonvey(1)", lines[-1])
                for status in ("0 ", "1 ", "2 "):
                    self.assertIn(status, result.stdout)
        # Followed by another word, an option is a node name like any other.
        result = self.sonvey(["--help", self.wav], self.run_env)
        self.assertStderr(result, ["Found 0 matches for dormant nodes", "did not find node: --help"], rc=2)


class ExitStatusTest(SonveyTestCase):
    """The exit status of each kind of outcome that ends before the sound
    does. Those that come in the middle of a sound are tested where the
    sound is: stopped by a signal or by closing the window (0) in
    test_stop, an output that goes away (2) in test_faults, a read error (2)
    in test_bad_files."""

    def test_each_outcome_has_its_status(self):
        alsa = self.alsa(["cap1", "cap2"])
        wav = self.audio()
        video = os.path.join(self.dir, "video.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=10:duration=0.5", video], check=True, timeout=60)
        mute = self.start_mute_server()
        plain = self.env(alsa=alsa)
        for label, args, env, rc in [
            ("played to its end", ["cap1", wav], plain, 0),
            ("a malformed command line", ["cap1"], plain, 1),
            ("no output of that name", ["Nowhere", wav], plain, 2),
            ("a name that several outputs match", ["cap*", wav], plain, 2),
            ("a file that cannot be opened", ["cap1", os.path.join(self.dir, "missing.wav")], plain, 2),
            ("a file without audio", ["cap1", video], plain, 2),
            ("a sound server that never answers", ["cap1", wav], self.env(alsa=alsa, PULSE_SERVER=mute.server), 2),
            ("neither a server nor a usable ALSA configuration", ["cap1", wav],
             self.env(alsa=broken_alsa_config(self.dir)), 2),
            ("--list with matches", ["--list", "cap*"], plain, 0),
            ("--list without a match", ["--list", "Nowhere"], plain, 0),
            ("--list with nothing to list from", ["--list"], self.env(alsa=broken_alsa_config(self.dir)), 2),
        ]:
            with self.subTest(label):
                result = self.sonvey(args, env)
                self.assertEqual(result.rc, rc, result)


class NamesInLinesTest(SonveyTestCase):
    """A name that holds control characters (a file, an output, a pattern)
    is shown on one line, quoted as the shell quotes it, and never reaches
    the terminal raw; other names are shown as they are."""

    def test_every_line_that_names_something_shows_control_characters_escaped(self):
        pulse = self.start_pulse()
        # Through pactl: a daemon's start-up script ends a command at a newline.
        pulse.load_null_sink("esc", "Out\x1b[2J")
        pulse.load_null_sink("nl", "Out\x1b[2J\nTwo")
        conf = os.path.join(self.dir, "names.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write('pcm."e\x1b[2J" {\n  type file\n  slave.pcm { type null }\n  file "%s"\n  format "raw"\n'
                    '  hint { show on description "d" }\n}\n' % os.path.join(self.dir, "pcm.raw"))
        env = self.env(pulse=pulse, alsa=harness.AlsaConfig(conf, {}))
        wav = self.audio()
        cut = self.audio("cut\n.ogg", seconds=2, args=["-c:a", "libvorbis"])
        os.truncate(cut, os.path.getsize(cut) // 2)
        d = self.dir
        for label, args, lines, rc in [
            ("the list", ["--list", "*"],
             ["2 Live Nodes found", r"\d+: \$'Out\\033\[2J'", r"\d+: \$'Out\\033\[2J\\nTwo'", "",
              "1 Dormant Nodes found", r"2/1: \$'e\\033\[2J'"], 0),
            ("several sinks and the pattern", ["Out\x1b*", wav],
             [r"Found 2 sound output Nodes matching '\$'Out\\033\*''", r"\$'Out\\033\[2J'",
              r"\$'Out\\033\[2J\\nTwo'"], 2),
            ("a sink", ["Out\x1b[2J", wav], [r"using live node '\$'Out\\033\[2J''"], 0),
            ("a PCM", ["e\x1b[2J", wav], [r"using dormant node '\$'e\\033\[2J'', live id \d+"], 0),
            ("no such output", ["no\nsuch", wav],
             ["Found 0 matches for dormant nodes", r"did not find node: \$'no\\nsuch'"], 2),
            ("no such file", ["Out\x1b[2J\nTwo", d + "/no\nsuch.wav"],
             [r"using live node '\$'Out\\033\[2J\\nTwo''", re.escape("$'%s/no\\nsuch.wav': could not open sound file" % d)], 2),
            ("an escape sequence for a file", ["Out\x1b[2J\nTwo", d + "/\x1b[2J"],
             [r"using live node '\$'Out\\033\[2J\\nTwo''", re.escape("$'%s/\\033[2J': could not open sound file" % d)], 2),
            ("a read error", ["Out\x1b[2J\nTwo", cut],
             [r"using live node '\$'Out\\033\[2J\\nTwo''", re.escape("$'%s/cut\\n.ogg': read error: " % d) + r".+ \(0x[0-9a-f]{8}\)"], 2),
        ]:
            with self.subTest(label):
                result = self.sonvey(args, env)
                self.assertNotIn("\x1b", result.stderr, result)
                self.assertEqual(result.rc, rc, result)
                self.assertEqual(len(result.lines), len(lines), result)
                for line, pattern in zip(result.lines, lines):
                    self.assertRegex(line, "^%s$" % pattern, result)


if __name__ == "__main__":
    unittest.main()
