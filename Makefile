# The two set-up commands: `make run` and `make test` (see README.md).
SHELL := /bin/bash
.DEFAULT_GOAL := run

BUILD_PACKAGES := g++ make cmake pkg-config libgtkmm-3.0-dev libcurl4-openssl-dev \
	nlohmann-json3-dev libsodium-dev libsecret-1-dev libayatana-appindicator3-dev procps python3
RUN_PACKAGES := libglib2.0-bin gsettings-desktop-schemas procps x11-xserver-utils dbus-x11 \
	libsecret-1-0 libayatana-appindicator3-1
# CPack's DEB generator finds the library packages with dpkg-shlibdeps and file; its RPM
# generator runs rpmbuild.
PACKAGE_PACKAGES := dpkg-dev file rpm
# A real GNOME Shell session for the desktop tests (tests/e2e/gnome_shell.py): gjs runs the
# Shell's notification service, glib-networking its proxy resolver, gnome-session-bin a whole
# login, the AppIndicator extension the top bar's status indicators.
GNOME_PACKAGES := gnome-shell mutter xwayland gjs gnome-keyring glib-networking \
	libsecret-tools dconf-cli gsettings-desktop-schemas wmctrl gnome-session-bin \
	gnome-shell-extension-appindicator
TEST_PACKAGES := googletest libgtest-dev libgmock-dev python3 openssl ca-certificates \
	xvfb openbox xdotool x11-utils x11-apps xclip dbus dbus-x11 curl \
	python3-gi gir1.2-atspi-2.0 at-spi2-core clang-format mount passwd minisign \
	iproute2 util-linux git $(PACKAGE_PACKAGES) desktop-file-utils appstream lintian rpmlint \
	rpm2cpio libfaketime diffoscope-minimal \
	$(GNOME_PACKAGES)
RELEASE_PACKAGES := minisign

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS := $(shell nproc)
# Most tests wait (on timers, windows and child processes) rather than compute, so twice as many
# run side by side as there are cores; a test that computes says so with its PROCESSORS. The
# sanitizer runs, whose programs compute several times as much, keep one test to a core.
TEST_JOBS := $(shell echo $$(( $$(nproc) * 2 )))

# Installs only what is missing, so a second run does nothing.
define install_missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

# The proxy core that `make package` and `make install-user release` put beside the program: the
# folder holding the real `xray`, `geoip.dat` and `geosite.dat`, or DEV_PACKAGE=ON for the
# development stand-in, which gives no privacy. Without either both refuse.
XRAY_CORE_DIR ?=
DEV_PACKAGE ?= OFF
CORE_SETTINGS = -D XRAY_CORE_DIR="$(XRAY_CORE_DIR)" -D DEV_PACKAGE=$(DEV_PACKAGE)

.PHONY: run test demo bench deps test-deps build build-test package install-user release \
	build-sanitize test-sanitize build-tsan test-tsan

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
	cmake --build --preset test -j$(JOBS)

# As root, tests on the fixed ports run side by side, each in namespaces of its own.
test: build-test
	ctest --preset test -j$(TEST_JOBS)

demo: build-test
	python3 tests/support/demo.py

# The sanitizer builds: AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer over the
# whole suite; ThreadSanitizer over the unit and integration tests (the windows' toolkit is
# not built for it). A report fails the test whose program made it.
build-sanitize: test-deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j$(JOBS)

test-sanitize: build-sanitize
	ctest --preset sanitize -j$(JOBS)

build-tsan: test-deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j$(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j$(JOBS) -R 'unit|integration'

# As root in namespaces of its own, like the tests: the fixed ports and the lock file are
# then the benchmark's alone.
BENCH_PREFIX := $(shell [ "$$(id -u)" = 0 ] && echo "VERAROVUV_SOURCE_DIR=$(CURDIR) VERAROVUV_BUILD_DIR=$(CURDIR)/build-test sh tests/support/isolated.sh")
bench: build-test
	$(BENCH_PREFIX) python3 bench/run.py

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

# A Debian package and an RPM in build-package/: install under /usr, without the update check.
# Rebuilt from the same commit they are the same bytes; the sums let a rebuild be compared with
# a published package. cpack runs under umask 022: it gives the folders it stages and the
# Debian package's archive members the modes the umask leaves.
package: deps
	$(call install_missing,$(PACKAGE_PACKAGES))
	cmake --preset package $(CORE_SETTINGS) >/dev/null
	cmake --build build-package -j$(JOBS)
	rm -f build-package/*.deb build-package/*.rpm
	cd build-package && umask 022 && cpack
	@echo "SHA-256:"; cd build-package && sha256sum *.deb *.rpm

# Everything under ~/.local, with the update check on: the user can replace the program there.
install-user: deps
	cmake --preset release $(CORE_SETTINGS) >/dev/null
	cmake --build build -j$(JOBS)
	cmake --install build --prefix "$(HOME)/.local"
