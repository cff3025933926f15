# make run   - build surfrecon and reconstruct the sample, data/kitten.xyz
# make test  - build everything and run the whole suite, the Python module's too
#
# Both install the Debian packages they need first, when any is missing.

OUTPUT   := kitten_poisson-20-30-0.375.off
PACKAGES := cmake make g++ libcgal-dev libeigen3-dev libcli11-dev libtbb-dev libtinygltf-dev libgtest-dev faketime \
  bsdutils strace
# The tiling driver, python/surfrecon/tiles.py, its tests and bench.
TILE_PACKAGES := python3 python3-numpy python3-scipy python3-dask python3-distributed python3-pytest

MAKEFLAGS += --no-print-directory
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: run test build configure packages node laz-decoder gltf-validator viewer picture fuzz fuzz-python fuzz-coverage bench bench-view bench-cores bench-fit mutants clean

run: configure
	cmake --build build --target surfrecon -j $$(nproc)
	./build/surfrecon
	@awk 'NR == 2 { print "wrote $(OUTPUT): " $$1 " vertices, " $$2 " faces"; exit }' $(OUTPUT)

# After the C++ suite, the Python module as a user installs it: pip builds
# it from this tree into a new venv under build/, offline, and its suite
# (the module's and the tiling driver's) runs from a directory of its own,
# against the built program. Open3D is the suite's: it reads the glTF and
# GLB written back, as a user's program would, and meets Mesh.to_open3d()
# and PointCloud input; the module itself needs only numpy.
PYTHON_PACKAGES := python3-dev python3-venv python3-pip python3-setuptools python3-numpy python3-open3d \
  python3-pytest python3-skbuild pybind11-dev python3-hypothesis
VENV := build/venv

# The viewer's pages are loaded in Debian's chromium, headless, and the
# pictures read back with Pillow; the bench's renderer draws with matplotlib.
VIEWER_PACKAGES := chromium python3-pil python3-matplotlib
test: EXTRA_PACKAGES := $(PYTHON_PACKAGES) $(TILE_PACKAGES) $(VIEWER_PACKAGES)
test: build
	ctest --test-dir build --output-on-failure -j $$(nproc)
	rm -rf $(VENV) build/python-tests
	/usr/bin/python3 -m venv --system-site-packages $(VENV)
	CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc) $(VENV)/bin/python -m pip install --no-build-isolation --no-index -q .
	mkdir -p build/python-tests
	cd build/python-tests && SURFRECON_BINARY=$(CURDIR)/build/surfrecon \
	  ../venv/bin/python -m pytest -p no:cacheprovider $(CURDIR)/tests/python

build: configure laz-decoder gltf-validator viewer
	cmake --build build -j $$(nproc)

# The LAZ decoder, laz-perf from the npm registry, into build/laz, where
# surfrecon and the tests look for it.
laz-decoder: configure node
	cmake --build build --target laz_decoder

# The Khronos glTF validator, gltf-validator from the npm registry, into
# build/gltf, where the tests look for it.
gltf-validator: configure node
	cmake --build build --target gltf_validator

# The viewer's page script (three.js, meshoptimizer, bundled by esbuild) and
# its headless renderer (playwright-core, driving Debian's chromium), from
# the npm registry into build/viewer, where surfrecon looks for them.
viewer: configure node
	cmake --build build --target viewer

# Node.js and npm as commands, not as package names: a machine whose Node.js
# came from elsewhere bundles npm in it, and Debian's npm would replace it.
node:
	@if ! command -v node >/dev/null || ! command -v npm >/dev/null; then \
	  echo "installing: nodejs npm"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends nodejs npm; \
	fi

configure: packages
	@test -f build/CMakeCache.txt || cmake -S . -B build

