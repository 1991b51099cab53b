# The two entry points: `make run` and `make test`. Both install what they need first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
# ccache keys on paths relative to the parent folder, so clones and work trees share objects.
export CCACHE_BASEDIR ?= $(abspath $(CURDIR)/..)
export CCACHE_MAXSIZE ?= 20G

.PHONY: setup build run run-runner package test test-unit asan fuzz clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The desktop application (window, tray, web UI). Without a display it runs inside Xvfb, so the
# window exists but is not visible (see README: how to look at it). Ctrl-C stops every service.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  ./$(BUILD)/zudad-ozizu-zavavu/zudad-ozizu-zavavu; \
	else \
	  echo "[run] no display: starting under xvfb-run"; \
	  xvfb-run -a -s "-screen 0 1280x1024x24" sh -c 'echo "[run] virtual display $$DISPLAY"; \
	    exec dbus-run-session -- ./$(BUILD)/zudad-ozizu-zavavu/zudad-ozizu-zavavu'; \
	fi

# The headless agent runner's HTTP API on 127.0.0.1:8765 (Ctrl-C stops it and every agent).
run-runner: build
	./$(BUILD)/mirel-agent-core/mirel-agent-runner --port 8765 --workspace ~/mirel-workspace

# The installable package build/package/mirel-agent-<version>-linux-x86_64.tar.gz (README: "The
# packed application"). MIREL_BUNDLE_EXTRA names a directory whose contents join it (uv, the
# platform's sidecar programs), MIREL_SIGN_KEY a minisign secret key to sign it with, and
# MIREL_INSTALL_DIR where it will be unpacked (the menu entry's paths; /opt/mirel-agent).
package: build
	bash scripts/package.sh --build-dir "$(BUILD)" \
	  $(if $(MIREL_BUNDLE_EXTRA),--extra "$(MIREL_BUNDLE_EXTRA)") \
	  $(if $(MIREL_SIGN_KEY),--sign-key "$(MIREL_SIGN_KEY)") \
	  $(if $(MIREL_INSTALL_DIR),--install-dir "$(MIREL_INSTALL_DIR)")

# Every test: the full suite on the optimised build (no debug info: it keeps a 2-core CI run well
# inside its time), then the unit tests under ASan/UBSan (only their binaries are built there), then
# the readers of outside bytes under libFuzzer. Costs per stage: docs/ARCHITECTURE.md, Tests.
test: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) asan
	$(MAKE) fuzz FUZZ_SECONDS=20

asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIREL_SANITIZE=ON -DMIREL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target all_unit_tests
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit --timeout 600

# The readers of outside bytes under libFuzzer (clang) for a short fixed time each.
FUZZ_SECONDS ?= 60
fuzz: setup
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
