"""The fault matrix of the Linux build (tests/e2e/test_fault_matrix.py) on velto_host.exe and
Kavory.dll under Wine: the REST failures, the brokerage's ways of ending connections (which
WinHTTP must never answer by sending an order twice), the full disk for the log and the hosts
killed in the throttler's lock and mid-order (each row's mark says where Wine differs). The rows of an aborted wait need the host's
Ctrl-C, which no signal through wine-run gives; the lost order reply, the unusable log folder and
the lone killed host run on Linux only, as their handling is the plugin's own on both systems.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "e2e"))

from test_fault_matrix import (  # noqa: E402,F401  the cases and their fixture
    full_log_disk,
    test_a_failed_price_read_shows_why_and_the_next_one_works,
    test_a_full_disk_for_the_log_drops_lines_and_trading_goes_on,
    test_each_buy_sends_one_order_whatever_the_brokerage_does_with_connections,
    test_hosts_killed_in_the_throttlers_lock_and_mid_order_leave_the_others_going,
)
