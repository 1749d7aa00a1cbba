# `make run` opens the client; `make test` runs every test in the dev, asan and tsan builds.
PRESETS := dev asan tsan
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
# A server that cannot start is reported but does not keep the client from opening.
run: build-dev
	-scripts/start-server-if-needed build/dev/server/p2p-rendezvous build/rendezvous.log
	build/dev/app/qt/p2p-client

test: $(addprefix test-,$(PRESETS))

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
