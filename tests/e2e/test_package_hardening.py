"""The hardening of the packaged program and its stand-in core, read from their ELF files in
both packages, so that a change to the build flags cannot drop one silently.

PIE, full RELRO with BIND_NOW, the stack protector and _FORTIFY_SOURCE each leave a mark the
ELF shows (its type and flags, a segment, the checked libc functions it calls). Stack-clash
protection shows in the code: no frame larger than a page is taken in one step. CET's
landing pads (endbr64) open the functions on x86-64; the linker's CET note is there only when
every start file has it, which Debian 12's glibc does not, so the pads are what is read. The
_FORTIFY_SOURCE level leaves no mark of its own: it is read from the flags the package was
compiled with and must be 3 where the compiler offers it.
"""

import glob
import os
import platform
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import package_build
import test_package as tp

PROGRAMS = ("verarovuv", "xray")
PAGE = 4096
ENDBR64 = "endbr64"


def readelf(*args):
    r = tp.run(["readelf", "-W", *args])
    if r.returncode != 0:
        raise AssertionError(f"readelf {' '.join(args)} failed: {r.stderr}")
    return r.stdout


def findings(path):
    """What the ELF at path shows of each hardening measure (True, or a text saying what is
    missing)."""
    header, dynamic = readelf("-h", path), readelf("-d", path)
    segments, symbols = readelf("-l", path), readelf("--dyn-syms", path)
    flags = " ".join(re.findall(r"\((?:FLAGS|FLAGS_1)\)\s+(.*)", dynamic))
    imported = set(re.findall(r"\bUND\s+(\w+)", symbols))
    result = {
        "PIE": bool(re.search(r"Type:\s+DYN\b", header)) and "PIE" in flags.split(),
        "RELRO": "GNU_RELRO" in segments,
        "BIND_NOW": "BIND_NOW" in flags.split() or "NOW" in flags.split(),
        "stack protector": "__stack_chk_fail" in imported,
        "FORTIFY_SOURCE": any(re.fullmatch(r"__\w+_chk", s) and s != "__stack_chk_fail"
                              for s in imported),
    }
    code = tp.run(["objdump", "-d", "--no-show-raw-insn", path], timeout=300).stdout
    # A frame taken in one step: "sub $0x100e8,%rsp". With the protection a large frame is
    # taken a page at a time, each page touched ("or $0x0,(%rsp)").
    steps = [int(n, 16) for n in re.findall(r"\bsub\s+\$0x([0-9a-f]+),%rsp", code)]
    large = [hex(n) for n in steps if n > PAGE]
    result["stack-clash protection"] = not large or f"frames taken in one step: {large}"
    if platform.machine() == "x86_64":
        note = readelf("-n", path)
        functions = len(re.findall(r"^\s*[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE\b",
                                   readelf("--debug-dump=frames", path), re.M))
        pads = code.count(ENDBR64)
        # Without the flag only a start file or two bring a pad: one in a handful of
        # functions has none of its own. With it, every function that can be called
        # through a pointer opens with one.
        result["CET"] = ("IBT" in note and "SHSTK" in note) or pads * 4 >= functions or \
            f"{pads} landing pads for {functions} functions"
    return result


def compiled_fortify_levels(clone):
    """The _FORTIFY_SOURCE levels the package's programs were compiled with."""
    levels = set()
    for target in ("app/CMakeFiles/verarovuv.dir", "tools/xray_standin/CMakeFiles/xray_standin.dir"):
        with open(os.path.join(clone, "build-package", target, "flags.make")) as f:
            text = f.read()
        found = re.findall(r"-D_FORTIFY_SOURCE=(\d)", text)
        levels.add(found[-1] if found else None)
    return levels


def compiler_fortify_level():
    """3 when the compiler and C library give level 3, else 2."""
    probe = "#include <cstdio>\n#if __USE_FORTIFY_LEVEL >= 3\nlevel3\n#endif\n"
    r = subprocess.run(["c++", "-O2", "-D_FORTIFY_SOURCE=3", "-E", "-x", "c++", "-"],
                       input=probe, capture_output=True, text=True, timeout=60)
    return "3" if re.search(r"^level3$", r.stdout, re.M) else "2"


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clone = package_build.first_clone()
        built = package_build.packages(cls.clone)
        cls.work = tempfile.mkdtemp(prefix="verarovuv-hardening-")
        deb_root = os.path.join(cls.work, "deb")
        subprocess.run(["dpkg-deb", "-x", built[".deb"], deb_root], check=True)
        rpm_root = os.path.join(cls.work, "rpm")
        archive = os.path.join(cls.work, "rpm.tgz")
        with open(built[".rpm"], "rb") as rpm, open(archive, "wb") as out:
            subprocess.run(["rpm2archive", "-"], stdin=rpm, stdout=out, check=True, timeout=120)
        with tarfile.open(archive) as t:
            t.extractall(rpm_root)
        cls.binaries = {f"{kind}:{name}": os.path.join(root, "usr/lib/verarovuv", name)
                        for kind, root in (("deb", deb_root), ("rpm", rpm_root))
                        for name in PROGRAMS}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_packaged_program_carries_every_measure(self):
        table = {}
        for label, path in sorted(self.binaries.items()):
            table[label] = findings(path)
        print("\n" + "\n".join(f"{label:16} " + ", ".join(
            f"{k}: {'yes' if v is True else 'NO'}" for k, v in row.items())
            for label, row in table.items()))
        missing = {label: {k: v for k, v in row.items() if v is not True}
                   for label, row in table.items()}
        self.assertEqual({k: v for k, v in missing.items() if v}, {})

    def test_fortify_level_is_the_highest_the_compiler_has(self):
        self.assertEqual(compiled_fortify_levels(self.clone), {compiler_fortify_level()})

    def test_findings_tell_an_unhardened_program(self):
        # The same reading of a program built without any of the flags finds each missing, so
        # a pass above is not a reading that cannot fail. The program has a frame larger than
        # a page, fortifiable calls, and enough functions called through pointers for the
        # start files' landing pads to be few among them.
        count = 40
        source = os.path.join(self.work, "plain.cpp")
        with open(source, "w") as f:
            f.write("#include <cstdio>\n#include <cstring>\n")
            for i in range(count):
                f.write(f"int f{i}(int x) {{ return x * {i + 3} + {i}; }}\n")
            f.write("int (*table[])(int) = {" + ", ".join(f"f{i}" for i in range(count)) + "};\n"
                    "int main(int argc, char** argv) {\n"
                    "  char buf[70000];\n"
                    "  std::strcpy(buf, argv[0]);\n"
                    "  int sum = 0;\n"
                    f"  for (int i = 0; i < {count}; ++i) sum += table[i](argc);\n"
                    "  std::printf(\"%s %d\\n\", buf, sum);\n"
                    "  return 0;\n"
                    "}\n")
        plain = os.path.join(self.work, "plain")
        subprocess.run(["c++", "-O2", "-fno-pie", "-no-pie", "-fno-stack-protector",
                        "-U_FORTIFY_SOURCE", "-fno-stack-clash-protection", "-fcf-protection=none",
                        "-Wl,-z,norelro,-z,lazy", source, "-o", plain], check=True, timeout=120)
        found = findings(plain)
        self.assertEqual([k for k, v in found.items() if v is True], [], found)

if __name__ == "__main__":
    unittest.main(verbosity=2)
