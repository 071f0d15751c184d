"""Installation: the install rules, the manual pages and the completion made
from the option tables, the build without test tools, and the package."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, TAR, VELIN, run, tar

BUILD = Path(os.environ.get("TAR_BUILD_DIR", Path(TAR).parent))
PAGES = {"tar": BUILD / "tar.1", "velin": BUILD / "velin.8"}
COMPLETION = BUILD / "tar.bash"
BINARIES = {"tar": TAR, "velin": VELIN}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS",
            "EXAMPLES", "SEE ALSO"]
# The system's own archiver owns these; a package must not ship them.
SYSTEM_FILES = ["usr/bin/tar", "usr/share/man/man1/tar.1", "usr/share/man/man1/tar.1.gz",
                "usr/share/bash-completion/completions/tar"]


def help_layout(program):
    """The group headers and the option names of --help, in order."""
    out = run([BINARIES[program], "--help"]).stdout.decode()
    headers, names = [], []
    for line in out.splitlines():
        if re.match(r"^ \S.*:$", line):
            headers.append(line.strip()[:-1])
        elif re.match(r"^ {2,6}-", line):
            heading = re.split(r" {2,}", line.strip())[0]
            names += [re.split(r"[=\[ ]", n)[0] for n in heading.split(", ")]
    return headers, names


def page_layout(program):
    """The same from the manual page source, before its keyword lists."""
    text = PAGES[program].read_text()
    options = text.split('.SH OPTIONS\n')[1].split('.SS "Keyword arguments"')[0].split(".SH")[0]
    headers = re.findall(r'^\.SS "(.*)"$', options, re.M)
    names = []
    for heading in re.findall(r"^\.TP\n(.*)$", options, re.M):
        plain = re.sub(r"\\f[BIR]", "", heading).replace("\\-", "-")
        if plain.startswith("-"):
            names += [re.split(r"[=\[ ]", n)[0] for n in plain.split(", ")]
    return headers, names


@pytest.mark.parametrize("program", ["tar", "velin"])
def test_manual_page_has_the_options_and_groups_of_help(program):
    assert page_layout(program) == help_layout(program)


@pytest.mark.parametrize("program", ["tar", "velin"])
def test_manual_page_renders_without_warnings_in_the_usual_sections(program):
    page = PAGES[program]
    got = run(["groff", "-ww", "-z", "-man", str(page)])
    assert (got.returncode, got.stderr) == (0, b"")
    assert re.findall(r'^\.SH "?([^"\n]*)"?$', page.read_text(), re.M) == SECTIONS


@pytest.mark.parametrize("program", ["tar", "velin"])
def test_see_also_names_only_our_programs_ssh_and_compressors(program):
    see_also = PAGES[program].read_text().split(".SH SEE ALSO\n")[1]
    refs = set(re.findall(r"^\.BR (\S+) ", see_also, re.M))
    assert refs and refs <= {"tar", "velin", "ssh", "gzip", "bzip2", "xz", "lzip", "lzma",
                             "lzop", "compress", "zstd"}


def complete(*words, cwd=None):
    """What the generated completion offers for the last of WORDS."""
    script = ('source "$1"; shift; compopt() { :; }; COMP_WORDS=("$@"); '
              'COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _tar_complete; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    got = run(["bash", "-c", script, "bash", str(COMPLETION), "tar", *words], cwd=cwd)
    assert got.returncode == 0, got.stderr
    return sorted(w for w in got.stdout.decode().split("\n") if w)


def valid_arguments(option):
    """The keywords tar itself lists after refusing a bad one."""
    got = tar(f"{option}=no-such-keyword", "-tf", "/dev/null")
    return sorted(re.findall(r"^  - `([^']*)'", got.stderr.decode(), re.M))


def test_completion_offers_exactly_the_options_of_help():
    offered = {w.rstrip("=") for w in complete("-")}
    assert offered == set(help_layout("tar")[1])
    assert "--file=" in complete("--fi")  # an option that needs its argument


@pytest.mark.parametrize("words, want", [
    (["--format=p"], ["--format=pax", "--format=posix"]),   # "=" kept in the word
    (["--format", "=", "u"], ["ustar"]),                      # "=" as its own word
    (["-H", ""], ["keb", "oldkeb", "pax", "posix", "ustar", "v7"]),
    (["-cvH", "o"], ["oldkeb"]),                              # last letter of a cluster
    (["--quoting-style", "=", "shell"], ["shell", "shell-always"]),
    (["--checkpoint-action", "=", "e"], ["echo", "echo=", "exec="]),
    (["--atime-preserve", "=", ""], ["replace", "system"]),
    (["--sort", "=", ""], ["inode", "name", "none"]),
    (["-f", "ar"], ["archive.tar"]),
    (["-C", ""], ["subdir"]),                                 # directories only
    (["-cf", "x.tar", "ar"], ["archive.tar"]),                # operands are files
    (["--owner", "=", ""], []),                               # nothing to offer
])
def test_completion_of_option_arguments(work, words, want):
    (work / "archive.tar").write_bytes(b"")
    (work / "subdir").mkdir()
    assert complete(*words, cwd=work) == want


def test_completion_offers_every_warning_keyword_tar_accepts():
    accepted = valid_arguments("--warning")
    assert "file-changed" in accepted
    offered = complete("--warning", "=", "")
    assert set(accepted) | {"no-" + w for w in accepted} | {"none"} == set(offered)


def test_installed_programs_run(tmp_path):
    prefix = tmp_path / "prefix"
    got = run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)])
    assert got.returncode == 0, got.stderr
    for f in ["bin/tar", "libexec/velin", "share/man/man1/tar.1", "share/man/man8/velin.8",
              "share/bash-completion/completions/tar"]:
        assert (prefix / f).is_file(), f
    # The installed tar writes a remote archive through the installed velin.
    rsh = tmp_path / "rsh"
    rsh.write_text('#!/bin/sh\nshift\nexec "$@"\n')
    rsh.chmod(0o755)
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "file").write_text("data\n")
    remote = [f"--rsh-command={rsh}", f"--velin-command={prefix}/libexec/velin"]
    installed = str(prefix / "bin" / "tar")
    got = run([installed, *remote, "-cf", f"localhost:{tmp_path}/a.tar", "dir"], cwd=tmp_path)
    assert got.returncode == 0, got.stderr
    got = run([installed, "-tf", "a.tar"], cwd=tmp_path)
    assert (got.returncode, got.stdout) == (0, b"dir/\ndir/file\n")


def cmake_configure(source, build, *options, env=None):
    return run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", *options],
               env=env, timeout=300)


def test_required_test_tools_are_named_when_missing(tmp_path):
    # The system directories hidden, GoogleTest disabled: no test tool is found.
    hidden = ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
              "-DCMAKE_IGNORE_PATH=/usr/bin;/bin;/usr/local/bin;/usr/sbin;/sbin",
              "-DCMAKE_CXX_COMPILER=/usr/bin/g++", "-DCMAKE_C_COMPILER=/usr/bin/gcc",
              "-DCMAKE_MAKE_PROGRAM=/usr/bin/ninja"]
    got = cmake_configure(ROOT, tmp_path / "on", "-DTAR_TESTS=ON", *hidden)
    assert got.returncode != 0
    message = b" ".join(got.stderr.split())
    for tool in [b"GoogleTest", b"pytest", b"groff"]:
        assert tool in message
    got = cmake_configure(ROOT, tmp_path / "auto", *hidden)
    assert got.returncode == 0, got.stderr
    assert b"Tests not configured" in got.stdout
    assert "unit_tests" not in (tmp_path / "auto" / "build.ninja").read_text()


def test_package_installs_under_usr_beside_the_system_archiver(tmp_path):
    build = tmp_path / "build"
    got = cmake_configure(ROOT, build, "-DCMAKE_BUILD_TYPE=Release",
                          "-DCMAKE_INSTALL_PREFIX=/usr", "-DTAR_TESTS=OFF")
    assert got.returncode == 0, got.stderr
    got = run(["cmake", "--build", str(build), "-j4"], timeout=900)
    assert got.returncode == 0, got.stdout[-2000:]
    got = run(["cpack", "-G", "DEB"], cwd=build, timeout=300)
    assert got.returncode == 0, got.stderr
    [deb] = build.glob("*.deb")
    root = tmp_path / "root"
    assert run(["dpkg-deb", "-x", str(deb), str(root)]).returncode == 0
    for f in SYSTEM_FILES:
        assert not (root / f).exists(), f
    for f in ["usr/libexec/velin", "usr/share/man/man1/kebtar.1", "usr/share/man/man8/velin.8",
              "usr/share/bash-completion/completions/kebtar"]:
        assert (root / f).is_file(), f
    got = run([str(root / "usr/bin/kebtar"), "--show-defaults"])
    assert got.stdout == (b"--format=keb -f- -b20 --quoting-style=escape "
                          b"--velin-command=/usr/libexec/velin --rsh-command=/usr/bin/rsh\n")
    package = run(["dpkg-deb", "-f", str(deb), "Package"]).stdout.strip()
    assert package not in (b"tar", b"")