packages:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# Draws the sample's mesh as the viewer's page shows it to docs/kitten.png,
# and renders a terrain patch's points beside its mesh to docs/terrain.png
# (the README's pictures).
picture: EXTRA_PACKAGES := python3-matplotlib python3-numpy chromium
picture: run viewer
	./build/surfrecon view $(OUTPUT) --png docs/kitten.png
	cmake --build build --target sample_points -j $$(nproc)
	./build/tests/support/sample_points terrain 5000 > build/terrain.xyz
	./build/surfrecon build/terrain.xyz -o build/terrain.off
	/usr/bin/python3 tests/support/render_mesh.py build/terrain.off docs/terrain.png -60 35 --points build/terrain.xyz

clean:
	rm -rf build build-fuzz build-mutants $(OUTPUT)

# Each hand mutation of tests/mutations.tsv made in a copy of the tree
# (build-mutants/source, never the tree itself), built into
# build-mutants/build on 4 cores and run against the suite, the tests it
# names first: killed or survived, and a tally. MUTANTS=id,id runs those alone.
# The npm helpers are copied from build/; not part of make test.
MUTANTS ?=
mutants: EXTRA_PACKAGES := $(PYTHON_PACKAGES) $(TILE_PACKAGES) $(VIEWER_PACKAGES)
mutants: laz-decoder gltf-validator viewer
	/usr/bin/python3 tests/support/mutants.py $(if $(MUTANTS),--only $(MUTANTS))

# Fuzzes surfrecon with AFL++ for FUZZ_SECONDS on five targets at once, one
# on each of FUZZ_CORES, from the seeds in tests/fuzz_corpus:
#   text, ply, las  the xyz and OFF, PLY and LAS readers alone (fuzz_text and
#                   fuzz_readers), many inputs a process (AFL++'s persistent
#                   mode, each input in shared memory), with dictionaries;
#   laz             the LAZ path as far as it is our own code: the decoder's
#                   output, plain LAS, read from a pipe as read_laz reads it
#                   (fuzz_readers laz). The decoder is Node.js, a process an
#                   input and a tenth of a second each: too slow to fuzz, and
#                   laz-perf's to harden, not ours;
#   command_line    the real main, one argument a line, beside a small
#                   data/kitten.xyz (fuzz_command_line); the default seed
#                   makes runs repeat.
# Findings go to build-fuzz/findings/TARGET; a run over 10 s counts as a
# hang. Then the Python module's and the tiling driver's arguments are
# drawn by Hypothesis, HYPOTHESIS_EXAMPLES an entry point.
FUZZ_SECONDS ?= 600
FUZZ_CORES ?= 10 11 12 13 14
FUZZ_TARGETS := text ply las laz command_line
HYPOTHESIS_EXAMPLES ?= 500
AFL_RUN := AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 \
  AFL_AUTORESUME=1
CORPUS := ../../tests/fuzz_corpus

