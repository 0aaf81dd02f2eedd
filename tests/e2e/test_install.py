"""The installed program: `cmake --install` of the test build into a throwaway prefix, and the
user-level install under the test user's home.

Checks what a desktop relies on: every file in its place and nothing else, the launcher and
the metadata clean under the desktop's own validators and naming one application id, the
icons real images of the sizes their folders name, the program started through its link in
bin/ finding its data files in lib/verarovuv/, and a start through the launcher's Exec line
giving a login window whose class is the launcher's StartupWMClass.
"""

import configparser
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

import harness

SEPARATOR = "=" * 60
ICON_SIZES = (48, 64, 128, 256)
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def build_dir():
    return os.environ.get("VERAROVUV_BUILD_DIR") or os.path.dirname(harness.bin_dir())


def app_id():
    """The id compiled into the program (its window class)."""
    with open(os.path.join(build_dir(), "generated", "base", "build_settings.h")) as f:
        return re.search(r'APP_ID\[\] = "([^"]+)"', f.read()).group(1)


def project_version():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


def catalogue():
    with open(os.path.join(harness.source_dir(), "resources", "languages.json"),
              encoding="utf-8") as f:
        return json.load(f)


def install(prefix):
    r = subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix],
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError(f"cmake --install failed: {r.stdout}\n{r.stderr}")


def expected_files(aid):
    """Every file and link an install lays out, relative to its prefix."""
    files = {f"lib/verarovuv/{n}" for n in
             ("verarovuv", "languages.json", "favicon.ico", "xray", "geoip.dat", "geosite.dat")}
    files |= {"bin/verarovuv", f"share/applications/{aid}.desktop",
              f"share/metainfo/{aid}.metainfo.xml",
              f"share/icons/hicolor/scalable/apps/{aid}.svg", "share/man/man1/verarovuv.1.gz"}
    files |= {f"share/icons/hicolor/{s}x{s}/apps/{aid}.png" for s in ICON_SIZES}
    # The status indicator's, one for each state of the connection.
    files |= {f"share/icons/hicolor/symbolic/apps/{aid}-{state}-symbolic.svg"
              for state in ("connected", "disconnected", "lost")}
    return files


def tree(root):
    found = set()
    for base, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            found.add(os.path.relpath(os.path.join(base, name), root))
    return found


