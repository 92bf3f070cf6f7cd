#!/usr/bin/env python3
"""The release's packages as a packager and a Windows user get them: the .deb passes lintian and
hardening-check and carries its licence, changelog and a README whose links resolve; the Windows
zip carries the licence, a README for Notepad and a peephole.exe whose version resource names it.

Usage: tests/package/test_packages.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR  (after cpack in each)
"""
import gzip
import os
import platform
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


VERSION = re.search(r"project\(peephole VERSION ([0-9.]+)",
                    read(os.path.join(ROOT, "CMakeLists.txt"))).group(1)
LICENSE = read(os.path.join(ROOT, "LICENSE"))
LINUX_BUILD = WINDOWS_BUILD = ""


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        arch = run("dpkg", "--print-architecture").stdout.strip()
        cls.deb = os.path.join(LINUX_BUILD, f"peephole_{VERSION}_{arch}.deb")
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.tmp.name], check=True)
        cls.doc = os.path.join(cls.tmp.name, "usr/share/doc/peephole")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_lintian_finds_no_error_or_warning(self):
        res = run("lintian", "--pedantic", "--display-info", "--fail-on", "error,warning",
                  self.deb)
        # What remains (information and pedantic tags) is shown, for the record.
        sys.stderr.write(res.stdout)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)

    def test_binary_is_hardened(self):
        # Debian 12's and 13's C library start files carry no CET mark, so no program linked
        # there shows control-flow protection, however it was compiled. Debian 13's
        # hardening-check also asks for branch protection, which only AArch64 has.
        options = ["--nocfprotection"]
        usage = run("hardening-check", "--help")
        usage = usage.stdout + usage.stderr
        if platform.machine() != "aarch64" and "--nobranchprotection" in usage:
            options.append("--nobranchprotection")
        res = run("hardening-check", *options, os.path.join(self.tmp.name, "usr/bin/peephole"))
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)

    def test_copyright_is_machine_readable_with_the_licence(self):
        text = read(os.path.join(self.doc, "copyright"))
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nCopyright: 2026 The Peephole authors\nLicense: Expat\n", text)
        body = text.split("License: Expat\n", 1)[1]
        unfolded = "\n".join("" if line == " ." else line[1:] for line in body.splitlines())
        self.assertIn(unfolded.strip(), LICENSE)
        self.assertIn("THE SOFTWARE IS PROVIDED \"AS IS\"", unfolded)

    def test_changelog_starts_with_this_version(self):
        with gzip.open(os.path.join(self.doc, "changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertEqual(first, f"peephole ({VERSION}) unstable; urgency=medium\n")

    def test_readme_links_only_to_installed_files(self):
        text = read(os.path.join(self.doc, "README.md"))
        self.assertIn("## Install", text)
        self.assertNotIn("DEVELOPING", text)
        links = re.findall(r"\]\(([^)\s]+)\)", text)
        self.assertTrue(links, "the README shows its screenshot")
        for link in links:
            if not re.match(r"[a-z]+:", link):
                self.assertTrue(os.path.isfile(os.path.join(self.doc, link.split("#")[0])),
                                f"README.md links to {link}, which is not installed")

    def test_readme_is_for_people_who_have_the_program(self):
        # Run as ./test runs it: with the source tree, so its top-level names are known.
        text = read(os.path.join(self.doc, "README.md"))
        installed = {name for _, _, files in os.walk(self.tmp.name) for name in files}
        source = ({n for n in os.listdir(ROOT) if not n.startswith(".")} | {"build"}) - installed
        blocks = re.findall(r"^```[^\n]*\n(.*?)^```", text, re.S | re.M)
        spans = re.findall(r"`([^`\n]+)`", re.sub(r"^```.*?^```", "", text, flags=re.S | re.M))
        words = [w for snippet in blocks + spans for w in re.split(r"[\s;&|()<>]+", snippet) if w]
        words += re.findall(r"(?<![\w.])\./[\w.-]+", text)
        for word in words:
            path = word[2:] if word.startswith("./") else word
            with self.subTest(word):
                self.assertNotIn(word, ("cmake", "cpack", "ctest", "ninja", "git"),
                                 "a command that builds from the source")
                if "/" in word and not word.startswith(("/", "~")):
                    self.assertNotIn(path.split("/")[0], source, "a path in the source tree")
        for path in re.findall(r"/usr/[\w./+-]*[\w+-]", text):
            with self.subTest(path):
                self.assertTrue(os.path.exists(self.tmp.name + path),
                                f"{path} is not in the package")


def version_strings(exe):
    """The fixed file version and the strings of the version resource of a PE file."""
    data = read(exe, "rb")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x20B, "PE32+"
    rsrc_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
    table = optional + optional_size
    if rsrc_rva == 0:
        return None, {}

    def offset(rva):
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if address <= rva < address + size:
                return rva - address + raw
        raise AssertionError(f"RVA {rva:#x} is in no section")

    base = offset(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, base + directory + 16 + 8 * i)

    def first_child(directory, wanted=None):
        for name, target in entries(directory):
            if wanted is None or name == wanted:
                return target & 0x7FFFFFFF
        return None

    version_type = first_child(0, 16)  # RT_VERSION
    if version_type is None:
        return None, {}
    language = first_child(first_child(version_type))
    rva, size = struct.unpack_from("<II", data, base + language)
    res = data[offset(rva):offset(rva) + size]

    def block(pos):
        length, value_length, kind = struct.unpack_from("<HHH", res, pos)
        end, key_start = pos + length, pos + 6
        key_end = key_start
        while res[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = res[key_start:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = res[value_start:value_start + value_size]
        children, child = [], (value_start + value_size + 3) & ~3
        while child < end:
            children.append(block(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = block(0)
    assert key == "VS_VERSION_INFO"
    signature, _, ms, ls = struct.unpack_from("<IIII", fixed)
    assert signature == 0xFEEF04BD
    file_version = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for name, _, tables, _ in children:
        if name == "StringFileInfo":
            for _, _, values, _ in tables:
                for k, v, _, _ in values:
                    strings[k] = v.decode("utf-16-le").rstrip("\0")
    return file_version, strings


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.name = f"peephole-{VERSION}-win64"
        cls.zip = zipfile.ZipFile(os.path.join(WINDOWS_BUILD, cls.name + ".zip"))
        cls.addClassCleanup(cls.zip.close)

    def read(self, name):
        return self.zip.read(f"{self.name}/{name}")

    def test_holds_the_program_its_readme_and_its_licence(self):
        files = {n for n in self.zip.namelist() if not n.endswith("/")}
        self.assertEqual(files, {f"{self.name}/{n}"
                                 for n in ("peephole.exe", "README.txt", "LICENSE.txt")})

    def test_texts_have_windows_line_endings(self):
        for name in ("README.txt", "LICENSE.txt"):
            text = self.read(name)
            with self.subTest(name):
                self.assertTrue(text.endswith(b"\r\n"))
                self.assertNotIn(b"\n", text.replace(b"\r\n", b""))
        self.assertEqual(self.read("LICENSE.txt").decode().replace("\r\n", "\n"), LICENSE)
        readme = self.read("README.txt").decode()
        self.assertIn(f"Peephole {VERSION} for Windows", readme)

    def test_exe_names_itself_and_its_version(self):
        with tempfile.TemporaryDirectory() as tmp:
            exe = self.zip.extract(f"{self.name}/peephole.exe", tmp)
            file_version, strings = version_strings(exe)
        self.assertIsNotNone(file_version, "peephole.exe has no version resource")
        numbers = tuple(int(n) for n in VERSION.split("."))
        self.assertEqual(file_version, numbers + (0,) * (4 - len(numbers)))
        self.assertEqual(strings.get("ProductName"), "Peephole")
        self.assertEqual(strings.get("FileVersion"), VERSION)
        self.assertEqual(strings.get("ProductVersion"), VERSION)
        self.assertEqual(strings.get("OriginalFilename"), "peephole.exe")
        self.assertIn("MIT", strings.get("LegalCopyright", ""))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    LINUX_BUILD, WINDOWS_BUILD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
