"""The installed tree: any prefix, moved after installing; the man page; the
shell completions; the Debian packages."""

import glob
import gzip
import io
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import harness
from harness import SonveyTestCase, parse_list, scaled
from test_playback import ffmpeg_decode, read

REPO = os.path.normpath(os.path.join(harness.HERE, "..", ".."))
README = os.path.join(REPO, "README.md")
MAN_GENERATOR = os.path.join(REPO, "doc", "man_page.py")
MAN_TEMPLATE = os.path.join(REPO, "doc", "sonvey.1.in")

# Every file an install puts down, relative to the prefix, by the Debian
# package that carries it; the modules' directory depends on the configured
# libdir, so it is matched by pattern. zsh's function goes where Debian's
# zsh reads it under /usr, and to site-functions under any other prefix.
INSTALLED_BY_PACKAGE = {
    "sonvey": [
        r"bin/sonvey",
        r"lib(/[^/]+)?/sonvey/sonvey-alsa\.so",
        r"share/man/man1/sonvey\.1\.gz",
        r"share/bash-completion/completions/sonvey",
        r"share/zsh/site-functions/_sonvey",
        r"share/doc/sonvey/copyright",
        r"share/doc/sonvey/changelog\.gz",
    ],
    "sonvey-ffmpeg": [
        r"lib(/[^/]+)?/sonvey/sonvey-ffmpeg\.so",
        r"share/doc/sonvey-ffmpeg/copyright",
        r"share/doc/sonvey-ffmpeg/changelog\.gz",
    ],
}
INSTALLED = INSTALLED_BY_PACKAGE["sonvey"] + INSTALLED_BY_PACKAGE["sonvey-ffmpeg"]
INSTALLED_IN_USR = [p.replace("/site-functions/", "/vendor-completions/") for p in INSTALLED]
# What the packages hold beside it: the lintian overrides, each with its
# reason, and in each debug package the binaries' symbols by build ID and a
# link to the documentation of the package it serves.
PACKAGED = {
    "sonvey": [p.replace("/site-functions/", "/vendor-completions/") for p in INSTALLED_BY_PACKAGE["sonvey"]]
    + [r"share/lintian/overrides/sonvey"],
    "sonvey-ffmpeg": INSTALLED_BY_PACKAGE["sonvey-ffmpeg"],
    "sonvey-dbgsym": [r"lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]{38}\.debug"] * 2
    + [r"share/doc/sonvey-dbgsym -> sonvey"],
    "sonvey-ffmpeg-dbgsym": [r"lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]{38}\.debug",
                             r"share/doc/sonvey-ffmpeg-dbgsym -> sonvey-ffmpeg"],
}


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


class InstalledProgramCase(SonveyTestCase):
    """Plays files with an installed copy of the program through a PCM that
    keeps what it was given."""

    def play(self, binary, path, rc=0):
        """(the run, the bytes the PCM got) of `binary` playing `path`."""
        alsa = self.alsa(["cap"])
        if os.path.exists(alsa.captures["cap"]):
            os.remove(alsa.captures["cap"])
        result = self.sonvey(["cap", path], self.env(alsa=alsa), timeout=20, program=binary)
        self.assertEqual(result.rc, rc, result)
        got = read(alsa.captures["cap"]) if os.path.exists(alsa.captures["cap"]) else b""
        return result, got

    def assert_plays(self, binary, wav, m4a=None):
        """`binary` plays the 16-bit WAV `wav` exactly, and the AAC `m4a`
        whole, where one is given."""
        result, got = self.play(binary, wav)
        self.assertEqual(result.lines, ["using dormant node 'cap', live id 1"], result)
        expected = ffmpeg_decode(wav, "s16le")
        self.assertEqual(got[:len(expected)], expected)
        if m4a:
            result, got = self.play(binary, m4a)
            self.assertEqual(result.lines, ["using dormant node 'cap', live id 1"], result)
            # AAC decodes to 32-bit float stereo; the encoder's priming
            # and padding make the length differ by a frame or two.
            expected = len(ffmpeg_decode(m4a, "f32le")) // 8
            frames = len(got.rstrip(b"\0")) // 8
            self.assertLess(abs(frames - expected), 2 * 1024 + 1, (frames, expected))

    def assert_cannot_open(self, binary, path):
        result, got = self.play(binary, path, rc=2)
        self.assertIn("%s: could not open sound file" % path, result.lines, result)
        self.assertEqual(got, b"")