fuzz: EXTRA_PACKAGES := afl++ clang $(PYTHON_PACKAGES) $(TILE_PACKAGES)
fuzz: packages
	@test -f build-fuzz/CMakeCache.txt || \
	  CXX=afl-clang-fast++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DSURFRECON_FUZZ_HARNESSES=ON
	cmake --build build-fuzz --target surfrecon fuzz_text fuzz_command_line fuzz_readers -j $$(nproc)
	mkdir -p build-fuzz/findings $(FUZZ_TARGETS:%=build-fuzz/run-%) build-fuzz/run-command_line/data
	cp tests/fuzz_corpus/text/sphere.xyz build-fuzz/run-command_line/data/kitten.xyz
	set -- $(FUZZ_CORES); \
	(cd build-fuzz/run-text && $(AFL_RUN) taskset -c $$1 afl-fuzz -i $(CORPUS)/text -o ../findings/text \
	  -x $(CORPUS)/text.dict -t 10000 -m none -V $(FUZZ_SECONDS) -- ../tests/fuzz/fuzz_text > ../text.log 2>&1) & \
	(cd build-fuzz/run-ply && $(AFL_RUN) taskset -c $$2 afl-fuzz -i $(CORPUS)/ply -o ../findings/ply \
	  -x $(CORPUS)/ply.dict -t 10000 -m none -V $(FUZZ_SECONDS) \
	  -- ../tests/fuzz/fuzz_readers ply > ../ply.log 2>&1) & \
	(cd build-fuzz/run-las && $(AFL_RUN) taskset -c $$3 afl-fuzz -i $(CORPUS)/las -o ../findings/las \
	  -x $(CORPUS)/las.dict -t 10000 -m none -V $(FUZZ_SECONDS) \
	  -- ../tests/fuzz/fuzz_readers las > ../las.log 2>&1) & \
	(cd build-fuzz/run-laz && $(AFL_RUN) taskset -c $$4 afl-fuzz -i $(CORPUS)/laz -o ../findings/laz \
	  -x $(CORPUS)/las.dict -t 10000 -m none -V $(FUZZ_SECONDS) \
	  -- ../tests/fuzz/fuzz_readers laz > ../laz.log 2>&1) & \
	(cd build-fuzz/run-command_line && $(AFL_RUN) \
	  taskset -c $$5 afl-fuzz -i $(CORPUS)/command_line \
	  -o ../findings/command_line -x $(CORPUS)/command_line.dict -t 10000 -m none -V $(FUZZ_SECONDS) \
	  -- ../tests/fuzz/fuzz_command_line @@ > ../command_line.log 2>&1) & \
	wait
	@for target in $(FUZZ_TARGETS); do \
	  stats=build-fuzz/findings/$$target/default/fuzzer_stats; \
	  echo "$$target: $$(awk '/^execs_done/ {runs = $$3} /^run_time/ {time = $$3} \
	    END {printf "%d runs in %d s, %d a second,", runs, time, runs / (time ? time : 1)}' $$stats)" \
	    "crashes: $$(ls build-fuzz/findings/$$target/default/crashes | grep -c id)," \
	    "hangs: $$(ls build-fuzz/findings/$$target/default/hangs | grep -c id)"; \
	done
	$(MAKE) fuzz-python

# The readers' line coverage by what the campaigns kept: the harnesses built
# with gcov's counters (in build-fuzz/coverage, without AFL++: they read the
# files named), each target's queue replayed through its harness, the laz
# queue through the real decoder too, and each reader's lines counted.
COVERED := read.cpp input_file.cpp read_ply.cpp read_las.cpp read_laz.cpp laz_decoder.cpp
fuzz-coverage: packages node
	@test -f build-fuzz/coverage/CMakeCache.txt || cmake -S . -B build-fuzz/coverage -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="--coverage -O0" -DSURFRECON_FUZZ_HARNESSES=ON
	cmake --build build-fuzz/coverage --target fuzz_text fuzz_readers laz_decoder -j $$(nproc)
	find build-fuzz/coverage -name '*.gcda' -delete
	rm -rf build-fuzz/coverage/run && mkdir -p build-fuzz/coverage/run
	cd build-fuzz/coverage/run && harnesses=../tests/fuzz && \
	for target in text ply las laz laz-decoder; do \
	  queue=../../findings/$${target%-decoder}/default/queue; \
	  test -d $$queue || queue=../../../tests/fuzz_corpus/$${target%-decoder}; \
	  if [ $$target = text ]; then harness="$$harnesses/fuzz_text"; else harness="$$harnesses/fuzz_readers $$target"; fi; \
	  find $$queue -maxdepth 1 -type f -print0 | xargs -0 $$harness; \
	  echo "$$target: replayed $$(find $$queue -maxdepth 1 -type f | wc -l) inputs of $$queue"; \
	done
	@cd build-fuzz/coverage/tests/fuzz/CMakeFiles/fuzz_reading.dir/__/__/src/io && for file in $(COVERED); do \
	  echo "$$file: $$(gcov -n $$file.gcda 2>/dev/null | grep -A1 "File '.*src/io/$$file'" | sed -n 's/Lines executed://p')"; \
	done

