"""How the command line picks usage, list mode or play mode."""

import unittest

from harness import USAGE, SonveyTestCase, parse_list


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
        self.assertStderr(result, ["Found 0 matches for dormant nodes", "did not find node: --LIST"])


if __name__ == "__main__":
    unittest.main()
