# test_node_guest: one boot of the guest (Debian's kernel under qemu) for every check that needs a kernel this machine lacks
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "radio"), os.path.join(HERE, "..", "wireguard"),
                os.path.join(HERE, "..", "unprivileged")]

import guest  # noqa: E402
import tlharness  # noqa: E402
import radio_guest_cases  # noqa: E402
import wireguard_guest_cases  # noqa: E402
import unprivileged_guest_cases  # noqa: E402
from radio_guest_cases import RadioReportInGuest, RadioCollectorInGuest  # noqa: E402,F401
from wireguard_guest_cases import WireguardCollectorInGuest  # noqa: E402,F401
from unprivileged_guest_cases import UnprivilegedAgentInGuest  # noqa: E402,F401

# WireGuard first: its unprivileged agent's next acquisition comes while the radio checks run.
guest.register(wireguard_guest_cases.part())
guest.register(radio_guest_cases.part())
# Last: the packaged user's agent on the radios and WireGuard devices the two heads set up.
guest.register(unprivileged_guest_cases.part())


def main():
    """Runs the cases; exits 77 when the guest could not be had (every case skipped)."""
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        for _, why in result.skipped:
            print("skipped: " + why)
        sys.exit(tlharness.SKIP)
    sys.exit(0)


if __name__ == "__main__":
    main()
