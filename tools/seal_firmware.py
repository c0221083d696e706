#!/usr/bin/env python3
"""Seals firmware objects into one relocatable object.

Firmware code runs on the device's C library: its calls to the allocation, printing and assert
functions are bound to the firmware's own implementations, and its inline and template copies are
made local so that they never merge with the host code it is linked beside (the virtual board,
the test harness). Undefined symbols left over are checked against what the device offers, so
that firmware code calls no host-only function.
"""
import re
import subprocess
import sys

WRAPPED = [
    "malloc", "free", "calloc", "realloc", "strdup", "strndup",
    "_malloc_r", "_free_r", "_calloc_r", "_realloc_r",
    "printf", "sprintf", "snprintf", "vsnprintf", "vprintf", "vsprintf", "puts", "putchar", "putc",
    "_IO_putc", "fflush", "fgetc", "getchar", "getc", "_IO_getc",
    "__printf_chk", "__sprintf_chk", "__snprintf_chk", "__vsnprintf_chk",
    # file streams, on the storage service's files
    "fopen", "fopen64", "fclose", "fread", "fwrite", "fseek", "ftell", "remove", "rename",
]
# operator new and delete; "{z}" is size_t's mangling: j (unsigned int) at 32 bits, m (unsigned
# long) at 64.
CXX_ALLOC = [
    "_Znw{z}", "_Zna{z}", "_ZdlPv", "_ZdaPv", "_ZdlPv{z}", "_ZdaPv{z}",
    "_Znw{z}St11align_val_t", "_Zna{z}St11align_val_t", "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t",
    "_ZdlPv{z}St11align_val_t", "_ZdaPv{z}St11align_val_t",
    "_Znw{z}RKSt9nothrow_t", "_Zna{z}RKSt9nothrow_t",
]

ALLOWED_UNDEFINED = re.compile(r"""^(
    mem(cpy|move|set|cmp|chr|rchr)|
    str(len|nlen|cmp|ncmp|chr|rchr|str|cpy|ncpy|cat|ncat|spn|cspn|pbrk|tok_r|casecmp|ncasecmp|coll|lcpy|lcat)|
    to(lower|upper)|is(alpha|alnum|digit|xdigit|space|upper|lower|print|punct|cntrl|graph)|
    __ctype_(b|tolower|toupper)_loc|
    abs|labs|llabs|div|ldiv|qsort|bsearch|ato(i|l|ll|f)|strto(l|ul|ll|ull|d|f|imax|umax)|__isoc23_strto(l|ul|ll|ull)|
    (a?sin|a?cos|a?tan|atan2|sinh|cosh|tanh|sqrt|cbrt|pow|exp|exp2|expm1|log|log2|log10|log1p|floor|ceil|
     round|lround|trunc|fabs|fmod|modf|frexp|ldexp|fmin|fmax|hypot|nan|rint|lrint|nearbyint|copysign)f?|
    malloc|free|realloc|
    __errno_location|explicit_bzero|
    __stack_chk_fail|__stack_chk_fail_local|__stack_chk_guard|
    __(u?div|u?mod)[dt]i3|__u?divmod[dt]i4|__popcount[sd]i2|__clz[sd]i2|__ctz[sd]i2|__bswap[sd]i2|__ffs[sd]i2|
    __cxa_guard_(acquire|release|abort)|__cxa_atexit|__cxa_pure_virtual|__cxa_deleted_virtual|__dso_handle|
    _GLOBAL_OFFSET_TABLE_|__x86\.get_pc_thunk\..*|
    __(asan|ubsan|sanitizer|lsan|tsan)_.*|
    stdin|stdout|stderr|
    krn_.*|chip_.*|
    cJSON_.*|inflate.*|crc32|adler32|zError|
    spng_.*|QRcode_.*|
    vg_lottie_.*
)$""", re.X)


def elf_class(archive):
    """32 or 64: the ELF class of the first member of an archive (or of an object)."""
    with open(archive, "rb") as f:
        data = f.read(1 << 20)
    at = data.find(b"\x7fELF")
    if at < 0:
        sys.exit(f"seal_firmware: no ELF object in {archive}")
    return {1: 32, 2: 64}[data[at + 4]]


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: seal_firmware.py OBJCOPY OUT.o ARCHIVE... [--rename a=b]...")
    objcopy, out = sys.argv[1], sys.argv[2]
    archives, extra = [], []
    it = iter(sys.argv[3:])
    for a in it:
        if a == "--rename":
            extra.append(next(it))
        else:
            archives.append(a)
    bits = elf_class(archives[0])
    size_t = "j" if bits == 32 else "m"
    cxx_alloc = [s.format(z=size_t) for s in CXX_ALLOC]
    tmp = out + ".tmp"
    # A 64-bit object is native: ld's own emulation (x86-64 or arm64) takes it.
    emulation = ["-m", "elf_i386"] if bits == 32 else []
    run("ld", *emulation, "-r", "--force-group-allocation", "-o", tmp,
        "--whole-archive", *archives, "--no-whole-archive")

    renames = [f"{s}=__wrap_{s}" for s in WRAPPED + cxx_alloc]
    renames += ["__assert_fail=__wrap___assert_fail"]
    renames += [f"__real_{s}={s}" for s in ("malloc", "free", "realloc")]
    renames += ["main=firmware_main"]
    renames += extra
    mapfile = out + ".map"
    with open(mapfile, "w") as f:
        f.write("\n".join(r.replace("=", " ") for r in renames) + "\n")

    weak = []
    for line in run("nm", "--defined-only", tmp).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in ("W", "V", "u"):
            weak.append(parts[2])
    locfile = out + ".local"
    with open(locfile, "w") as f:
        f.write("\n".join(weak) + "\n")

    run(objcopy, f"--redefine-syms={mapfile}", f"--localize-symbols={locfile}", "--localize-hidden", tmp, out)

    defined = {l.split()[-1] for l in run("nm", "--defined-only", out).splitlines() if l.split()}
    bad = set()
    for line in run("nm", "--undefined-only", out).splitlines():
        name = line.split()[-1]
        if name not in defined and not ALLOWED_UNDEFINED.match(name):
            bad.add(name)
    if bad:
        demangled = subprocess.run(["c++filt"], input="\n".join(sorted(bad)), capture_output=True,
                                   text=True).stdout.splitlines()
        sys.exit("firmware calls functions the device does not have:\n  " + "\n  ".join(demangled))


if __name__ == "__main__":
    main()
