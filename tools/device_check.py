#!/usr/bin/env python3
"""Compiles the firmware for the device's Cortex-M33 and prints its flash and RAM use.

    device_check.py [-j JOBS] BUILD_DIR [OUT_DIR]

BUILD_DIR is a configured firmware build: its compile database gives each firmware source's
command, and the list of the libraries sealed into tazu_firmware says which sources are firmware.
Each command is rebuilt for the device (arm-none-eabi-gcc, newlib, -Os, one section a function,
the firmware's own warnings as errors), cJSON, zlib, libspng and libqrencode are compiled from Debian's source packages,
and the whole is linked into the device's flash slot and SRAM with unused sections dropped.
The kernel and chip layers are host code here (threads and register models), so their calls are
linked to stubs that trap: a call that reaches any other missing function fails the link, as a
host-only call in firmware code should. Builds go through a generated ninja file (and ccache when
there is one), so a warm run only relinks what changed.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import seal_firmware  # noqa: E402  (the names the firmware wraps on the host are wrapped here too)

CPU = ["-mcpu=cortex-m33", "-mthumb", "-mfloat-abi=hard", "-mfpu=fpv5-sp-d16"]
DEVICE = CPU + ["-Os", "-ffunction-sections", "-fdata-sections"]
# The device's memory: the firmware's slot in flash, and SRAM up to the top (the heap region ends
# 4 KiB below it).
FLASH_SLOT = 1 << 20
SRAM = 0x270000
# Host-only options of the firmware build that have no meaning on the device.
DROP = re.compile(r"^(-g\S*|-O\S*|-m32|-m64|-msse2|-mfpmath=\S+|-D_FILE_OFFSET_BITS=64|-D_TIME_BITS=64|-fsanitize\S*|-fno-sanitize\S*|-fno-omit-frame-pointer|-fPIC|-fPIE|-pthread)$")
# The host layers below the firmware (kernel, chip, and the vector renderer that stands on rlottie
# here): stubbed, each call a trap.
STUBBED = re.compile(r"^(krn_|chip_|vg_lottie_)")
# The C libraries the firmware links, from the same Debian release as the host's copies (a source
# package that release no longer serves comes from the next, same upstream version), in link
# order (a library before those it calls): package -> (version prefix, sources, exported headers,
# options: "defines", "suite").
THIRD_PARTY = {
    "libspng": ("0.7", ["spng/spng.c"], {"spng/spng.h": "spng.h"}, {}),
    "qrencode": ("4.1", ["bitstream.c", "mask.c", "mmask.c", "mqrspec.c", "qrencode.c", "qrinput.c", "qrspec.c",
                         "rsecc.c", "split.c"], {"qrencode.h": "qrencode.h"},
                 {"defines": ["-DSTATIC_IN_RELEASE=static", "-DMAJOR_VERSION=4", "-DMINOR_VERSION=1",
                              "-DMICRO_VERSION=1", "-DVERSION=\"4.1.1\""], "suite": "trixie"}),
    "zlib": ("1.2", ["adler32.c", "compress.c", "crc32.c", "deflate.c", "infback.c", "inffast.c", "inflate.c",
                     "inftrees.c", "trees.c", "uncompr.c", "zutil.c"], {"zlib.h": "zlib.h", "zconf.h": "zconf.h"}, {}),
    "cjson": ("1.7.15", ["cJSON.c"], {"cJSON.h": "cjson/cJSON.h"}, {}),
}


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def host_suite():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    sys.exit("device-check: cannot tell this machine's Debian release")


def fetch(package, prefix, cache, suite=None):
    out = subprocess.run(["bash", os.path.join(ROOT, "third_party", "fetch_source.sh"), package, prefix,
                          suite or host_suite(), cache], stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        sys.exit(f"device-check: cannot get the {package} {prefix}* source package")
    return out.stdout.strip()


def sealed_libraries(build):
    """(name, build folder) of each library sealed into tazu_firmware."""
    with open(os.path.join(build, "tazu_firmware.sealed.libs")) as f:
        return [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]


def generate_sources(build, libs):
    """The generated sources and headers of the firmware (tables, version): the host build makes
    them before it compiles a library's objects, and so before the device build."""
    targets = [f"cmake_object_order_depends_target_{name}" for name, _ in libs]
    if subprocess.run(["ninja", "-C", build] + targets, stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("device-check: the firmware's generated sources were not made")


def firmware_commands(build, libs):
    """The compile commands of the sources of the libraries sealed into tazu_firmware."""
    prefixes = [os.path.join(binary_dir, "CMakeFiles", name + ".dir") + os.sep for name, binary_dir in libs]
    with open(os.path.join(build, "compile_commands.json")) as f:
        database = json.load(f)
    chosen = []
    for entry in database:
        args = shlex.split(entry["command"])
        out = os.path.normpath(os.path.join(entry["directory"], args[args.index("-o") + 1]))
        if any(out.startswith(p) for p in prefixes):
            chosen.append((entry, args, os.path.relpath(out, build)))
    return chosen


def device_args(args, include_dir):
    """A firmware compile command's options for the device, without the compiler, input and output."""
    result = []
    it = iter(args[1:])
    for a in it:
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            next(it)
            continue
        if a in ("-MD", "-MMD") or DROP.match(a):
            continue
        if a.startswith(("-I/usr/include", "-isystem/usr/include")):
            continue
        if a == "-isystem":
            path = next(it)
            if not path.startswith("/usr/include"):
                result += [a, path]
            continue
        result.append(a)
    return DEVICE + result + ["-I" + include_dir]


def ninja_escape(s):
    return s.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def write_ninja(build, out):
    include_dir = os.path.join(out, "include")
    cache = os.environ.get("TAZU_THIRD_PARTY_CACHE") or cache_value(build, "TAZU_THIRD_PARTY_CACHE") or os.path.join(ROOT, "build", "third_party-src")
    launcher = "ccache " if shutil.which("ccache") else ""
    lines = [
        "ninja_required_version = 1.10",
        f"cc = {launcher}arm-none-eabi-gcc",
        f"cxx = {launcher}arm-none-eabi-g++",
        "rule cc",
        "  command = $cc -MD -MF $out.d $flags -c $in -o $out",
        "  depfile = $out.d",
        "  deps = gcc",
        "  description = device CC $in",
        "rule cxx",
        "  command = $cxx -MD -MF $out.d $flags -c $in -o $out",
        "  depfile = $out.d",
        "  deps = gcc",
        "  description = device CXX $in",
        "rule ar",
        "  command = rm -f $out && arm-none-eabi-ar rcs $out $in",
        "rule partial",
        "  command = arm-none-eabi-ld -r -o $out $in",
        "rule stubs",
        f"  command = {shlex.quote(sys.executable)} {shlex.quote(os.path.abspath(__file__))} --stubs $in $out",
        "rule link",
        "  command = arm-none-eabi-g++ $flags -o $out $in $libs",
        "  description = device LINK $out",
    ]
    headers = []
    archives = []
    for package, (prefix, sources, exported, options) in THIRD_PARTY.items():
        tree = fetch(package, prefix, cache, options.get("suite"))
        for src, dst in exported.items():
            target = os.path.join(include_dir, dst)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if not os.path.isfile(target) or open(target, "rb").read() != open(os.path.join(tree, src), "rb").read():
                shutil.copyfile(os.path.join(tree, src), target)
            headers.append(target)
        objects = []
        flags = " ".join(shlex.quote(a) for a in DEVICE + ["-w", "-I" + tree, "-I" + include_dir] +
                         options.get("defines", []))
        for src in sources:
            obj = os.path.join(out, "third_party", package, src + ".o")
            lines += [f"build {ninja_escape(obj)}: cc {ninja_escape(os.path.join(tree, src))}", f"  flags = {flags}"]
            objects.append(obj)
        lib = os.path.join(out, f"lib{package}.a")
        lines.append(f"build {ninja_escape(lib)}: ar " + " ".join(ninja_escape(o) for o in objects))
        archives.append(lib)

    libs = sealed_libraries(build)
    generate_sources(build, libs)
    objects = []
    for entry, args, rel in firmware_commands(build, libs):
        rule = "cxx" if entry["file"].endswith((".cpp", ".cc", ".cxx")) else "cc"
        obj = os.path.join(out, "fw", rel)
        flags = " ".join(shlex.quote(a) for a in device_args(args, include_dir))
        lines += [f"build {ninja_escape(obj)}: {rule} {ninja_escape(entry['file'])}", f"  flags = {flags}"]
        objects.append(obj)
    if not objects:
        sys.exit(f"device-check: no firmware source found in {build}")

    partial = os.path.join(out, "firmware.partial.o")
    stubs = os.path.join(out, "host_layer_stubs.S")
    start = os.path.join(HERE, "device", "start.c")
    start_obj = os.path.join(out, "start.c.o")
    elf = os.path.join(out, "tazu_firmware.elf")
    # The calls the firmware takes over on the host are its own here too (newlib's assert is
    # __assert_func); size_t is unsigned int.
    wrapped = seal_firmware.WRAPPED + [s.format(z="j") for s in seal_firmware.CXX_ALLOC] + ["__assert_func"]
    wraps = [f"-Wl,--wrap={s}" for s in wrapped]
    link = CPU + ["-nostartfiles", "-Wl,--gc-sections", "-Wl,-T," + os.path.join(HERE, "device", "u5_slot.ld"),
                  "-Wl,-Map," + elf + ".map", "-Wl,--no-warn-rwx-segments"] + wraps
    lines += [
        f"build {ninja_escape(partial)}: partial " + " ".join(ninja_escape(o) for o in objects),
        f"build {ninja_escape(stubs)}: stubs {ninja_escape(partial)}",
        f"build {ninja_escape(stubs)}.o: cc {ninja_escape(stubs)}",
        "  flags = " + " ".join(CPU),
        f"build {ninja_escape(start_obj)}: cc {ninja_escape(start)}",
        "  flags = " + " ".join(shlex.quote(a) for a in DEVICE + ["-Wall", "-Wextra", "-Werror"]),
        f"build {ninja_escape(elf)}: link {ninja_escape(partial)} {ninja_escape(stubs)}.o {ninja_escape(start_obj)}"
        + " | " + " ".join(ninja_escape(a) for a in archives) + " " + ninja_escape(os.path.join(HERE, "device", "u5_slot.ld")),
        "  flags = " + " ".join(shlex.quote(a) for a in link),
        "  libs = " + " ".join(shlex.quote(a) for a in archives) + " -lstdc++ -lm -lc -lgcc",
        # Every section kept: a host-only call in code that nothing reaches fails too.
        f"build {ninja_escape(elf)}.whole: link {ninja_escape(partial)} {ninja_escape(stubs)}.o {ninja_escape(start_obj)}"
        + " | " + " ".join(ninja_escape(a) for a in archives) + " " + ninja_escape(os.path.join(HERE, "device", "u5_slot.ld")),
        "  flags = " + " ".join(shlex.quote(a) for a in link if a != "-Wl,--gc-sections" and not a.startswith("-Wl,-Map,")),
        "  libs = " + " ".join(shlex.quote(a) for a in archives) + " -lstdc++ -lm -lc -lgcc",
        f"default {ninja_escape(elf)} {ninja_escape(elf)}.whole",
        "",
    ]
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "build.ninja")
    text = "\n".join(lines)
    if not os.path.isfile(path) or open(path).read() != text:
        with open(path, "w") as f:
            f.write(text)
    return elf, len(objects)


