"""Prints what the launcher handed over, so a run shows the contract."""

import ctypes
import os
import sys


def report(edition):
    print("Velk %s started" % edition)
    print("  interpreter: %s" % sys.executable)
    print("  working dir: %s" % os.getcwd())
    for name in ("INSTALL_DIR", "KELSPIRE_LAUNCHER", "KELSPIRE_OPUS_LIB"):
        print("  %s=%s" % (name, os.environ.get(name, "")))
    print("  PATH starts with: %s" % os.environ.get("PATH", "").split(os.pathsep)[0])
    if "LD_LIBRARY_PATH" in os.environ:
        print("  LD_LIBRARY_PATH starts with: %s"
              % os.environ["LD_LIBRARY_PATH"].split(os.pathsep)[0])
    if os.environ.get("KELSPIRE_SERVER_API_KEY"):
        print("  server API key: present (%d characters)"
              % len(os.environ["KELSPIRE_SERVER_API_KEY"]))
    lib = os.environ.get("KELSPIRE_OPUS_LIB", "")
    try:
        opus = ctypes.CDLL(lib)
        opus.opus_get_version_string.restype = ctypes.c_char_p
        print("  opus library: %s" % opus.opus_get_version_string().decode())
    except OSError as e:
        print("  opus library: not loaded (%s)" % e)
