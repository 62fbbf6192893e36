"""Live prices on Windows: the stream suite of the Linux build (tests/e2e/test_stream.py), run
on velto_host.exe and Kavory.dll, which start velto_websocket_proxy.exe from the host folder,
all under Wine, against the simulator's stream on loopback.

The suite reaches the host and the proxy's processes through the names of this folder's
conftest (Host, proxy_processes), so every case runs as it does on Linux. With
KAVORY_SECOND_BUILD_DIR naming another Windows build (the 32-bit one), the second host process
of the sharing case comes from there: a 32-bit and a 64-bit host on one proxy.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "e2e"))

from test_stream import *  # noqa: E402,F401,F403  the cases and their fixtures
from test_stream_lapped import *  # noqa: E402,F401,F403