class InstallTest(InstalledProgramCase):
    def test_an_install_stays_under_its_prefix(self):
        for label, prefix, destdir, expected in [
            ("a prefix", os.path.join(self.dir, "root", "local"), None, INSTALLED),
            ("a prefix staged under DESTDIR", "/opt/sonvey", os.path.join(self.dir, "root", "stage"), INSTALLED),
            ("/usr staged under DESTDIR", "/usr", os.path.join(self.dir, "root", "stage"), INSTALLED_IN_USR),
            ("a prefix that ends in /usr", os.path.join(self.dir, "root", "usr"), None, INSTALLED),
        ]:
            with self.subTest(label):
                shutil.rmtree(os.path.join(self.dir, "root"), ignore_errors=True)
                install(prefix, destdir)
                top = destdir + prefix if destdir else prefix
                everything = tree(os.path.join(self.dir, "root"))
                inside = tree(top)
                self.assertEqual(len(everything), len(inside), everything)
                self.assertEqual(len(inside), len(expected), inside)
                for pattern in expected:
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
        for label, binary in [("the moved binary", program), ("a link to it", link)]:
            with self.subTest(label):
                self.assert_plays(binary, wav, m4a)

        with self.subTest("without the tree's module"):
            for module in glob.glob(os.path.join(moved, "lib*", "**", "sonvey-ffmpeg.so"), recursive=True):
                os.remove(module)
            # Nothing else supplies it: no build tree, no fixed directory.
            self.assert_cannot_open(program, m4a)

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

    def assert_completes(self, case):
        """Has the shell complete a name of CompletionTest.SINKS and an
        option, then leaves it: the shell completes and escapes the word,
        and `echo` put in front of the line makes it show the word."""
        for typed, shown in [(b"sonvey Liv\t", b"sonvey Living Room"), (b"sonvey --l\t", b"sonvey --list"),
                             (b"sonvey --volume 50% Kit\t", b"sonvey --volume 50% Kitchen")]:
            self.write(typed)
            time.sleep(scaled(1.0))
            self.write(b"\x01echo \r")
            case.assertTrue(self.wait_for(b"\n" + shown + b"\r\n", scaled(10)), self.seen)
        self.write(b"exit\r")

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
            ("every option", "sonvey --", ["--help", "--list", "--version", "--volume"]),
            ("no volume is offered", "sonvey --volume ", []),
            ("a name after a volume", "sonvey --volume 50% Kit", ["Kitchen"]),
            ("a file after a volume and a name", "sonvey --volume -6dB Kitchen to", ["tone.wav"]),
            ("nothing after the file at a volume", "sonvey --volume 50% Kitchen tone.wav ", []),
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
            self.assertEqual(got, sorted(["--help", "--list", "--version", "--volume", "Living\\ Room",
                                          "Living\\ Room\\ TV", "Kitchen",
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
                term.assert_completes(self)

    def test_the_zsh_function_parses(self):
        r = subprocess.run(["zsh", "-n", self.zsh_file], capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, b""))


def run(argv, timeout=60, **kwargs):
    """Runs a tool; fails with all it printed unless it succeeds."""
    r = subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)
    if r.returncode != 0:
        raise AssertionError("%s exited %d\n%s%s" % (" ".join(argv), r.returncode, r.stdout.decode(errors="replace"),
                                                    r.stderr.decode(errors="replace")))
    return r.stdout.decode()


def deb_field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).strip()


def deb_files(deb):
    """The files a package holds, relative to /usr, where all of them are;
    a symbolic link as "path -> target"."""
    files = []
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        if line.startswith("d"):
            continue
        path = line.split(None, 5)[5]
        assert path.startswith("./usr/"), line
        files.append(path[len("./usr/"):])
    return files


