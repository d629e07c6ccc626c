# Two entry points do all set-up on a fresh Debian 12 machine (as root):
#   make run    build and run the console on its embedded defaults (data in ./data)
#   make test   build and run every test (sanitizer builds)
#   make format reformat the tracked C++ files with the checked-in style
#   make ui-shots  screenshots of the live map into $(BUILD)/ui-shots
.PHONY: run test deps build bench clean format ui-shots

JOBS ?= $(shell nproc)
BUILD ?= build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD)/release --target vek-tool -j $(JOBS)

run: build
	./$(BUILD)/release/vek-tool --data.path=./data

test: deps
	bash scripts/run-tests

bench: deps
	bash scripts/install-deps bench
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(BUILD)/bench --target benchmarks -j $(JOBS)

ui-shots: build
	node ui/shots/live-map.mjs $(BUILD)/release/vek-tool $(BUILD)/ui-shots

format: deps
	bash scripts/check-format --fix

clean:
	rm -rf $(BUILD)
