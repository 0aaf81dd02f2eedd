"""Where the benchmarks find the build and the end-to-end harness; imported first by each."""

import os
import subprocess
import sys

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("VERAROVUV_BUILD_DIR") or os.path.join(SOURCE, "build-test")
os.environ.setdefault("VERAROVUV_BIN_DIR", os.path.join(BUILD, "bin"))
os.environ.setdefault("VERAROVUV_TEST_CA_DIR", os.path.join(BUILD, "test-ca"))
os.environ.setdefault("VERAROVUV_SOURCE_DIR", SOURCE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
# The local HTTPS servers use the test CA, which ctest makes at test time (setup.test_ca); a
# benchmark run before any test makes it the same way (idempotent).
subprocess.run(["sh", os.path.join(SOURCE, "tests", "support", "make_test_ca.sh"),
                os.environ["VERAROVUV_TEST_CA_DIR"]], check=True)
