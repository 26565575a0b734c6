"""List mode against a private sound server and private ALSA configurations."""

import os
import unittest

from harness import (SonveyTestCase, aplay_playback_pcms, broken_alsa_config, cut_utf8, parse_list,
                     pactl_sinks, scaled)

# Long enough to be cut, with two- and three-byte characters and spaces; the
# cut at 63 bytes falls inside a character (checked in the test).
LONG_DESCRIPTION = "Erste Ausgabe für Kopfhörer — äußerst lange Beschreibung—über Lautsprecher"


class LiveListTest(SonveyTestCase):
    def list_names(self, pulse, pattern=None, alsa=None):
        args = ["--list"] + ([pattern] if pattern is not None else [])
        result = self.sonvey(args, self.env(pulse=pulse, alsa=alsa))
        self.assertEqual(result.rc, 0, result)
        live, dormant = parse_list(result.stderr)
        self.assertEqual(len({node for node, _ in live}), len(live), "node ids repeat\n%r" % result)
        return [name for _, name in live], dormant

    def test_patterns_over_sink_descriptions_and_names(self):
        pulse = self.start_pulse([
            ("spk", "Speakers"),
            ("spk_rear", "Speakers rear"),
            ("hp", "Headphones"),
            ("long", LONG_DESCRIPTION),
        ])
        cut = cut_utf8(LONG_DESCRIPTION, 63)
        self.assertLess(len(cut.encode()), 63, "the fixture must make the cut fall inside a character")
        for label, pattern, expected in [
            ("everything", "*", ["Speakers", "Speakers rear", "Headphones", cut]),
            ("a prefix", "Speakers*", ["Speakers", "Speakers rear"]),
            ("an exact description", "Speakers", ["Speakers"]),
            ("an exact description with a space", "Speakers rear", ["Speakers rear"]),
            ("case matters", "speakers*", []),
            ("a description is not a prefix without *", "Speak", []),
            ("a non-ASCII prefix", "Erste Ausgabe für*", [cut]),
            ("the sink's own name", "hp", ["Headphones"]),
            ("the sink name of a long description", "long", [cut]),
            ("nothing matches", "Microphone", []),
        ]:
            with self.subTest(label, pattern=pattern):
                names, _ = self.list_names(pulse, pattern)
                self.assertEqual(sorted(names), sorted(expected))

    def test_zero_one_and_several_sinks(self):
        pulse = self.start_pulse()
        # PulseAudio has no sink then; PipeWire's service shows a "Dummy
        # Output" until a real one exists. Either way, what pactl shows.
        self.assertEqual(self.list_names(pulse)[0], [d for _, d in pulse.sinks()])
        pulse.load_null_sink("first", "First")
        self.assertEqual(self.list_names(pulse)[0], ["First"])
        second = pulse.load_null_sink("second", "Second output")
        pulse.load_null_sink("third", "Third")
        self.assertEqual(sorted(self.list_names(pulse)[0]), ["First", "Second output", "Third"])
        # A sink that goes away is gone from the next list.
        pulse.unload(second)
        self.assertEqual(sorted(self.list_names(pulse)[0]), ["First", "Third"])

    def test_at_most_100_records(self):
        pulse = self.start_pulse([("s%03d" % i, "Sink %03d" % i) for i in range(105)])
        self.assertEqual(len(pulse.sinks()), 105)
        result = self.sonvey(["--list"], self.env(pulse=pulse))
        live, _ = parse_list(result.stderr)
        self.assertEqual(result.lines[0], "100 Live Nodes found")
        self.assertEqual(len(live), 100)
        self.assertTrue({name for _, name in live} <= {"Sink %03d" % i for i in range(105)})

    def test_lists_agree_with_pactl_and_aplay(self):
        pulse = self.start_pulse([("a", "Line out"), ("b", "Line out"), ("c", "HDMI 2")])
        alsa = self.alsa(["cap1", ("cap2", "Second capture"), ("plug", "Playback plug")])
        env = self.env(pulse=pulse, alsa=alsa)
        result = self.sonvey(["--list"], env)
        live, dormant = parse_list(result.stderr)
        self.assertEqual(sorted(name for _, name in live), sorted(d for _, d in pactl_sinks(env)))
        self.assertEqual([name for _, _, name in dormant], aplay_playback_pcms(env))
        self.assertEqual([name for _, _, name in dormant], ["cap1", "cap2", "plug"])


class MissingServerTest(SonveyTestCase):
    def test_without_a_working_server_the_dormant_list_still_comes(self):
        alsa = self.alsa(["cap1", "cap2"])

        def killed():
            pulse = self.start_pulse([("a", "Speakers")])
            pulse.kill()  # its socket stays behind, with nobody listening
            return pulse.server

        for label, server in [
            ("a socket that does not exist", lambda: "unix:" + os.path.join(self.dir, "absent", "native")),
            ("a server that was killed", killed),
            ("a server that never answers", lambda: self.start_mute_server().server),
        ]:
            with self.subTest(label):
                env = self.env(alsa=alsa, PULSE_SERVER=server())
                result = self.sonvey(["--list"], env)
                self.assertEqual(result.rc, 0, result)
                live, dormant = parse_list(result.stderr)
                self.assertEqual(live, [])
                self.assertEqual([name for _, _, name in dormant], ["cap1", "cap2"])
                self.assertLess(result.elapsed, scaled(3), result)

    def test_no_server_and_a_broken_alsa_configuration_find_no_roster(self):
        env = self.env(alsa=broken_alsa_config(self.dir))
        result = self.sonvey(["--list"], env)
        # Nothing could be listed at all.
        self.assertEqual(result.rc, 2, result)
        self.assertEqual(len(result.lines), 1, result)
        self.assertRegex(result.lines[0], r"^Could not find media roster: \S.* \([0-9a-f]{1,8}\)$")


if __name__ == "__main__":
    unittest.main()