# The module's and the driver's arguments drawn by Hypothesis
# (tests/python/test_hypothesis.py), HYPOTHESIS_EXAMPLES an entry point, on
# the module as a user installs it; the driver, run whole, meshes its tiles
# with the program built here.
fuzz-python: EXTRA_PACKAGES := $(PYTHON_PACKAGES) $(TILE_PACKAGES)
fuzz-python: configure
	cmake --build build --target surfrecon -j $$(nproc)
	rm -rf $(VENV) build/python-fuzz
	/usr/bin/python3 -m venv --system-site-packages $(VENV)
	CMAKE_BUILD_PARALLEL_LEVEL=$$(nproc) $(VENV)/bin/python -m pip install --no-build-isolation --no-index -q .
	mkdir -p build/python-fuzz
	cd build/python-fuzz && SURFRECON_HYPOTHESIS_EXAMPLES=$(HYPOTHESIS_EXAMPLES) SURFRECON_BINARY=$(CURDIR)/build/surfrecon \
	  taskset -c $(firstword $(FUZZ_CORES)) ../venv/bin/python -m pytest -p no:cacheprovider -q \
	  --hypothesis-show-statistics $(CURDIR)/tests/python/test_hypothesis.py

# Times and measures surfrecon beside Open3D's screened Poisson on the cat at
# 10k to 1M points, with estimated normals, on open terrain and a sphere with
# scattered points, and beside the bare library pipeline at 200k and 1M, on
# two processors; writes bench/results.md and bench/scaling.png. Where the
# shared real scans are (../shared/scans), runs them beside Open3D's whole
# pipeline too: bench/results_scans.md and docs/scan-*.png.
BENCH_PACKAGES := python3-open3d python3-numpy python3-matplotlib
bench: EXTRA_PACKAGES := $(BENCH_PACKAGES) $(TILE_PACKAGES)
bench: build
	cmake --build build --target bare_pipeline uniform_points -j $$(nproc)
	taskset -c 0,1 /usr/bin/python3 bench/run_bench.py build
	@if [ -d ../shared/scans ]; then /usr/bin/python3 bench/run_scans.py; fi
	$(MAKE) bench-view
	$(MAKE) bench-cores

# The viewer's page on a million facets in headless chromium: its size, its
# opening and its frames a second while orbiting; writes bench/results_view.md.
bench-view: EXTRA_PACKAGES := chromium python3-numpy
bench-view: build
	/usr/bin/python3 bench/view_bench.py build

# Times surfrecon pinned to 1, 2, 4 and 8 cores on the 1M-point cat (and the
# Autzen tile, where ../shared/scans is), and on 100k to 10M points of the cat,
# beside Open3D on one thread; writes bench/results_cores.md and
# bench/cores.png. Inputs are cached in build/bench-inputs. n cores are the
# first n of BENCH_CPUS (default: every core this make may use, lowest first),
# e.g. `make bench-cores BENCH_CPUS=8-14,7` to keep off cores 0-6.
BENCH_CPUS ?=
bench-cores: EXTRA_PACKAGES := $(BENCH_PACKAGES)
bench-cores: build
	/usr/bin/python3 bench/run_cores.py build $(if $(BENCH_CPUS),--cpus $(BENCH_CPUS))

# Two builds side by side, interleaved, on 2 and 8 cores, beside Open3D on
# one: the 1M-point cat, the Autzen tile, the mobile strip and the room
# (../shared/scans); writes bench/results_fit_speed.md. BEFORE is the
# landed build's program, e.g. `make bench-fit BEFORE=../main/build/surfrecon`.
BEFORE ?=
bench-fit: EXTRA_PACKAGES := $(BENCH_PACKAGES)
bench-fit: build
	@test -n "$(BEFORE)" || { echo "give BEFORE=PROGRAM, the build to compare with"; exit 2; }
	/usr/bin/python3 bench/run_fit_speed.py $(BEFORE) build/surfrecon $(if $(BENCH_CPUS),--cpus $(BENCH_CPUS))
