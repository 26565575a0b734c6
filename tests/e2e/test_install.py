"""The installed tree: any prefix, moved after installing; the man page; the
shell completions; the Debian package."""

import glob
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import SonveyTestCase, parse_list, scaled
from test_playback import ffmpeg_decode, read

REPO = os.path.normpath(os.path.join(harness.HERE, "..", ".."))
README = os.path.join(REPO, "README.md")
MAN_GENERATOR = os.path.join(REPO, "doc", "man_page.py")
MAN_TEMPLATE = os.path.join(REPO, "doc", "sonvey.1.in")

# Every file an install puts down, relative to the prefix; the module's
# directory depends on the configured libdir, so it is matched by pattern.
INSTALLED = [
    r"bin/sonvey",
    r"lib(/[^/]+)?/sonvey/sonvey-ffmpeg\.so",
    r"lib(/[^/]+)?/sonvey/sonvey-alsa\.so",
    r"share/man/man1/sonvey\.1",
    r"share/bash-completion/completions/sonvey",
    r"share/zsh/site-functions/_sonvey",
]


def tree(root):
    """Every file and symbolic link under `root`, relative to it, sorted."""
    found = []
    for directory, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(directory, name), root) for name in files]
    return sorted(found)


def install(prefix, destdir=None, build_dir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    subprocess.run(["cmake", "--install", build_dir or harness.BUILD_DIR, "--prefix", prefix],
                   env=env, check=True, capture_output=True, timeout=60)


def readme_messages(text):
    """(line, meaning) of every row of the README's tables of messages, the
    markdown's code quotes and escaped bars taken out."""
    section = text.split("\n## What sonvey prints\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        if len(cells) != 2 or cells == ["Line", "Meaning"] or set(cells[0]) <= set("-:"):
            continue
        rows.append(tuple(c.replace("\\|", "|").replace("`", "").replace("**", "") for c in cells))
    return rows


def render(page):
    """The man page as plain text, in one line with single spaces."""
    out = subprocess.run(["mandoc", "-Tascii", page], check=True, capture_output=True, timeout=30).stdout
    text = re.sub(r".\x08", "", out.decode("utf-8", errors="replace"))
    return " ".join(text.split())


# What mandoc says of the cross-references to other manuals depends on which
# manuals the machine has and whether their index is built, not on the page.
_MANUALS_OF_THE_MACHINE = re.compile(r"outdated mandoc\.db lacks|referenced manual not found")


def lint(page):
    """mandoc's complaints about the page, at every level down to style."""
    r = subprocess.run(["mandoc", "-Tlint", "-Wstyle", page], capture_output=True, timeout=30)
    lines = (r.stdout + r.stderr).decode("utf-8", errors="replace").splitlines()
    return "\n".join(line for line in lines if not _MANUALS_OF_THE_MACHINE.search(line))


class InstallTest(SonveyTestCase):
    def test_an_install_stays_under_its_prefix(self):
        for label, prefix, destdir in [
            ("a prefix", os.path.join(self.dir, "root", "local"), None),
            ("a prefix staged under DESTDIR", "/opt/sonvey", os.path.join(self.dir, "root", "stage")),
        ]:
            with self.subTest(label):
                shutil.rmtree(os.path.join(self.dir, "root"), ignore_errors=True)
                install(prefix, destdir)
                top = destdir + prefix if destdir else prefix
                everything = tree(os.path.join(self.dir, "root"))
                inside = tree(top)
                self.assertEqual(len(everything), len(inside), everything)
                self.assertEqual(len(inside), len(INSTALLED), inside)
                for pattern in INSTALLED:
                    self.assertTrue(any(re.fullmatch(pattern, path) for path in inside), (pattern, inside))

    def test_a_moved_tree_plays_wav_and_m4a_with_its_own_module(self):
        install(os.path.join(self.dir, "first"))
        moved = os.path.join(self.dir, "elsewhere", "deeper", "sonvey")
        os.makedirs(os.path.dirname(moved))
        os.rename(os.path.join(self.dir, "first"), moved)
        program = os.path.join(moved, "bin", "sonvey")
        # A link from elsewhere still leads the program to its own tree.
        link = os.path.join(self.dir, "links", "sonvey")
        os.makedirs(os.path.dirname(link))
        os.symlink(program, link)
        wav = self.audio("tone.wav", seconds=0.3, args=["-c:a", "pcm_s16le"])
        m4a = self.audio("tone.m4a", seconds=0.3, args=["-c:a", "aac"])

        def play(binary, path, rc=0):
            alsa = self.alsa(["cap"])
            if os.path.exists(alsa.captures["cap"]):
                os.remove(alsa.captures["cap"])
            result = self.sonvey(["cap", path], self.env(alsa=alsa), timeout=20, program=binary)
            self.assertEqual(result.rc, rc, result)
            got = read(alsa.captures["cap"]) if os.path.exists(alsa.captures["cap"]) else b""
            return result, got

        for label, binary in [("the moved binary", program), ("a link to it", link)]:
            with self.subTest(label):
                result, got = play(binary, wav)
                self.assertEqual(result.lines, ["using dormant node 'cap', live id 1"], result)
                expected = ffmpeg_decode(wav, "s16le")
                self.assertEqual(got[:len(expected)], expected)

                result, got = play(binary, m4a)
                self.assertEqual(result.lines, ["using dormant node 'cap', live id 1"], result)
                # AAC decodes to 32-bit float stereo; the encoder's priming
                # and padding make the length differ by a frame or two.
                expected = len(ffmpeg_decode(m4a, "f32le")) // 8
                frames = len(got.rstrip(b"\0")) // 8
                self.assertLess(abs(frames - expected), 2 * 1024 + 1, (frames, expected))

        with self.subTest("without the tree's module"):
            for module in glob.glob(os.path.join(moved, "lib*", "**", "sonvey-ffmpeg.so"), recursive=True):
                os.remove(module)
            # Nothing else supplies it: no build tree, no fixed directory.
            result, _ = play(program, m4a, rc=2)
            self.assertIn("%s: could not open sound file" % m4a, result.lines, result)

    def test_a_moved_tree_without_its_alsa_module_still_plays_to_sinks(self):
        install(os.path.join(self.dir, "first"))
        moved = os.path.join(self.dir, "elsewhere", "sonvey")
        os.makedirs(os.path.dirname(moved))
        os.rename(os.path.join(self.dir, "first"), moved)
        program = os.path.join(moved, "bin", "sonvey")
        [module] = glob.glob(os.path.join(moved, "lib*", "**", "sonvey-alsa.so"), recursive=True)
        wav = self.audio("tone.wav", seconds=0.3, args=["-c:a", "pcm_s16le"])
        pulse = self.start_pulse(sinks=[("spk", "Speakers")])
        alsa = self.alsa(["cap"])
        doubles = os.path.join(harness.BUILD_DIR, "test-doubles")
        for label, replacement in [
            ("a module of another version", os.path.join(doubles, "stale-alsa-other_version.so")),
            ("a module built against other types", os.path.join(doubles, "stale-alsa-other_layout.so")),
            ("no module", None),
        ]:
            with self.subTest(label):
                os.remove(module)
                if replacement:
                    shutil.copy(replacement, module)
                # Without a server, ALSA was the only way out.
                result = self.sonvey(["cap", wav], self.env(alsa=alsa), timeout=20, program=program)
                self.assertEqual(result.rc, 2, result)
                self.assertEqual(result.lines, ["Could not find media roster: %s (%x)" % (
                    "No audio output backend can be used", 0x80000007)], result)
                self.assertFalse(os.path.exists(alsa.captures["cap"]))
                # With one, the sinks play and list as before; the PCMs fail
                # as an unreadable ALSA configuration makes them fail.
                env = self.env(pulse=pulse, alsa=alsa)
                result = self.sonvey(["Speakers", wav], env, timeout=20, program=program)
                self.assertEqual((result.rc, result.lines), (0, ["using live node 'Speakers'"]), result)
                result = self.sonvey(["cap", wav], env, timeout=20, program=program)
                self.assertEqual((result.rc, len(result.lines)), (2, 1), result)
                self.assertRegex(result.lines[0], r"^Error finding dormant nodes: \S.* \(0x[0-9a-f]{1,8}\)$")
                result = self.sonvey(["--list"], env, timeout=20, program=program)
                live, dormant = parse_list(result.stderr)
                self.assertEqual(([name for _, name in live], dormant), (["Speakers"], []), result)


class ManPageTest(SonveyTestCase):
    def setUp(self):
        super().setUp()
        self.page = os.path.join(harness.BUILD_DIR, "doc", "sonvey.1")

    def test_the_page_lints_clean_and_has_its_sections(self):
        self.assertEqual(lint(self.page), "")
        text = render(self.page)
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "MESSAGES", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "EXAMPLES"]:
            self.assertIn(" %s " % heading, text)
        for name in ["PULSE_SERVER", "ALSA_CONFIG_PATH", "DISPLAY", "sonvey-ffmpeg.so", "sonvey-alsa.so"]:
            self.assertIn(name, text)

    def test_every_message_of_the_readme_is_in_the_page_as_written(self):
        with open(README, encoding="utf-8") as f:
            rows = readme_messages(f.read())
        self.assertGreater(len(rows), 10)
        text = render(self.page)
        for line, meaning in rows:
            with self.subTest(line):
                self.assertIn("%s %s" % (line, " ".join(meaning.split())), text)

    def test_new_rows_of_the_readme_reach_the_page_and_lint_clean(self):
        # Rows such as other changes add: markup, punctuation around quoted
        # text, an escaped bar, a meaning that roff would take for a request.
        added = [
            ("`new: %s (0x%x)`", "the *new* thing, see `other: %s`; then `x`, and (`y`) go"),
            ("`a \\| b`", "a bar in a message"),
            ("`'%s' is busy`", ". a meaning that starts like a request, with a \\ too"),
        ]
        with open(README, encoding="utf-8") as f:
            text = f.read()
        marker = "| `usage: sonvey"
        self.assertIn(marker, text)
        rows = "".join("| %s | %s |\n" % row for row in added)
        readme = os.path.join(self.dir, "README.md")
        with open(readme, "w", encoding="utf-8") as f:
            f.write(text.replace(marker, rows + marker, 1))
        page = os.path.join(self.dir, "sonvey.1")
        subprocess.run([sys.executable, MAN_GENERATOR, MAN_TEMPLATE, readme, "../lib/sonvey/sonvey-ffmpeg.so",
                        page], check=True, timeout=30)
        self.assertEqual(lint(page), "")
        rendered = render(page)
        with open(readme, encoding="utf-8") as f:
            rows = readme_messages(f.read())
        self.assertEqual(len([row for row in rows if row[0].startswith(("new: ", "a | b", "'%s' is"))]), 3)
        for line, meaning in rows:
            with self.subTest(line):
                self.assertIn("%s %s" % (line, " ".join(meaning.split())), rendered)


class Terminal:
    """An interactive shell on a terminal of its own, as a user would type
    into it."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.seen = b""

    def write(self, data):
        os.write(self.fd, data)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.fd, 4096)
                except OSError:
                    break
        return text in self.seen

    def close(self):
        if self.fd is None:
            return
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.fd = None


class CompletionTest(SonveyTestCase):
    SINKS = [("living", "Living Room"), ("livingtv", "Living Room TV"), ("kitchen", "Kitchen"),
             ("desk", "Desk: Left")]

    def setUp(self):
        super().setUp()
        self.bash_file = os.path.join(REPO, "share", "completions", "sonvey.bash")
        self.zsh_file = os.path.join(REPO, "share", "completions", "_sonvey")

    def complete(self, line, env, cwd=None):
        """Drives the completion function as bash does for `line` with the
        cursor at its end; returns (replies, everything the shell printed,
        seconds taken)."""
        words = line.split(" ")
        script = ('source "$1"; COMP_LINE=$2; COMP_POINT=${#2}; read -ra COMP_WORDS <<<"$2"; '
                  '[[ $2 == *" " ]] && COMP_WORDS+=(""); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
                  '_sonvey; printf "<%s>\\n" "${COMPREPLY[@]}"')
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full.update(env)
        started = time.monotonic()
        r = subprocess.run(["bash", "--norc", "-c", script, "bash", self.bash_file,
                            line.replace("sonvey", harness.SONVEY, 1) if words[0] == "sonvey" else line],
                           env=full, capture_output=True, timeout=scaled(30), cwd=cwd or self.dir)
        elapsed = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r)
        out = r.stdout.decode("utf-8", errors="replace")
        replies = sorted(m for m in re.findall(r"^<(.*)>$", out, re.M) if m)
        noise = re.sub(r"^<.*>\n", "", out, flags=re.M) + r.stderr.decode("utf-8", errors="replace")
        return replies, noise, elapsed

    def test_names_are_offered_quoted_for_the_shell(self):
        pulse = self.start_pulse(sinks=self.SINKS)
        env = self.env(pulse=pulse, alsa=self.alsa(["lounge"]))
        self.audio("tone.wav")
        for label, line, replies in [
            ("a shared prefix", "sonvey Liv", ["Living\\ Room", "Living\\ Room\\ TV"]),
            ("an escaped blank typed", "sonvey Living\\ Room\\ ", ["Living\\ Room\\ TV"]),
            ("an opened single quote", "sonvey 'Living R", ["Living Room", "Living Room TV"]),
            ("an opened double quote", 'sonvey "Kit', ["Kitchen"]),
            # The listing shows sinks by description only.
            ("sink names", "sonvey liv", []),
            ("a dormant PCM", "sonvey lou", ["lounge"]),
            ("case matters", "sonvey kit", []),
            ("the option", "sonvey --l", ["--list"]),
            ("every option", "sonvey --", ["--help", "--list", "--version"]),
            ("nothing after an option that stands alone", "sonvey --help ", []),
            ("a name after a colon, which readline splits at", "sonvey Desk:", ["\\ Left"]),
            ("a pattern after --list", "sonvey --list Kit", ["Kitchen"]),
            ("a file after a name", "sonvey Kitchen to", ["tone.wav"]),
            ("standard input after a name", "sonvey Kitchen -", ["-"]),
            ("nothing after the file", "sonvey Kitchen tone.wav ", []),
        ]:
            with self.subTest(label):
                got, noise, _ = self.complete(line, env)
                self.assertEqual(got, replies)
                self.assertEqual(noise, "")
        with self.subTest("everything for an empty word"):
            got, _, _ = self.complete("sonvey ", env)
            self.assertEqual(got, sorted(["--help", "--list", "--version", "Living\\ Room", "Living\\ Room\\ TV", "Kitchen",
                                          "Desk:\\ Left", "lounge"]))

    def test_no_server_or_a_hung_one_is_quick_and_quiet(self):
        for label, server, bound in [
            ("no server", None, 2.0),
            ("a server that never answers", self.start_mute_server(), 5.0),
        ]:
            with self.subTest(label):
                env = self.env(alsa=self.alsa(["lounge"]))
                if server:
                    env["PULSE_SERVER"] = server.server
                got, noise, elapsed = self.complete("sonvey l", env)
                self.assertEqual((got, noise), (["lounge"], ""))
                self.assertLess(elapsed, scaled(bound))

    def test_an_installed_tree_completes_in_interactive_shells(self):
        # Each shell finds the function where it was installed, and puts the
        # shared part of the names on the line, escaped; `echo` is then put
        # in front and the line run, so the shell itself shows the word.
        prefix = os.path.join(self.dir, "prefix")
        install(prefix)
        pulse = self.start_pulse(sinks=self.SINKS)
        share = os.path.join(prefix, "share")
        home = self.dirs["HOME"]
        with open(os.path.join(home, "bashrc"), "w", encoding="utf-8") as f:
            f.write("source /usr/share/bash-completion/bash_completion\nPS1='$ '\n")
        with open(os.path.join(home, ".zshrc"), "w", encoding="utf-8") as f:
            f.write("fpath=(%s/zsh/site-functions $fpath)\nautoload -U compinit\ncompinit -u\nPS1='$ '\n" % share)
        for shell, argv in [("bash", ["bash", "--rcfile", os.path.join(home, "bashrc"), "-i"]),
                            ("zsh", ["zsh", "-i"])]:
            with self.subTest(shell):
                env = {"PATH": os.path.join(prefix, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                       "XDG_DATA_DIRS": share, "TERM": "dumb", "ZDOTDIR": home}
                env.update(self.env(pulse=pulse))
                term = Terminal(argv, env)
                self.addCleanup(term.close)
                self.assertTrue(term.wait_for(b"$ ", scaled(10)), term.seen)
                for typed, shown in [(b"sonvey Liv\t", b"sonvey Living Room"), (b"sonvey --l\t", b"sonvey --list")]:
                    term.write(typed)
                    time.sleep(scaled(1.0))
                    term.write(b"\x01echo \r")
                    self.assertTrue(term.wait_for(b"\n" + shown + b"\r\n", scaled(10)), term.seen)
                term.write(b"exit\r")

    def test_the_zsh_function_parses(self):
        r = subprocess.run(["zsh", "-n", self.zsh_file], capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, b""))


class DebianPackageTest(SonveyTestCase):
    def test_the_package_holds_every_file_and_computed_dependencies(self):
        out = os.path.join(self.dir, "deb")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(harness.BUILD_DIR, "CPackConfig.cmake"),
                        "-B", out], check=True, capture_output=True, timeout=300)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        contents = subprocess.run(["dpkg-deb", "-c", debs[0]], check=True, capture_output=True,
                                  timeout=30).stdout.decode()
        files = [line.split()[-1] for line in contents.splitlines() if not line.startswith("d")]
        for pattern in INSTALLED:
            with self.subTest(pattern):
                self.assertTrue(any(re.fullmatch(r"\./usr/" + pattern, f) for f in files), files)

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", debs[0], name], check=True, capture_output=True,
                                  timeout=30).stdout.decode()

        depends = field("Depends")
        # What the program and the module link, as dpkg-shlibdeps names it.
        for package in ["libc6", "libpulse0", "libasound2", "libsndfile1", "libxcb1",
                        r"libavformat\d+", r"libavcodec\d+", r"libswresample\d+", r"libavutil\d+"]:
            with self.subTest(package):
                self.assertRegex(depends, r"(^|, )%s( \(|,|$)" % package)
        self.assertEqual(field("Package").strip(), "sonvey")
        # The version the program prints is the package's.
        version = subprocess.run([harness.SONVEY, "--version"], check=True, capture_output=True,
                                 timeout=30).stdout.decode()
        self.assertEqual(version, "sonvey %s\n" % field("Version").strip())
        self.assertIn("sound file", field("Description"))
        self.assertIn("--list", field("Description"))

        # Unpacked anywhere, its program finds its own module.
        unpacked = os.path.join(self.dir, "unpacked")
        subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True, timeout=30)
        alsa = self.alsa(["cap"])
        m4a = self.audio("tone.m4a", seconds=0.3, args=["-c:a", "aac"])
        result = self.sonvey(["cap", m4a], self.env(alsa=alsa), timeout=20,
                             program=os.path.join(unpacked, "usr", "bin", "sonvey"))
        self.assertEqual(result.lines, ["using dormant node 'cap', live id 1"], result)
        self.assertGreater(len(read(alsa.captures["cap"]).strip(b"\0")), 0)


if __name__ == "__main__":
    unittest.main()