def deb_relations(deb, name):
    """The packages a relation field names, each with its version
    constraint ("" for none)."""
    relations = {}
    for item in filter(None, (part.strip() for part in deb_field(deb, name).split(","))):
        m = re.fullmatch(r"([a-z0-9][a-z0-9+.-]+)(?: \((.+)\))?", item)
        assert m, "a relation that is not one package: %r" % item
        relations[m.group(1)] = m.group(2) or ""
    return relations


# FFmpeg's libraries, as Debian names their packages.
FFMPEG_LIBRARIES = ["libavformat", "libavcodec", "libavutil", "libswresample"]


def make_packages(build_dir, out):
    """The packages, .deb and debug .ddeb, that `cpack -G DEB` makes of
    `build_dir` in `out`, by package name."""
    run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out], timeout=300)
    return {os.path.basename(path).split("_")[0]: path
            for path in glob.glob(os.path.join(out, "*.deb")) + glob.glob(os.path.join(out, "*.ddeb"))}


def lintian_lines(packages):
    """Every tag `lintian -I --pedantic` gives the packages, from errors
    down to pedantry (overridden ones are not shown), and its exit status."""
    r = subprocess.run(["lintian", "-I", "--pedantic", *packages], capture_output=True, timeout=300)
    out = (r.stdout + r.stderr).decode(errors="replace")
    return [line for line in out.splitlines() if re.match(r"[A-Z]: ", line)], r.returncode, out


def elf_sections(path):
    out = run(["readelf", "-S", "-W", path])
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def build_id(path):
    return re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path])).group(1)


@unittest.skipIf(harness.SANITIZE or harness.SOUND_SERVER != "pulseaudio",
                 "the packages are those of the plain build, and no sound server takes part in them: "
                 "one run of these tests is enough")