def write_stubs(partial, out):
    """One trapping function for each kernel and chip layer call the firmware makes."""
    names = subprocess.run(["arm-none-eabi-nm", "--undefined-only", partial], check=True, capture_output=True,
                           text=True).stdout.split()
    stubbed = sorted(n for n in names if STUBBED.match(n))
    with open(out, "w") as f:
        f.write("\t.syntax unified\n\t.thumb\n")
        for n in stubbed:
            f.write(f"\t.section .text.stub.{n},\"ax\",%progbits\n\t.global {n}\n\t.type {n}, %function\n"
                    f"\t.thumb_func\n{n}:\n\tudf #0\n")


def figures(elf):
    sections = {}
    for line in subprocess.run(["arm-none-eabi-objdump", "-h", elf], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) >= 7 and parts[0].isdigit():
            sections[parts[1]] = int(parts[2], 16)
    text = sum(sections.get(s, 0) for s in (".isr_vector", ".text", ".rodata", ".ARM.exidx", ".ARM.extab",
                                             ".init_array", ".fini_array", ".preinit_array"))
    data = sections.get(".data", 0)
    bss = sections.get(".bss", 0)
    return text + data, data + bss


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--stubs":
        write_stubs(sys.argv[2], sys.argv[3])
        return
    args = sys.argv[1:]
    jobs = []
    if args[:1] == ["-j"] and len(args) > 1:
        jobs = ["-j", args[1]]
        args = args[2:]
    elif args and re.match(r"^-j\d+$", args[0]):
        jobs = [args[0]]
        args = args[1:]
    if len(args) not in (1, 2):
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    out = os.path.abspath(args[1] if len(args) == 2 else os.path.join(build, "device"))
    if not shutil.which("arm-none-eabi-g++"):
        sys.exit("device-check: arm-none-eabi-g++ is missing (tools/setup.sh installs it)")
    elf, count = write_ninja(build, out)
    quiet = ["--quiet"] if ninja_has_quiet() else []
    rc = subprocess.run(["ninja", "-C", out, "-k", "0"] + jobs + quiet).returncode
    if rc != 0:
        sys.exit("device-check: the firmware does not build for the device")
    flash, ram = figures(elf)
    print(f"device-check: {count} firmware sources, cJSON, zlib, libspng and libqrencode, for the Cortex-M33")
    print(f"device-check: flash {flash} bytes of the {FLASH_SLOT}-byte slot ({100.0 * flash / FLASH_SLOT:.1f} %)")
    print(f"device-check: RAM   {ram} bytes of the {SRAM}-byte SRAM ({100.0 * ram / SRAM:.1f} %) before the heap")


def ninja_has_quiet():
    out = subprocess.run(["ninja", "--help"], capture_output=True, text=True)
    return "--quiet" in out.stdout + out.stderr


if __name__ == "__main__":
    main()
