"""The set-up's probe picks the firmware's pointer size from what this machine runs."""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]


def probe(runner=None):
    env = dict(os.environ)
    env.pop("TAZU_PROBE_RUNNER", None)
    if runner is not None:
        env["TAZU_PROBE_RUNNER"] = runner
    return subprocess.run([str(ROOT / "tools/probe_arch.sh")], env=env, capture_output=True, text=True,
                          timeout=60, check=True).stdout.strip()


def test_a_machine_that_cannot_run_the_32_bit_program_gets_the_64_bit_build(tmp_path):
    assert probe("false") == "64"
    # What make reads: the default size follows the probe; an explicit size is kept.
    env = dict(os.environ, TAZU_PROBE_RUNNER="false")
    out = tmp_path / "setup.mk"
    subprocess.run([str(ROOT / "tools/ensure_setup.sh"), "", str(out)], env=env, timeout=600, check=True)
    assert out.read_text().splitlines() == ["TAZU_RUNS_32 := no", "TAZU_ARCH_DEFAULT := 64"]


def test_the_probe_answers_what_the_kernel_does():
    program = ROOT / "build" / "probe32"
    src = program.with_suffix(".S")
    src.write_text(".globl _start\n_start:\n  movl $1, %eax\n  xorl %ebx, %ebx\n  int $0x80\n")
    subprocess.run(["gcc", "-m32", "-nostdlib", "-static", "-o", str(program), str(src)], check=True, timeout=60)
    try:
        runs = subprocess.run([str(program)], capture_output=True).returncode == 0
    except OSError:  # Exec format error
        runs = False
    assert probe() == ("32" if runs else "64")
    # A runner that works changes nothing.
    assert probe("env") == probe()
