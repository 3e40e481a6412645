# Cross-builds both trees with mingw-w64 and runs the tests under Wine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/i686/CMakeCache.txt:
	cmake -S . -B $(BUILD)/i686 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i686.cmake -DVYR_WINEPREFIX=$(abspath $(BUILD))/wineprefix

$(BUILD)/x86_64/CMakeCache.txt:
	cmake -S . -B $(BUILD)/x86_64 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-x86_64.cmake -DVYR_WINEPREFIX=$(abspath $(BUILD))/wineprefix

configure: $(BUILD)/i686/CMakeCache.txt $(BUILD)/x86_64/CMakeCache.txt

build: configure
	cmake --build $(BUILD)/i686 -j $(JOBS)
	cmake --build $(BUILD)/x86_64 -j $(JOBS)

test: deps
	@scripts/guest/run-batch.sh --prepare $(BUILD)
	$(MAKE) build
	JOBS=$(JOBS) scripts/run-tests.sh $(BUILD)

demo: deps
	$(MAKE) build
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
