# make run   - build surfrecon and reconstruct the sample, data/kitten.xyz
# make test  - build everything and run the whole suite
#
# Both install the Debian packages they need first, when any is missing.

OUTPUT   := kitten_poisson-20-30-0.375.off
PACKAGES := cmake make g++ libcgal-dev libeigen3-dev libgtest-dev faketime

MAKEFLAGS += --no-print-directory
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: run test build packages picture clean

run: build
	./build/surfrecon
	@awk 'NR == 2 { print "wrote $(OUTPUT): " $$1 " vertices, " $$2 " faces"; exit }' $(OUTPUT)

test: build
	ctest --test-dir build --output-on-failure -j $$(nproc)

build: packages
	@test -f build/CMakeCache.txt || cmake -S . -B build
	cmake --build build -j $$(nproc)

packages:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# Renders the sample's mesh to docs/kitten.png (the README's picture).
picture: EXTRA_PACKAGES := python3-matplotlib python3-numpy
picture: run
	/usr/bin/python3 tools/render_mesh.py $(OUTPUT) docs/kitten.png

clean:
	rm -rf build $(OUTPUT) $(OUTPUT).tmp
