# Kestrum developer entry points. `make run` and `make test` do all the set-up on a fresh machine.
SHELL := /bin/bash
PYTHON_BOOT ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR ?= build/dev
BUILD_TYPE ?= Dev
DEPS_STAMP := $(VENV)/.kestrum-deps
HOST ?= 127.0.0.1
PORT ?= 8000
# uvicorn worker processes of `make run` (more than one: a PostgreSQL or MariaDB host database).
WORKERS ?= 1

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/kestrum-ccache
# Paths relative to the checkout, so worktrees and clones share cache entries.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all venv build test run bench clean

all: build

$(PY):
	$(PYTHON_BOOT) -m venv $(VENV)

# Dependencies come from pyproject.toml (runtime, test and build tools), pinned there.
$(DEPS_STAMP): pyproject.toml tools/requirements.py tools/install_requirements.py Makefile | $(PY)
	$(PY) tools/install_requirements.py
	$(PY) tools/requirements.py --pth "$(CURDIR)/src" "$(CURDIR)/src/layers"
	@touch $@

venv: $(DEPS_STAMP)

# Incremental in-place build: modules are copied next to their package's Python files in src/.
$(BUILD_DIR)/build.ninja: $(DEPS_STAMP) CMakeLists.txt Makefile
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKESTRUM_INPLACE=ON \
	  -DPython_EXECUTABLE="$(CURDIR)/$(PY)" \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" -DCMAKE_MAKE_PROGRAM="$$(command -v ninja || echo $(CURDIR)/$(VENV)/bin/ninja)"

# JOBS=N limits the parallel compile jobs (pybind11 translation units take about 1 GB each) and the
# test workers of `make test` (by default one per core, bounded by free memory: tools/run_tests.py).
build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) $(if $(JOBS),-j $(JOBS))

test: build
	@ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || echo "note: PostgreSQL not found, its connector tests are skipped (install: apt-get install -y postgresql)"
	@{ command -v mariadbd || [ -x /usr/sbin/mariadbd ]; } >/dev/null 2>&1 || echo "note: MariaDB not found, its connector tests are skipped (install: apt-get install -y mariadb-server)"
	$(PY) tools/run_tests.py $(if $(JOBS),--jobs $(JOBS)) $(PYTEST_ARGS)

# The app's working folder, inside the clone and ignored by git: what it writes (the SQLite database, the
# registries, the dashboard preferences) stays there, and its host folder ../config/ (synonyms,
# classification files) is the clone's own config/.
RUN_DIR := run

run: build
	mkdir -p $(RUN_DIR) config
	cd $(RUN_DIR) && "$(CURDIR)/$(PY)" -m corvane_framework.app --host $(HOST) --port $(PORT) --workers $(WORKERS)

# Benchmarks measure a Release build (-O3) of their own in $(BENCH_DIR), never the Dev modules in src/:
# the modules are installed into $(BENCH_DIR)/site beside a copy of the Python sources, and that folder
# comes first on the path (tools/bench_site.py). A benchmark exits non-zero only when it cannot run.
BENCH_DIR ?= build/bench

$(BENCH_DIR)/build.ninja: $(DEPS_STAMP) CMakeLists.txt Makefile
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_INPLACE=OFF \
	  -DPython_EXECUTABLE="$(CURDIR)/$(PY)" \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" -DCMAKE_MAKE_PROGRAM="$$(command -v ninja || echo $(CURDIR)/$(VENV)/bin/ninja)"

bench: $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) $(if $(JOBS),-j $(JOBS))
	$(PY) tools/bench_site.py $(BENCH_DIR)/site
	cmake --install $(BENCH_DIR) --prefix $(BENCH_DIR)/site >/dev/null
	@export PYTHONPATH="$(CURDIR)/$(BENCH_DIR)/site"; \
	$(PY) -c "import kestrum.modules.nlp.platform.tamberl as m; print('measuring the Release build:', m.__file__.rsplit('/platform/', 1)[0])"; \
	export KESTRUM_BENCH_SUMMARY="$(CURDIR)/$(BENCH_DIR)/summary.tsv"; rm -f "$$KESTRUM_BENCH_SUMMARY"; \
	failed=0; shopt -s nullglob; for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || { echo "could not run: $$f"; failed=1; }; done; \
	$(PY) bench/runner.py --summary "$$KESTRUM_BENCH_SUMMARY" bench/bench_*.py; exit $$failed

clean:
	rm -rf build
	find src -name '*.so' -delete
