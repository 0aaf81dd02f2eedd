# The two set-up commands: `make run` and `make test` (see README.md).
SHELL := /bin/bash
.DEFAULT_GOAL := run

BUILD_PACKAGES := g++ make cmake pkg-config libgtkmm-3.0-dev libcurl4-openssl-dev \
	nlohmann-json3-dev libsodium-dev procps
RUN_PACKAGES := libglib2.0-bin gsettings-desktop-schemas
TEST_PACKAGES := googletest libgtest-dev libgmock-dev python3 openssl ca-certificates \
	xvfb openbox xdotool x11-utils x11-apps xclip dbus dbus-x11 curl \
	python3-gi gir1.2-atspi-2.0 at-spi2-core iproute2 mount util-linux

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS := $(shell nproc)

# Installs only what is missing, so a second run does nothing.
define install_missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

.PHONY: run test demo bench deps test-deps build build-test

deps:
	$(call install_missing,$(BUILD_PACKAGES) $(RUN_PACKAGES))

test-deps: deps
	$(call install_missing,$(TEST_PACKAGES))

build: deps
	cmake --preset release >/dev/null
	cmake --build build -j$(JOBS)

run: build
	./build/bin/verarovuv

build-test: test-deps
	cmake --preset test >/dev/null
	cmake --build build-test -j$(JOBS)

# As root, tests on the fixed ports run side by side, each in namespaces of its own.
test: build-test
	cd build-test && ctest -j$(JOBS) --output-on-failure

demo: build-test
	python3 tests/support/demo.py

bench: build-test
	python3 bench/run.py
