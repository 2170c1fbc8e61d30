"""Properties of the shipped program itself."""

import subprocess

import pytest

# DLLs that every supported Windows has; the installer must need nothing
# else (no libstdc++, libwinpthread or zlib DLLs beside it).
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "ole32.dll", "winhttp.dll",
               "bcrypt.dll", "advapi32.dll", "user32.dll", "crypt32.dll"}


def test_windows_program_imports_only_system_dlls(build):
    if not build.windows:
        pytest.skip("a question about the Windows .exe")
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(build.shipped_exe("velk-installer"))],
                         capture_output=True, text=True, check=True).stdout
    dlls = {line.split(":", 1)[1].strip().lower() for line in out.splitlines()
            if "DLL Name:" in line}
    assert dlls and dlls <= SYSTEM_DLLS, dlls - SYSTEM_DLLS
    # The embedded manifest asks for long paths and the UTF-8 code page.
    data = build.shipped_exe("velk-installer").read_bytes()
    assert b"<longPathAware" in data and b">UTF-8</activeCodePage>" in data


def test_the_shipped_program_obeys_no_test_variable(build):
    data = build.shipped_exe("velk-installer").read_bytes()
    assert b"VELK_TEST_" not in data
    assert b"VELK_TEST_" in build.exe("velk-installer").read_bytes()  # its twin for tests
