"""Play mode: how the node named on the command line is found, live or
dormant, and what happens when it is not."""

import errno
import os
import unittest

import harness
from harness import SonveyTestCase, parse_list


class DiscoveryTest(SonveyTestCase):
    def setUp(self):
        super().setUp()
        self.wav = self.audio()

    def test_live_nodes(self):
        pulse = self.start_pulse([("spk", "Speakers"), ("twin_a", "Twin"), ("twin_b", "Twin")])
        # An ALSA PCM of the same name shows that an ambiguous live match
        # cancels the run instead of falling through to the dormant nodes.
        env = self.env(pulse=pulse, alsa=self.alsa(["Twin", "Speakers"]))
        for label, node, rc, expected in [
            ("one match by description", "Speakers", 0, ["using live node 'Speakers'"]),
            ("one match by prefix", "Spea*", 0, ["using live node 'Speakers'"]),
            ("a sink name picks one of two equal descriptions", "twin_b", 0, ["using live node 'Twin'"]),
            ("two sinks share a description", "Twin", 2,
             ["Found 2 sound output Nodes matching 'Twin'", "Twin", "Twin"]),
            ("a prefix matching three sinks", "*", 2,
             ["Found 3 sound output Nodes matching '*'", "Speakers", "Twin", "Twin"]),
        ]:
            with self.subTest(label):
                result = self.sonvey([node, self.wav], env)
                self.assertEqual(result.rc, rc, result)
                # The server's order of sinks is not ours to fix.
                self.assertEqual(result.lines[:1], expected[:1], result)
                self.assertEqual(sorted(result.lines[1:]), sorted(expected[1:]), result)

    def test_dormant_nodes(self):
        pulse = self.start_pulse([("spk", "Speakers")])
        alsa = self.alsa(["cap1", "cap2", "other", ("broken", "Cannot be opened", "unopenable")])
        env = self.env(pulse=pulse, alsa=alsa)

        result = self.sonvey(["cap1", self.wav], env)
        self.assertEqual(len(result.lines), 1, result)
        self.assertRegex(result.lines[0], r"^using dormant node 'cap1', live id [1-9][0-9]*$")

        for label, node, expected in [
            ("several dormant matches", "cap*",
             ["Found 2 matches for dormant nodes", "cap1", "cap2", "did not find node: cap*"]),
            ("no match anywhere", "Nowhere",
             ["Found 0 matches for dormant nodes", "did not find node: Nowhere"]),
            ("a dormant name is case-sensitive", "CAP1",
             ["Found 0 matches for dormant nodes", "did not find node: CAP1"]),
        ]:
            with self.subTest(label):
                self.assertStderr(self.sonvey([node, self.wav], env), expected, rc=2)

        result = self.sonvey(["broken", self.wav], env)
        self.assertEqual(result.rc, 2, result)
        self.assertEqual(len(result.lines), 2, result)
        self.assertRegex(result.lines[0], r"^Error finding dormant nodes: \S.* \(0x[0-9a-f]{1,8}\)$")
        self.assertEqual(result.lines[1], "did not find node: broken")

    def test_dormant_nodes_need_no_sound_server(self):
        result = self.sonvey(["cap1", self.wav], self.env(alsa=self.alsa(["cap1"])))
        self.assertEqual(len(result.lines), 1, result)
        self.assertRegex(result.lines[0], r"^using dormant node 'cap1', live id [1-9][0-9]*$")

    def test_a_file_that_cannot_be_used(self):
        pulse = self.start_pulse([("spk", "Speakers")])
        env = self.env(pulse=pulse)
        text = os.path.join(self.dir, "notes.wav")
        with open(text, "w") as f:
            f.write("not a sound, whatever the name says\n")
        empty = os.path.join(self.dir, "empty.ogg")
        open(empty, "w").close()
        for label, path in [
            ("a missing file", os.path.join(self.dir, "missing.wav")),
            ("a text file", text),
            ("an empty file", empty),
            ("a directory", self.dir),
        ]:
            with self.subTest(label):
                self.assertStderr(self.sonvey(["Speakers", path], env),
                                  ["using live node 'Speakers'", "%s: could not open sound file" % path], rc=2)


class RefusingServerTest(SonveyTestCase):
    """A server that is there and turns sonvey away is an error in play
    mode, with the server's reason, and no output of a server that is not
    there; the list of ALSA PCMs still comes."""

    def setUp(self):
        super().setUp()
        if harness.SOUND_SERVER != "pulseaudio":
            self.skipTest("PipeWire's PulseAudio service lets in every client whatever cookie it shows, "
                          "so it has no refusal to test")

    def test_a_server_that_refuses_the_client_fails_the_live_query(self):
        pulse = self.start_pulse([("spk", "Speakers")])
        cookie = os.path.join(self.dir, "server.cookie")
        with open(cookie, "wb") as f:
            f.write(os.urandom(256))
        # The ALSA PCM of the same name would play if the refusal were taken
        # for a missing server. The client's HOME holds no cookie, and
        # libpulse makes one of its own there, which the server does not know.
        env = self.env(alsa=self.alsa(["Speakers", "cap1"]), PULSE_SERVER=pulse.listen_with_cookie(cookie))
        wav = self.audio()

        self.assertStderr(self.sonvey(["Speakers", wav], env),
                          ["Error finding Nodes: Permission denied (0x%x)" % (-errno.EACCES & 0xffffffff)], rc=2)
        result = self.sonvey(["--list"], env)
        self.assertEqual(result.rc, 0, result)
        live, dormant = parse_list(result.stderr)
        self.assertEqual(live, [])
        self.assertEqual([name for _, _, name in dormant], ["Speakers", "cap1"])
        # The same server with its cookie: the refusal came from the cookie alone.
        env["PULSE_COOKIE"] = cookie
        self.assertStderr(self.sonvey(["Speakers", wav], env), ["using live node 'Speakers'"])


if __name__ == "__main__":
    unittest.main()