def read_launcher(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser["Desktop Entry"]


def exec_argv(line):
    """The argument vector of a launcher's Exec value (quoting rules of the Desktop Entry
    format; the launcher uses no field codes)."""
    argv, word, quoted, i, started = [], "", False, 0, False
    while i < len(line):
        c = line[i]
        if quoted:
            if c == "\\" and i + 1 < len(line) and line[i + 1] in '"`$\\':
                word += line[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                word += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                argv.append(word)
            word, started = "", False
        else:
            word += c
            started = True
        i += 1
    if started:
        argv.append(word)
    return [w.replace("%%", "%") for w in argv]


def png_image(path):
    """(width, height, colour type, rows of RGBA tuples) of an 8-bit RGBA PNG without
    interlacing, the kind make_icon.py writes; only the None filter is expected."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, header, idat = 8, None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert crc == zlib.crc32(kind + body), f"{path}: bad CRC in {kind}"
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    raw = zlib.decompress(idat)
    stride = 1 + 4 * width
    assert depth == 8 and len(raw) == stride * height, path
    rows = []
    for y in range(height):
        line = raw[y * stride:(y + 1) * stride]
        assert line[0] == 0, f"{path}: filter {line[0]}"
        rows.append([tuple(line[1 + 4 * x:5 + 4 * x]) for x in range(width)])
    return width, height, colour, rows


class InstalledLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="verarovuv-prefix-")
        os.chmod(cls.prefix, 0o755)
        install(cls.prefix)
        cls.aid = app_id()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_every_file_in_its_place(self):
        self.assertEqual(tree(self.prefix), expected_files(self.aid))
        self.assertEqual(os.readlink(self.path("bin/verarovuv")), "../lib/verarovuv/verarovuv")
        for name in ("verarovuv", "xray"):
            self.assertTrue(os.access(self.path(f"lib/verarovuv/{name}"), os.X_OK), name)
        # The data files are the shipped ones; the core is the stand-in in this build.
        sources = {"languages.json": "resources/languages.json",
                   "favicon.ico": "resources/favicon.ico",
                   "geoip.dat": "tools/xray_standin/geoip.dat",
                   "geosite.dat": "tools/xray_standin/geosite.dat"}
        for name, src in sources.items():
            with self.subTest(name), open(self.path(f"lib/verarovuv/{name}"), "rb") as a, \
                    open(os.path.join(harness.source_dir(), src), "rb") as b:
                self.assertEqual(a.read(), b.read())
        for path in tree(self.prefix):
            mode = os.lstat(self.path(path)).st_mode
            self.assertTrue(mode & 0o004, f"{path} is not readable by every user")

    def test_launcher_is_valid_and_names_the_program(self):
        launcher = self.path(f"share/applications/{self.aid}.desktop")
        r = subprocess.run(["desktop-file-validate", launcher], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        entry = read_launcher(launcher)
        names = catalogue()
        expected = {"Type": "Application", "Name": names["en"]["app_title"],
                    "Name[zh_CN]": names["zh"]["app_title"], "Icon": self.aid,
                    "Categories": "Network;", "StartupWMClass": self.aid, "Terminal": "false"}
        self.assertEqual({k: entry.get(k) for k in expected}, expected)
        self.assertTrue(entry.get("Comment"))
        self.assertTrue(entry.get("Comment[zh_CN]"))
        self.assertEqual(exec_argv(entry["Exec"]), [self.path("lib/verarovuv/verarovuv")])

    def test_metadata_is_valid_and_describes_this_version_in_both_languages(self):
        metainfo = self.path(f"share/metainfo/{self.aid}.metainfo.xml")
        r = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"\b[EW]: ", r.stdout)
        root = ET.parse(metainfo).getroot()
        self.assertEqual(root.findtext("id"), self.aid)
        self.assertEqual(root.find("launchable").attrib, {"type": "desktop-id"})
        self.assertEqual(root.findtext("launchable"), f"{self.aid}.desktop")
        self.assertEqual([r.get("version") for r in root.iter("release")], [project_version()])
        self.assertIsNotNone(root.find("content_rating"))
        for tag in ("summary", "description/p"):
            langs = {e.get(XML_LANG) for e in root.findall(tag)}
            self.assertEqual(langs, {None, "zh-CN"}, tag)

    def test_icons_are_images_of_their_folder_sizes(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                w, h, colour, rows = png_image(
                    self.path(f"share/icons/hicolor/{size}x{size}/apps/{self.aid}.png"))
                self.assertEqual((w, h, colour), (size, size, 6))
                self.assertEqual(rows[0][0][3], 0)  # outside the shield: transparent
                self.assertEqual(rows[size // 2][size // 8][3], 255)  # on the shield
                self.assertEqual(rows[size // 2][size // 2], (255, 255, 255, 255))  # keyhole
        svg = ET.parse(self.path(f"share/icons/hicolor/scalable/apps/{self.aid}.svg")).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertTrue(svg.get("viewBox"))

    def test_start_through_the_link_finds_the_installed_data_files(self):
        # A marker in the installed catalogue shows that the program read this one, beside
        # its own file in lib/verarovuv/, and not one beside the link or in the build tree.
        installed = self.path("lib/verarovuv/languages.json")
        with open(installed, "rb") as f:
            original = f.read()
        def restore():
            with open(installed, "wb") as f:
                f.write(original)
        self.addCleanup(restore)
        table = catalogue()
        marker = "installed catalogue: " + table["zh"]["messages"]["err_no_display"]
        table["zh"]["messages"]["err_no_display"] = marker
        with open(installed, "w", encoding="utf-8") as f:
            json.dump(table, f, ensure_ascii=False)
        with harness.Session() as s:
            p = s.start(program=self.path("bin/verarovuv"), env={"LANG": "zh_CN.UTF-8"},
                        unset=["DISPLAY"])
            self.assertEqual(p.wait(15), 1, p.stderr_text())
            form = "\n".join([SEPARATOR, table["zh"]["messages"]["env_check_title"], SEPARATOR,
                              marker]) + "\n"
            self.assertIn(form, p.stderr_text())
            self.assertEqual(p.stdout_text(), "")


class UserInstall(unittest.TestCase):
    def test_launcher_start_shows_the_login_window_of_the_launchers_class(self):
        aid = app_id()
        with harness.Session() as s:
            local = os.path.join(s.home, ".local")
            install(local)
            for base, dirs, files in os.walk(local):
                for name in [""] + dirs + files:
                    os.lchown(os.path.join(base, name), s.pw.pw_uid, s.pw.pw_gid)
            self.assertEqual(tree(local), expected_files(aid))
            entry = read_launcher(os.path.join(local, "share", "applications", f"{aid}.desktop"))
            argv = exec_argv(entry["Exec"])
            self.assertEqual(argv[0], os.path.join(local, "lib", "verarovuv", "verarovuv"))

            p = s.start(program=argv[0], args=argv[1:])
            title = catalogue()["en"]["login_title"]
            wid = s.wait_window("^" + re.escape(title) + "$")
            wm_class = s.xprop(wid, "WM_CLASS")
            # WM_CLASS(STRING) = "instance", "class"
            self.assertEqual(re.findall(r'"([^"]*)"', wm_class)[1:], [entry["StartupWMClass"]],
                             wm_class)
            self.assertTrue(p.running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
