#!/usr/bin/env python3
"""tools/windows-zip and tools/windows-installer on a stand-in fendrel.exe and
a folder of tiny made-up Debian source packages that hold the licence texts
they read; tools/codesign with a throw-away code-signing CA.

    windows_zip_test.py <source folder>
"""
import hashlib
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

SOURCE = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
TOOL = os.path.join(SOURCE or ".", "tools", "windows-zip")
EPOCH = "1700000000"  # 2023-11-14 22:13:20 UTC


def load_tool():
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    loader = importlib.machinery.SourceFileLoader("windows_zip", TOOL)
    spec = importlib.util.spec_from_loader("windows_zip", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def write_tarball(path, top, files):
    mode = "w:xz" if path.endswith(".xz") else "w:gz"
    with tarfile.open(path, mode) as tar:
        for name, text in sorted(files.items()):
            data = text.encode()
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def write_package(sources, package, version, orig, top, files, fetched=False, debian_files=None):
    """A .dsc naming an orig tarball (made here) and a Debian tarball (made
    here too when its files are given)."""
    debian = f"{package}_{version}.debian.tar.xz"
    if debian_files is not None:
        write_tarball(os.path.join(sources, debian), "debian", debian_files)
    with open(os.path.join(sources, f"{package}_{version}.dsc"), "w") as f:
        f.write("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n"
                f"Format: 3.0 (quilt)\nSource: {package}\nVersion: {version}\n"
                "Checksums-Sha256:\n"
                f" {'0' * 64} 1 {orig}\n {'0' * 64} 1 {debian}\n"
                f"Files:\n {'0' * 32} 1 {orig}\n {'0' * 32} 1 {debian}\n"
                "\n-----BEGIN PGP SIGNATURE-----\nFiles:\n 0 1 ../not-this\n")
    if files is not None:
        write_tarball(os.path.join(sources, orig), top, files)
    if fetched:
        with open(os.path.join(sources, f"{package}.fetched"), "w") as f:
            f.write(f"{version} {version}\n")


def qt_files(tool):
    """Qt's two licences and an attribution (with a licence file) for every
    folder the tool reads, each text naming where it came from."""
    files = {
        "LICENSES/LGPL-3.0-only.txt": "fake LGPL-3.0 of Qt\n",
        "LICENSES/GPL-3.0-only.txt": "fake GPL-3.0 of Qt\n",
        "LICENSES/MIT.txt": "not wanted\n",
    }
    for folder, ids in tool.QT_THIRD_PARTY:
        entries = []
        for n, ident in enumerate(sorted(ids) if ids else [os.path.basename(folder)]):
            entries.append({"Id": ident, "Name": f"Part {ident}", "Version": "1.0",
                            "License": "Made-up", "LicenseFile": f"LICENSE-{n}",
                            "Copyright": f"Copyright {ident}\nsecond line"})
            files[f"{folder}/LICENSE-{n}"] = f"licence of {ident}\n"
        if ids:  # a folder the tool takes some entries of has others it leaves
            entries.append({"Id": "unused-part", "Name": "Unused", "LicenseFile": "LICENSE-u"})
            files[f"{folder}/LICENSE-u"] = "licence of an unused part\n"
        # Qt writes line breaks inside its strings: keep that in the fixture.
        files[f"{folder}/qt_attribution.json"] = json.dumps(entries, indent=1).replace("\\n", "\n")
    return files


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kwargs)


def make_pki(folder):
    """A throw-away CA, a code-signing certificate it issued (PEM, and PKCS#12
    under a password read from a file), and a second CA that issued nothing."""
    os.makedirs(folder)
    p = lambda name: os.path.join(folder, name)
    for ca in ("ca", "other-ca"):
        r = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p(ca + ".key"),
                 "-out", p(ca + ".pem"), "-days", "2", "-subj", f"/CN=Throw-away {ca}",
                 "-addext", "basicConstraints=critical,CA:true",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        assert r.returncode == 0, r.stderr
    with open(p("ext.cnf"), "w") as f:
        f.write("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    with open(p("pass.txt"), "w") as f:
        f.write("a password\n")
    for cmd in (
        ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("signer.key"),
         "-out", p("signer.csr"), "-subj", "/CN=Korvant (test)"],
        ["openssl", "x509", "-req", "-in", p("signer.csr"), "-CA", p("ca.pem"), "-CAkey",
         p("ca.key"), "-CAcreateserial", "-out", p("signer.pem"), "-days", "2",
         "-extfile", p("ext.cnf")],
        ["openssl", "pkcs12", "-export", "-inkey", p("signer.key"), "-in", p("signer.pem"),
         "-certfile", p("ca.pem"), "-out", p("signer.p12"), "-passout", "file:" + p("pass.txt")],
    ):
        r = run(cmd)
        assert r.returncode == 0, r.stderr
    return p