class DebianPackageTest(InstalledProgramCase):
    """The two packages `cpack -G DEB` makes, made once for all the tests."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.out = tempfile.mkdtemp(prefix="sonvey-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.out, ignore_errors=True)
        cls.packages = make_packages(harness.BUILD_DIR, cls.out)
        cls.debs = {name: path for name, path in cls.packages.items() if path.endswith(".deb")}
        cls.version = run([harness.SONVEY, "--version"]).split()[-1]

    def test_each_package_holds_its_own_files_and_relations(self):
        self.assertEqual(sorted(self.packages), ["sonvey", "sonvey-dbgsym", "sonvey-ffmpeg", "sonvey-ffmpeg-dbgsym"],
                         os.listdir(self.out))
        arch = run(["dpkg", "--print-architecture"]).strip()
        for package, deb in self.packages.items():
            with self.subTest(package):
                self.assertEqual(os.path.basename(deb), "%s_%s_%s.%s" % (
                    package, self.version, arch, "ddeb" if package.endswith("-dbgsym") else "deb"))
                self.assertEqual((deb_field(deb, "Package"), deb_field(deb, "Version")), (package, self.version))
                files = deb_files(deb)
                self.assertEqual(len(files), len(PACKAGED[package]), files)
                for pattern in PACKAGED[package]:
                    self.assertTrue(any(re.fullmatch(pattern, f) for f in files), (pattern, files))
                # Nothing to run on install or removal: no ldconfig for the
                # private modules.
                control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], check=True, capture_output=True,
                                         timeout=30).stdout
                with tarfile.open(fileobj=io.BytesIO(control)) as members:
                    self.assertEqual(sorted(m.name for m in members if m.isfile()), ["./control", "./md5sums"])

        program, module = self.debs["sonvey"], self.debs["sonvey-ffmpeg"]
        with self.subTest("what sonvey depends on"):
            depends = deb_relations(program, "Depends")
            # What the program and the ALSA module link, as dpkg-shlibdeps
            # names it, and nothing of FFmpeg.
            for library in ["libc6", "libpulse0", "libasound2", "libsndfile1", "libxcb1"]:
                self.assertIn(library, depends)
            self.assertEqual([p for p in depends if re.match("|".join(FFMPEG_LIBRARIES), p)], [], depends)
            self.assertEqual(deb_relations(program, "Recommends"), {"sonvey-ffmpeg": ""})
            description = deb_field(program, "Description")
            for text in ["sound file", "--list", "sonvey-ffmpeg"]:
                self.assertIn(text, description)
        with self.subTest("what sonvey-ffmpeg depends on"):
            depends = deb_relations(module, "Depends")
            self.assertEqual(depends.get("sonvey"), "= " + self.version, depends)
            for library in FFMPEG_LIBRARIES:
                self.assertEqual(len([p for p in depends if re.fullmatch(library + r"\d+", p)]), 1, (library, depends))
            # The module links none of the program's own libraries.
            for library in ["libpulse0", "libasound2", "libsndfile1", "libxcb1"]:
                self.assertNotIn(library, depends)
            self.assertIn("M4A", deb_field(module, "Description"))
        for package in ["sonvey", "sonvey-ffmpeg"]:
            with self.subTest("what %s-dbgsym depends on" % package):
                self.assertEqual(deb_relations(self.packages[package + "-dbgsym"], "Depends"),
                                 {package: "= " + self.version})

    def test_the_symbols_are_in_the_debug_packages(self):
        with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
            debug_info = re.search(r"^CMAKE_BUILD_TYPE:\w+=(RelWithDebInfo|Debug)$", f.read(), re.M)
        for package in ["sonvey", "sonvey-ffmpeg"]:
            unpacked = os.path.join(self.dir, package)
            run(["dpkg-deb", "-x", self.packages[package], unpacked])
            run(["dpkg-deb", "-x", self.packages[package + "-dbgsym"], unpacked])
            binaries = [os.path.join(unpacked, "usr", f) for f in deb_files(self.packages[package])
                        if re.match(r"bin/|.*\.so$", f)]
            self.assertEqual(len(binaries), 2 if package == "sonvey" else 1, binaries)
            ids = []
            for binary in binaries:
                with self.subTest(os.path.basename(binary)):
                    ids.append(build_id(binary))
                    sections = elf_sections(binary)
                    # Stripped as dh_strip strips: no symbol table, no
                    # debugging information, not the compilers' names.
                    self.assertEqual(sections & {".symtab", ".debug_info", ".comment"}, set(), sections)
                    self.assertIn(".gnu_debuglink", sections)
                    debug = os.path.join(unpacked, "usr", "lib", "debug", ".build-id", ids[-1][:2],
                                         ids[-1][2:] + ".debug")
                    self.assertEqual(build_id(debug), ids[-1])
                    sections = elf_sections(debug)
                    self.assertIn(".symtab", sections)
                    if debug_info:
                        self.assertIn(".debug_info", sections)
            self.assertEqual(sorted(deb_field(self.packages[package + "-dbgsym"], "Build-Ids").split()), sorted(ids))

    def test_each_package_has_the_licence_and_changelog_and_lints_clean(self):
        with open(os.path.join(REPO, "LICENSE"), encoding="utf-8") as f:
            holder, text = re.fullmatch(r"MIT License\n\nCopyright \(c\) ([^\n]+)\n\n(.*?)\n*", f.read(), re.S).groups()
        for package, deb in self.debs.items():
            with self.subTest(package):
                unpacked = os.path.join(self.dir, package)
                run(["dpkg-deb", "-x", deb, unpacked])
                doc = os.path.join(unpacked, "usr", "share", "doc", package)
                with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
                    header, files = f.read().rstrip("\n").split("\n\n")
                self.assertEqual(header.splitlines()[0],
                                 "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
                lines = files.splitlines()
                self.assertEqual(lines[:3], ["Files: *", "Copyright: " + holder, "License: Expat"])
                body = "\n".join("" if line == " ." else line[1:] for line in lines[3:])
                self.assertEqual(body, text)
                with gzip.open(os.path.join(doc, "changelog.gz"), "rt", encoding="utf-8") as f:
                    self.assertRegex(f.readline(), r"^sonvey \(%s\) " % re.escape(self.version))
        with self.subTest("lintian"):
            if not shutil.which("lintian"):
                self.fail("lintian is not installed (scripts/install-deps.sh --test installs it)")
            tags, rc, out = lintian_lines(self.packages.values())
            self.assertEqual((tags, rc), ([], 0), out)

    def dpkg(self, root, *args, refused=False):
        """dpkg on the installed root `root` alone, with its own database and
        log, so that the machine's own are never touched."""
        r = subprocess.run(["dpkg", "--root=" + root, "--log=" + os.path.join(root, "dpkg.log"), "--force-not-root",
                            *args], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, capture_output=True, timeout=60)
        out = (r.stdout + r.stderr).decode(errors="replace")
        if refused:
            self.assertNotEqual(r.returncode, 0, out)
            self.assertIn("dependency problems", out)
        else:
            self.assertEqual(r.returncode, 0, out)

    def clean_root(self, name):
        """An empty root whose dpkg database knows, at the machine's
        versions, only the packages that the two packages depend on, so that
        dpkg itself checks every dependency they list."""
        root = os.path.join(self.dir, name)
        admin = os.path.join(root, "var", "lib", "dpkg")
        os.makedirs(os.path.join(admin, "info"))
        os.makedirs(os.path.join(admin, "updates"))
        depends = set()
        for deb in self.debs.values():
            depends |= set(deb_relations(deb, "Depends"))
        entries = []
        for package in sorted(depends - {"sonvey"}):
            r = subprocess.run(["dpkg-query", "-W", "-f", "${Status}\t${Version}\t${Architecture}", package],
                               capture_output=True, timeout=30)
            status, version, arch = (r.stdout.decode().split("\t") + ["", "", ""])[:3]
            self.assertEqual(status, "install ok installed", "%s, which a package depends on, is not installed"
                             % package)
            entries.append("Package: %s\nStatus: install ok installed\nPriority: optional\nArchitecture: %s\n"
                           "Version: %s\nMaintainer: nobody <nobody@example.org>\nDescription: %s\n"
                           % (package, arch, version, package))
            open(os.path.join(admin, "info", package + ".list"), "w").close()
        with open(os.path.join(admin, "status"), "w", encoding="utf-8") as f:
            f.write("\n".join(entries))
        return root

    def test_installed_in_a_clean_root_it_plays_with_and_without_sonvey_ffmpeg(self):
        root = self.clean_root("root")
        program = os.path.join(root, "usr", "bin", "sonvey")
        # Where the package puts it: /usr/lib/sonvey, unless the build was
        # configured with a libdir of its own.
        [module] = [os.path.join(root, "usr", path) for path in deb_files(self.debs["sonvey-ffmpeg"])
                    if path.endswith("/sonvey-ffmpeg.so")]
        wav = self.audio("tone.wav", seconds=0.3, args=["-c:a", "pcm_s16le"])
        m4a = self.audio("tone.m4a", seconds=0.3, args=["-c:a", "aac"])
        with self.subTest("the module alone, without sonvey"):
            self.dpkg(self.clean_root("alone"), "--install", self.debs["sonvey-ffmpeg"], refused=True)
        with self.subTest("both"):
            self.dpkg(root, "--install", self.debs["sonvey"], self.debs["sonvey-ffmpeg"])
            self.assertEqual(run([program, "--version"]), "sonvey %s\n" % self.version)
            self.assertTrue(os.path.isfile(module))
            self.assert_plays(program, wav, m4a)
            # sonvey-ffmpeg needs it.
            self.dpkg(root, "--remove", "sonvey", refused=True)
            self.assertTrue(os.path.isfile(program))
        with self.subTest("sonvey alone"):
            self.dpkg(root, "--remove", "sonvey-ffmpeg")
            self.assertFalse(os.path.exists(module))
            self.assert_plays(program, wav)
            self.assert_cannot_open(program, m4a)
        with self.subTest("removed"):
            self.dpkg(root, "--remove", "sonvey")
            self.assertEqual(tree(os.path.join(root, "usr")), [])

    def test_installed_it_completes_in_a_zsh_with_debians_own_fpath(self):
        root = self.clean_root("root")
        self.dpkg(root, "--install", self.debs["sonvey"])
        # zsh -f reads no start-up file, so its fpath is the one Debian's zsh
        # is built with. The function must be in one of those directories
        # inside the root, and in none of them outside it, or the test could
        # not tell where it came from.
        fpath = run(["zsh", "-f", "-c", "print -l $fpath"]).split()
        self.assertIn("/usr/share/zsh/vendor-completions", fpath)
        self.assertEqual([d for d in fpath if os.path.exists(os.path.join(d, "_sonvey"))], [])
        pulse = self.start_pulse(sinks=CompletionTest.SINKS)
        env = {"PATH": os.path.join(root, "usr", "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "TERM": "dumb", "HOME": self.dirs["HOME"]}
        env.update(self.env(pulse=pulse))
        term = Terminal(["zsh", "-f", "-i"], env)
        self.addCleanup(term.close)
        # Each directory of that fpath inside the root before itself; the
        # prompt is written so that its echo does not look like it.
        term.write(b"fpath=(%s${^fpath} $fpath); autoload -U compinit; compinit -u; PS1='<''ok> '\r"
                   % root.encode())
        self.assertTrue(term.wait_for(b"<ok> ", scaled(10)), term.seen)
        term.assert_completes(self)

    def test_a_debian_revision_and_an_epoch_reach_every_package(self):
        # A package of the same program built again: its changelog's newest
        # entry gives the version, in a copy of the sources.
        source = os.path.join(self.dir, "source")
        shutil.copytree(REPO, source, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build*", "__pycache__"))
        version = "1:%s-2" % self.version
        changelog = os.path.join(source, "packaging", "changelog")
        with open(changelog, encoding="utf-8") as f:
            older = f.read()
        with open(changelog, "w", encoding="utf-8") as f:
            f.write("sonvey (%s) unstable; urgency=medium\n\n  * Built again with Debian's revision 2.\n\n"
                    " -- A Maintainer <maintainer@example.org>  Thu, 31 Dec 2026 12:00:00 +0000\n\n%s"
                    % (version, older))
        build = os.path.join(self.dir, "build")
        run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DSONVEY_TESTS=OFF"], timeout=120)
        run(["cmake", "--build", build, "-j4", "--target", "sonvey", "sonvey-alsa", "sonvey-ffmpeg", "man",
             "changelog"], timeout=600)
        packages = make_packages(build, os.path.join(self.dir, "out"))
        self.assertEqual(sorted(packages), sorted(self.packages))
        for package, deb in packages.items():
            with self.subTest(package):
                self.assertEqual(deb_field(deb, "Version"), version)
                serves = package[:-len("-dbgsym")] if package.endswith("-dbgsym") else None
                if serves or package == "sonvey-ffmpeg":
                    self.assertEqual(deb_relations(deb, "Depends")[serves or "sonvey"], "= " + version)
        with self.subTest("the changelog, no longer a native package's"):
            unpacked = os.path.join(self.dir, "unpacked")
            run(["dpkg-deb", "-x", packages["sonvey"], unpacked])
            doc = os.path.join(unpacked, "usr", "share", "doc", "sonvey")
            self.assertEqual(sorted(os.listdir(doc)), ["changelog.Debian.gz", "copyright"])
            with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt", encoding="utf-8") as f:
                self.assertEqual(f.readline(), "sonvey (%s) unstable; urgency=medium\n" % version)
        with self.subTest("lintian"):
            tags, rc, out = lintian_lines(packages.values())
            self.assertEqual((tags, rc), ([], 0), out)
        with self.subTest("the module of one build with the program of the other"):
            self.dpkg(self.clean_root("mixed"), "--install", self.debs["sonvey"], packages["sonvey-ffmpeg"],
                      refused=True)
        with self.subTest("both of the same build"):
            root = self.clean_root("both")
            self.dpkg(root, "--install", packages["sonvey"], packages["sonvey-ffmpeg"])
            self.assertEqual(run([os.path.join(root, "usr", "bin", "sonvey"), "--version"]),
                             "sonvey %s\n" % self.version)


if __name__ == "__main__":
    unittest.main()
