# The two set-up commands: `make run` and `make test` (see README.md).
SHELL := /bin/bash
.DEFAULT_GOAL := run

BUILD_PACKAGES := g++ make cmake pkg-config libgtkmm-3.0-dev libcurl4-openssl-dev \
	nlohmann-json3-dev libsodium-dev procps
RUN_PACKAGES := libglib2.0-bin gsettings-desktop-schemas procps x11-xserver-utils dbus-x11
TEST_PACKAGES := googletest libgtest-dev libgmock-dev python3 openssl ca-certificates \
	xvfb openbox xdotool x11-utils x11-apps xclip dbus dbus-x11 curl \
	python3-gi gir1.2-atspi-2.0 at-spi2-core clang-format mount passwd minisign \
	iproute2 util-linux
RELEASE_PACKAGES := minisign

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

.PHONY: run test demo bench deps test-deps build build-test release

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
	python3 bench/update_memory.py

# Publishing an update: make release VERSION=1.2.3 KEY=~/.minisign/verarovuv.key OUT=dist
# builds the release preset and writes the three files the update server serves into OUT.
release: build
	$(call install_missing,$(RELEASE_PACKAGES))
	@if [ -z "$(VERSION)" ] || [ -z "$(KEY)" ] || [ -z "$(OUT)" ]; then \
	  echo "usage: make release VERSION=x.y.z KEY=secret-key-file OUT=output-dir"; exit 2; fi
	@grep -q '^project(verarovuv VERSION $(VERSION) ' CMakeLists.txt || \
	  { echo "VERSION $(VERSION) is not the version this tree builds (CMakeLists.txt)"; exit 2; }
	@grep -q '^UPDATE_PUBLIC_KEY:STRING=.' build/CMakeCache.txt || \
	  { echo "build/ has no UPDATE_PUBLIC_KEY: configure with -D UPDATE_PUBLIC_KEY=... first"; exit 2; }
	sh tools/publish_update.sh "$(VERSION)" "$(KEY)" "$(OUT)" build/bin/verarovuv