def verifies(path, ca):
    return run(["osslsigncode", "verify", "-CAfile", ca, "-in", path]).returncode == 0


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0xFF]))


class WindowsZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = load_tool()
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            cls.version = re.search(r"project\(fendrel VERSION ([0-9.]+) ", f.read()).group(1)
        cls.tmp = tempfile.mkdtemp(prefix="windows-zip-test-")
        cls.sources = os.path.join(cls.tmp, "sources")
        os.mkdir(cls.sources)
        s = cls.sources
        # curl: two versions fetched at some time; the .fetched file names the built one.
        write_package(s, "curl", "7.88.1-10", "curl_7.88.1.orig.tar.gz", "curl-7.88.1",
                      {"COPYING": "curl licence text\n", "docs/COPYING": "wrong\n"}, fetched=True)
        write_package(s, "curl", "7.74.0-1", "curl_7.74.0.orig.tar.gz", "curl-7.74.0",
                      {"README": "no licence here\n"})
        write_package(s, "openssl", "3.0.20-1", "openssl_3.0.20.orig.tar.gz", "openssl-3.0.20",
                      {"LICENSE.txt": "Apache licence of OpenSSL\n"})
        write_package(s, "pcre2", "10.42-1", "pcre2_10.42.orig.tar.gz", "pcre2-10.42",
                      {"LICENCE": "PCRE2 LICENCE text\n", "COPYING": "see LICENCE\n"})
        write_package(s, "fmtlib", "9.1.0+ds1-2", "fmtlib_9.1.0+ds1.orig.tar.gz",
                      "fmtlib-9.1.0+ds1", {"LICENSE.rst": "fmt licence text\n"})
        write_package(s, "nlohmann-json3", "3.11.2-2", "nlohmann-json3_3.11.2.orig.tar.gz",
                      "json-3.11.2", {"LICENSE.MIT": "MIT licence of JSON\n"})
        # The sound libraries: libsoxr and libebur128 with a source file's
        # notice; libebur128 without its Debian part, as the registry serves it.
        for package, version, top, members in [
            ("libsndfile", "1.2.0-1", "libsndfile-1.2.0", {"COPYING": "LGPL of libsndfile\n"}),
            ("mpg123", "1.31.2-1", "mpg123-1.31.2", {"COPYING": "terms of mpg123\n"}),
            ("lame", "3.100-6", "lame-3.100", {"COPYING": "LGPL of LAME\n"}),
            ("libsoxr", "0.1.3-4", "soxr-0.1.3-Source",
             {"LICENCE": "soxr notice\n", "COPYING.LGPL": "LGPL of soxr\n",
              "src/pffft.c": "/* from bitbucket */\n\n/* Copyright (c) 2013 pffft\n"
                             "   FFTPACK terms */\n\nint code_not_wanted;\n"}),
            ("flac", "1.4.2+ds-2", "flac-1.4.2", {"COPYING.Xiph": "Xiph terms of FLAC\n"}),
            ("libogg", "1.3.5-3", "libogg-1.3.5", {"COPYING": "Xiph terms of Ogg\n"}),
            ("libvorbis", "1.3.7-1", "libvorbis-1.3.7", {"COPYING": "Xiph terms of Vorbis\n"}),
            ("opus", "1.3.1-3", "opus-1.3.1", {"COPYING": "terms of Opus\n"}),
            ("libebur128", "1.2.6-1", "libebur128-1.2.6",
             {"COPYING": "MIT of ebur128\n",
              "ebur128/queue/sys/queue.h": "/*\n * Copyright (c) 1991 Berkeley\n */\n#define Q\n"}),
            ("libsdl2", "2.26.5+dfsg-1", "SDL2-2.26.5", {"LICENSE.txt": "zlib terms of SDL\n"}),
        ]:
            upstream = version.rsplit("-", 1)[0]
            write_package(s, package, version, f"{package}_{upstream}.orig.tar.gz", top, members,
                          debian_files=None if package == "libebur128" else
                          {"copyright": f"Files: *\nLicense: of {package}\n"})
        write_package(s, "qt6-base", "6.4.2+dfsg-10", "qt6-base_6.4.2+dfsg.orig.tar.xz",
                      "qtbase-everywhere-src-6.4.2", qt_files(cls.tool), fetched=True)

        cls.docs = os.path.join(cls.tmp, "docs")
        for d in ("doc/gcc-mingw-w64-base", "doc/mingw-w64-common", "common-licenses"):
            os.makedirs(os.path.join(cls.docs, d))
        with open(os.path.join(cls.docs, "doc/gcc-mingw-w64-base/copyright"), "w") as f:
            f.write("GCC is free software.\n\nGCC RUNTIME LIBRARY EXCEPTION\n\nVersion 3.1\n"
                    "fake exception text\nrequirements of the license of GCC.\n\n"
                    "libquadmath: not wanted\n")
        with open(os.path.join(cls.docs, "common-licenses/GPL-3"), "w") as f:
            f.write("fake GPL-3 text\n")
        with open(os.path.join(cls.docs, "doc/mingw-w64-common/copyright"), "w") as f:
            f.write("Files: mingw-w64-libraries/winpthreads/*\nLicense: expat\n fake notice\n"
                    "Copyright: 2010 Rico Sch\u00fcller\n")

        cls.exe = os.path.join(cls.tmp, "fendrel.exe")
        with open(cls.exe, "wb") as f:
            f.write(b"MZ\x90\x00" + b"\x00" * 60 + f"Korvant-Fendrel/{cls.version} ".encode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_tool(self, out, exe=None, sources=None, docs=None, epoch=EPOCH):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        return subprocess.run(
            [sys.executable, TOOL, exe or self.exe, out, "--sources", sources or self.sources,
             "--system-docs", docs or self.docs],
            capture_output=True, text=True, env=env, timeout=120)

    def out_dir(self):
        return tempfile.mkdtemp(dir=self.tmp)

    def test_the_zip_holds_the_program_readme_and_licences(self):
        out = self.out_dir()
        r = self.run_tool(out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        top = f"Korvant-Fendrel-{self.version}"
        path = os.path.join(os.path.realpath(out), f"{top}-windows-x64.zip")
        with open(path, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(r.stdout, f"{sha}  {path}\n")
        self.assertEqual(os.listdir(out), [os.path.basename(path)])  # no temporary left

        licences = ["GCC-runtime-GPL-3.0-with-exception.txt", "MinGW-w64-runtime.txt",
                    "OpenSSL-Apache-2.0.txt", "PCRE2.txt", "Qt-GPL-3.0.txt", "Qt-LGPL-3.0.txt",
                    "Qt-SOURCE.txt", "Qt-third-party.txt", "curl.txt", "fmt.txt",
                    "nlohmann-json-MIT.txt", "Sound-SOURCE.txt"] + [
                        entry[0] for entry in self.tool.SOUND_LICENCES]
        licences.sort()
        want = sorted([f"{top}/", f"{top}/README.txt", f"{top}/fendrel.exe", f"{top}/licenses/"] +
                      [f"{top}/licenses/{n}" for n in licences])
        with zipfile.ZipFile(path) as z:
            self.assertEqual(z.namelist(), want)
            self.assertIsNone(z.testzip())
            for info in z.infolist():
                self.assertEqual(info.date_time, (2023, 11, 14, 22, 13, 20), info.filename)
                if not info.is_dir():
                    self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
            with open(self.exe, "rb") as f:
                self.assertEqual(z.read(f"{top}/fendrel.exe"), f.read())
            raw = {n: z.read(f"{top}/licenses/{n}") for n in licences}
            texts = {n: data.decode("utf-8-sig") for n, data in raw.items()}
            readme = z.read(f"{top}/README.txt").decode()

        for name, text in [("README.txt", readme)] + list(texts.items()):
            self.assertNotIn("\n", text.replace("\r\n", ""), f"{name}: a line end without CR")
            self.assertTrue(text.strip(), name)
            self.assertNotRegex(text, r"@[A-Z_]+@", name)
        self.assertIn(f"Korvant Fendrel {self.version} for Windows\r\n", readme)
        self.assertIn("Run anyway", readme)

        # Each licence is the text of its own package's member, under a line
        # naming what it covers.
        for name, top, part in [
            ("curl.txt", "libcurl 7.88.1", "curl licence text"),
            ("OpenSSL-Apache-2.0.txt", "OpenSSL (libcrypto) 3.0.20", "Apache licence of OpenSSL"),
            ("PCRE2.txt", "PCRE2 10.42", "PCRE2 LICENCE text"),
            ("fmt.txt", "fmt 9.1.0", "fmt licence text"),
            ("nlohmann-json-MIT.txt", "JSON for Modern C++ (nlohmann-json) 3.11.2",
             "MIT licence of JSON"),
            ("Qt-LGPL-3.0.txt", "Qt 6.4.2", "fake LGPL-3.0 of Qt"),
            ("Qt-GPL-3.0.txt", "Qt 6.4.2", "fake GPL-3.0 of Qt"),
        ]:
            self.assertTrue(texts[name].startswith(top + "\r\n"), texts[name])
            self.assertTrue(texts[name].endswith("\r\n\r\n" + part + "\r\n"), texts[name])
        gcc = texts["GCC-runtime-GPL-3.0-with-exception.txt"]
        self.assertIn("fake exception text", gcc)
        self.assertIn("fake GPL-3 text", gcc)
        self.assertNotIn("libquadmath", gcc)
        self.assertIn("winpthreads", texts["MinGW-w64-runtime.txt"])
        # Beyond ASCII, a byte order mark tells every Notepad the text is UTF-8.
        self.assertTrue(raw["MinGW-w64-runtime.txt"].startswith(b"\xef\xbb\xbf"))
        self.assertIn("Sch\u00fcller\r\n", texts["MinGW-w64-runtime.txt"])
        self.assertTrue(raw["curl.txt"].startswith(b"libcurl"))

        # The sound libraries: licence files whole, a source file's notice
        # alone, then Debian's record of each file, where it was served.
        soxr = texts["libsoxr.txt"]
        self.assertTrue(soxr.startswith("SoX Resampler (libsoxr) 0.1.3\r\n"), soxr)
        for part in ("soxr notice", "LGPL of soxr", "From src/pffft.c:",
                     "/* Copyright (c) 2013 pffft\r\n   FFTPACK terms */", "License: of libsoxr"):
            self.assertIn(part, soxr)
        self.assertNotIn("code_not_wanted", soxr)
        self.assertNotIn("bitbucket", soxr)
        ebur = texts["libebur128.txt"]
        self.assertIn("Copyright (c) 1991 Berkeley", ebur)
        self.assertNotIn("debian/copyright", ebur)
        self.assertNotIn("#define", ebur)
        sound = texts["Sound-SOURCE.txt"]
        self.assertIn("libsndfile 1.2.0 (GNU LGPL): libsndfile.txt\r\n", sound)
        self.assertIn("https://deb.debian.org/debian/pool/main/libs/libsndfile/"
                      "libsndfile_1.2.0-1.dsc\r\n", sound)
        self.assertIn("https://deb.debian.org/debian/pool/main/m/mpg123/mpg123_1.31.2.orig.tar.gz",
                      sound)
        self.assertIn("libebur128 1.2.6: libebur128.txt\r\n", sound)
        self.assertEqual(sound.count("Built from the upstream tarball alone"), 1)
        self.assertIn(f"name the version, {self.version}.", sound)

        third = texts["Qt-third-party.txt"]
        for folder, ids in self.tool.QT_THIRD_PARTY:
            for ident in ids or [os.path.basename(folder)]:
                self.assertIn(f"Part {ident}\r\n", third)
                self.assertIn(f"licence of {ident}\r\n", third)
                self.assertIn(f"Copyright {ident}\r\nsecond line", third)
        self.assertNotIn("unused", third)

        source = texts["Qt-SOURCE.txt"]
        pool = "https://deb.debian.org/debian/pool/main/q/qt6-base/"
        for n in ["qt6-base_6.4.2+dfsg-10.dsc", "qt6-base_6.4.2+dfsg.orig.tar.xz",
                  "qt6-base_6.4.2+dfsg-10.debian.tar.xz"]:
            self.assertIn(pool + n + "\r\n", source)
        self.assertNotIn("not-this", source)
        self.assertIn("https://download.qt.io/archive/qt/6.4/6.4.2/", source)
        self.assertIn("-DFEATURE_network=OFF", source)
        self.assertIn("4(d)(0)", source)

    def test_the_installer_and_authenticode(self):
        """A real PE (MinGW) signed with PKCS#12 and with PEM; the installer
        made around it and signed, its uninstaller signed inside it; each
        checked against the CA that issued the certificate, and an altered byte
        or another CA fails the check."""
        pki = make_pki(os.path.join(self.tmp, "pki"))
        work = tempfile.mkdtemp(dir=self.tmp)
        c = os.path.join(work, "probe.c")
        with open(c, "w") as f:
            f.write(f'int main(void) {{ return *"Korvant-Fendrel/{self.version} " == 0; }}\n')
        exe = os.path.join(work, "fendrel.exe")
        r = run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-static", c, "-o", exe])
        self.assertEqual(r.returncode, 0, r.stderr)
        codesign = os.path.join(SOURCE, "tools", "codesign")

        # Checked against another CA: refused, and the file stays unsigned.
        with open(exe, "rb") as f:
            unsigned = f.read()
        r = run([codesign, "--cert", pki("signer.p12"), "--pass-file", pki("pass.txt"),
                 "--ca", pki("other-ca.pem"), exe])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("does not verify", r.stderr)
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), unsigned)
        self.assertEqual(sorted(os.listdir(work)), ["fendrel.exe", "probe.c"])

        # PKCS#12 with its password from a file.
        r = run([codesign, "--cert", pki("signer.p12"), "--pass-file", pki("pass.txt"),
                 "--ca", pki("ca.pem"), exe])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(verifies(exe, pki("ca.pem")))
        self.assertFalse(verifies(exe, pki("other-ca.pem")))
        altered = exe + ".altered.exe"
        shutil.copy(exe, altered)
        flip_byte(altered, 1024)
        self.assertFalse(verifies(altered, pki("ca.pem")))

        # The installer: PEM certificate and key.
        out = self.out_dir()
        r = run([sys.executable, os.path.join(SOURCE, "tools", "windows-installer"), exe, out,
                 "--sources", self.sources, "--system-docs", self.docs,
                 "--sign-cert", pki("signer.pem"), "--sign-key", pki("signer.key"),
                 "--sign-ca", pki("ca.pem")])
        self.assertEqual(r.returncode, 0, r.stderr)
        setup = os.path.join(os.path.realpath(out),
                             f"Korvant-Fendrel-{self.version}-windows-x64-setup.exe")
        with open(setup, "rb") as f:
            data = f.read()
        self.assertEqual(r.stdout, f"{hashlib.sha256(data).hexdigest()}  {setup}\n")
        self.assertEqual(os.listdir(out), [os.path.basename(setup)])
        self.assertTrue(verifies(setup, pki("ca.pem")))
        shutil.copy(setup, altered)
        flip_byte(altered, len(data) // 2)
        self.assertFalse(verifies(altered, pki("ca.pem")))

        # Refused: a key inside the repository, a file that is no program, a
        # PEM certificate without its key.
        for args, why in [
            (["--cert", os.path.join(SOURCE, "CMakeLists.txt"), exe], "inside the repository"),
            (["--cert", pki("signer.p12"), "--pass-file", pki("pass.txt"), pki("pass.txt")],
             "not a Windows program"),
            (["--cert", pki("signer.pem"), exe], "needs --key"),
        ]:
            r = run([codesign] + args)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn(why, r.stderr)

    def test_two_runs_give_the_same_bytes(self):
        a, b = self.out_dir(), self.out_dir()
        os.utime(self.exe, (1, 1))
        first = self.run_tool(a)
        os.utime(self.exe, None)
        second = self.run_tool(b)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(first.stdout.split()[0], second.stdout.split()[0])
        # Without SOURCE_DATE_EPOCH the last commit's time serves, as fixed.
        c, d = self.run_tool(a, epoch=None), self.run_tool(b, epoch=None)
        self.assertEqual(c.returncode, 0, c.stderr)
        self.assertEqual(c.stdout.split()[0], d.stdout.split()[0])
        self.assertNotEqual(c.stdout.split()[0], first.stdout.split()[0])

    def test_refusals(self):
        def missing_exe(sources, docs, exe):
            os.unlink(exe)

        def not_windows(sources, docs, exe):
            with open(exe, "wb") as f:
                f.write(b"\x7fELF\x02\x01\x01")

        def exe_is_folder(sources, docs, exe):
            os.unlink(exe)
            os.mkdir(exe)

        def remove_member(package, orig, top, files):
            def change(sources, docs, exe):
                write_tarball(os.path.join(sources, orig), top, files)
            return change

        def unlink(rel):
            return lambda sources, docs, exe: os.unlink(os.path.join(docs, rel))

        def dsc_with_path(sources, docs, exe):
            p = os.path.join(sources, "pcre2_10.42-1.dsc")
            with open(p) as f:
                text = f.read()
            with open(p, "w") as f:
                f.write(text.replace(" pcre2_10.42.orig.tar.gz", " ../../pcre2_10.42.orig.tar.gz"))

        def second_dsc(sources, docs, exe):
            shutil.copy(os.path.join(sources, "fmtlib_9.1.0+ds1-2.dsc"),
                        os.path.join(sources, "fmtlib_9.1.0+ds1-3.dsc"))

        def qt_attribution_missing(sources, docs, exe):
            files = qt_files(self.tool)
            del files["src/3rdparty/zlib/qt_attribution.json"]
            write_tarball(os.path.join(sources, "qt6-base_6.4.2+dfsg.orig.tar.xz"),
                          "qtbase-everywhere-src-6.4.2", files)

        def qt_licence_missing(sources, docs, exe):
            files = qt_files(self.tool)
            del files["src/3rdparty/libpng/LICENSE-0"]
            write_tarball(os.path.join(sources, "qt6-base_6.4.2+dfsg.orig.tar.xz"),
                          "qtbase-everywhere-src-6.4.2", files)

        def no_sources(sources, docs, exe):
            shutil.rmtree(sources)

        # (what is wrong, the change, words of the refusal)
        cases = [
            ("missing exe", missing_exe, "no program at"),
            ("not a PE file", not_windows, "not a Windows program"),
            ("exe is a folder", exe_is_folder, "is a folder"),
            ("curl without COPYING",
             remove_member("curl", "curl_7.88.1.orig.tar.gz", "curl-7.88.1",
                           {"docs/COPYING": "elsewhere\n"}), "no licence text COPYING"),
            ("empty fmt licence",
             remove_member("fmtlib", "fmtlib_9.1.0+ds1.orig.tar.gz", "fmtlib-9.1.0+ds1",
                           {"LICENSE.rst": " \n"}), "LICENSE.rst in fmtlib_9.1.0+ds1.orig.tar.gz is empty"),
            ("Qt without its LGPL",
             remove_member("qt6-base", "qt6-base_6.4.2+dfsg.orig.tar.xz",
                           "qtbase-everywhere-src-6.4.2", {"LICENSES/GPL-3.0-only.txt": "x\n"}),
             "no licence text LICENSES/LGPL-3.0-only.txt"),
            ("Qt attribution missing", qt_attribution_missing, "src/3rdparty/zlib/qt_attribution.json"),
            ("Qt third-party licence missing", qt_licence_missing, "src/3rdparty/libpng/LICENSE-0"),
            ("no GPL-3", unlink("common-licenses/GPL-3"), "no GPL-3 text"),
            ("no GCC exception", unlink("doc/gcc-mingw-w64-base/copyright"),
             "no GCC Runtime Library Exception"),
            ("no winpthreads notice", unlink("doc/mingw-w64-common/copyright"),
             "no winpthreads notice"),
            ("dsc names a path", dsc_with_path, "names a file with a path"),
            ("two fmt versions, none named", second_dsc, "several fmtlib source packages"),
            ("no sources folder", no_sources, "no source package folder"),
        ]
        for what, change, words in cases:
            with self.subTest(what):
                work = tempfile.mkdtemp(dir=self.tmp)
                sources = shutil.copytree(self.sources, os.path.join(work, "sources"))
                docs = shutil.copytree(self.docs, os.path.join(work, "docs"))
                exe = shutil.copy(self.exe, os.path.join(work, "fendrel.exe"))
                change(sources, docs, exe)
                out = os.path.join(work, "out")
                r = self.run_tool(out, exe=exe, sources=sources, docs=docs)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("windows-zip: refused: "), lines[0])
                self.assertIn(words, lines[0])
                self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])


if __name__ == "__main__":
    if SOURCE is None:
        sys.exit("usage: windows_zip_test.py <source folder>")
    unittest.main(verbosity=2)
