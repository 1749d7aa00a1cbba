# `make run` builds the client and the server and opens the client; `make test` runs every test in the dev, asan and tsan builds,
# each fuzz target briefly in the fuzz build and the packaging test in the release build;
# `make fuzz` runs the fuzz targets FUZZ_SECONDS each; `make package` builds the Debian packages.
PRESETS := dev asan tsan fuzz
JOBS ?= 2

.PHONY: run test deps build $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS)) format clean

deps:
	@scripts/install-deps

build: build-dev

$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $*
	cmake --build --preset $* -j $(JOBS)

$(addprefix test-,$(PRESETS)): test-%: build-%
	ctest --preset $* -j $(JOBS)

# The client's default host is this machine: start a rendezvous server here unless one runs.
# A server that cannot start is reported but does not keep the client from opening. Only the two
# programs it runs are built, not the tests. The server keeps running after the window closes:
# `make stop-server` stops it.
RUN_TARGETS := p2p-client p2p-rendezvous
.PHONY: stop-server
run: deps
	cmake --preset dev
	@[ -x build/dev/app/qt/p2p-client ] || \
	  echo "make run: first build of the client and the server, 1.5 to 3 minutes on 2 cores; its progress follows"
	cmake --build --preset dev -j $(JOBS) --target $(RUN_TARGETS)
	-scripts/start-server-if-needed build/dev/server/p2p-rendezvous build/rendezvous.log
	build/dev/app/qt/p2p-client

# Stops the server that `make run` started, found by the pid it wrote next to its log.
stop-server:
	@pid=$$(cat build/rendezvous.pid 2>/dev/null); \
	if [ -n "$$pid" ] && [ "$$(cat /proc/$$pid/comm 2>/dev/null)" = p2p-rendezvous ]; then \
	  kill $$pid && echo "rendezvous server (pid $$pid) stopped"; \
	else \
	  echo "no rendezvous server started by make run is running"; \
	fi; \
	rm -f build/rendezvous.pid

# Every build is built and tested even when one before it fails, so that one run reports them
# all: a line per build at the end, and the run fails if any build did.
TEST_BUILDS := $(PRESETS) release
test:
	@status=0; summary=""; \
	for b in $(TEST_BUILDS); do \
	  if $(MAKE) --no-print-directory test-$$b; then result=passed; else result=FAILED; status=1; fi; \
	  summary="$$summary  test-$$b: $$result\n"; \
	done; \
	printf '\nmake test:\n%b' "$$summary"; \
	exit $$status

# The Debian packages p2p-client and p2p-rendezvous, in build/release/packages.
.PHONY: package test-release
package: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	rm -f build/release/packages/*.deb
	cpack --preset release
	@ls -1 build/release/packages/*.deb

test-release: package
	ctest --preset release -j $(JOBS)

# The benchmark suite: builds what it runs in the dev preset, then writes docs/performance.md.
BENCH_TARGETS := p2p-client p2p-rendezvous frame_reader_bench screen_bench client_bench \
                 p2p-bench-burst p2p-bench-minserver p2p-bench-acceptor p2p-bench-startup \
                 p2p-bench-bare-window p2p-bench-relay relay_table_bench
.PHONY: bench
bench:
	@scripts/install-deps --bench
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target $(BENCH_TARGETS)
	python3 bench/run_bench.py --build build/dev --out docs/performance.md

# The README's picture of two windows chatting, drawn offscreen against the real server on
# loopback (it needs UDP port 22015 free here).
.PHONY: screenshot
screenshot: build-dev
	QT_QPA_PLATFORM=offscreen build/dev/tests/qt/p2p-screenshot docs/screenshot.png

FUZZ_SECONDS ?= 60
.PHONY: fuzz
# ctest's own time limit is set well above the run so that only a hang trips it.
fuzz: build-fuzz
	P2P_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz -j $(JOBS) --timeout $$(( $(FUZZ_SECONDS) * 2 + 120 ))

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
