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

run: build-dev
	build/dev/app/qt/p2p-client

test: $(addprefix test-,$(PRESETS))

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
