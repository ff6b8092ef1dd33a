#!/usr/bin/env python3
"""Local stand-in for the organisation's panel, for development and tests.

Serves over HTTPS (certificates from make-dev-ca): subscriptions (v1 sing-box, v2 xray), enrollment,
settings sync, diagnostics and telemetry. A plain-HTTP admin API on loopback scripts faults and reads
back what the panel received. Standard library only.
"""

import os
import sys

# The package sits beside this file; no bytecode in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kivpanel.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
