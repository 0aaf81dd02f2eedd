"""Where the benchmarks find the build and the end-to-end harness; imported first by each."""

import os
import sys

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("VERAROVUV_BUILD_DIR") or os.path.join(SOURCE, "build-test")
os.environ.setdefault("VERAROVUV_BIN_DIR", os.path.join(BUILD, "bin"))
os.environ.setdefault("VERAROVUV_TEST_CA_DIR", os.path.join(BUILD, "test-ca"))
os.environ.setdefault("VERAROVUV_SOURCE_DIR", SOURCE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
