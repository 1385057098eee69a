# The README's commands. Everything real happens in CMake; this file only strings the steps together.
JOBS ?= $(shell nproc)
.PHONY: all bootstrap test tsan demo bench fuzz clean

all: test

bootstrap:
	@scripts/bootstrap

test: bootstrap
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: bootstrap
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

demo: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target dorvix-demo dorvix-track-demo dorvix-shapetrack-demo dorvix-engine-demo dorvix-ui-demo dorvix-grading-demo dorvix-lut-demo dorvix-mask-demo dorvix-grading-window-demo dorvix-grade-demo dorvix-paint-demo dorvix-paint-host-demo
	mkdir -p out
	build/release/demo/dorvix-demo out
	build/release/demo/dorvix-track-demo out
	build/release/demo/dorvix-shapetrack-demo out
	build/release/demo/dorvix-ui-demo out
	build/release/demo/dorvix-grading-demo out
	build/release/demo/dorvix-grading-window-demo out
	build/release/demo/dorvix-lut-demo out
	build/release/demo/dorvix-paint-demo out
	build/release/demo/dorvix-paint-host-demo out
	build/release/examples/dorvix-engine-demo out
	build/release/demo/dorvix-mask-demo out
	build/release/examples/dorvix-grade-demo out

bench: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target dorvix_benches
	scripts/run-benches build/release

clean:
	rm -rf build out
