# Everything installs into the checkout's own library (.Rlib, ignored by
# git); nothing needs root. Packages come from the repository that R is
# configured with.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.Rlib
RESULTS := $(CURDIR)/check/results.tsv
export R_LIBS := $(LIB)
export R_LIBS_USER := $(LIB)

# How many jobs the builds and the stages of `make test` share (make's job
# server): every core unless told otherwise, e.g. `make test JOBS=4`.
JOBS ?= $(shell nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
export JOBS

# HIDE_SITE_LIBS=1 hides the machine's site and user libraries (they point
# to an empty directory), so that R sees only .Rlib and the packages that
# come with R: the dependency step then has to install everything, as on a
# machine with nothing but R and a compiler.
ifeq ($(HIDE_SITE_LIBS),1)
NO_LIBRARY := $(CURDIR)/check/no-library
$(shell mkdir -p $(NO_LIBRARY))
export R_LIBS_SITE := $(NO_LIBRARY)
export R_LIBS_USER := $(NO_LIBRARY)
endif

# A build started from a make without -j gets every core; one started under
# `make -jN` shares make's job server (the recipe lines marked with +).
BUILD_JOBS = case " $$MAKEFLAGS" in *" -j"*|*jobserver*) ;; *) export MAKEFLAGS="-j$(JOBS)";; esac

PKG_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) $(wildcard src/*.cpp src/*.h src/Makevars*)
INSTALLED := $(LIB)/kelvo/DESCRIPTION

# The stages of `make test`, in the order their logs and counts are shown.
STAGES := test-suite hardening sanitizers sanitizers-self-test tsan tsan-self-test valgrind \
	check-package api-check
# The order they start in: the longest first, so that on few cores the
# last one to start is a short one.
STAGE_START := sanitizers hardening tsan check-package sanitizers-self-test tsan-self-test \
	test-suite valgrind api-check

.PHONY: all deps peers install demo test check test-suite hardening sanitizers sanitizers-self-test \
	tsan tsan-self-test valgrind check-package api-check bench clean

all: install

$(LIB):
	@mkdir -p $(LIB)

deps: | $(LIB)
	@$(RSCRIPT) tools/install-deps.R Rcpp testthat knitr markdown cli DBI RSQLite future.apply

# The peers that the tests compare with, installed when they can be (the
# tests that need one skip without it); `make test` and `make check` get
# them first.
peers: install
	@$(RSCRIPT) tools/install-deps.R --peers epitools popEpi

$(INSTALLED): $(PKG_SOURCES) | $(LIB)
	@$(MAKE) --no-print-directory deps
	+@$(BUILD_JOBS); $(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .
	@rm -f src/*.o src/*.so

install: $(INSTALLED)

demo: install
	@$(RSCRIPT) tools/demo.R

# The whole suite: every stage runs, side by side as far as JOBS allows, each
# into its own log (check/logs/) and its own counts; then the logs are shown
# in order and the last line adds the counts up. Fails when any stage
# failed. The self-tests count as one check each, passed when their stage
# failed on the planted fault.
test: install peers
	+@MAKE="$(MAKE)" bash tools/run-stages.sh $(STAGES) -- $(STAGE_START)

# One stage of `make test` or `make check`, into its own log and counts.
stage/%: install
	+@MAKE="$(MAKE)" bash tools/run-stage.sh $*

# The inner loop while changing code: the test suite and R CMD check, the
# stages that need nothing beyond R and a compiler.
check: install peers
	+@MAKE="$(MAKE)" bash tools/run-stages.sh test-suite check-package -- check-package test-suite

test-suite: install
	@mkdir -p check
	@$(RSCRIPT) tools/run-tests.R tests/testthat $(RESULTS) tests

# gctorture() over every entry point, and thousands of failing calls that
# must leave R's memory where it was.
hardening: install
	@mkdir -p check
	@$(RSCRIPT) tools/run-tests.R tests/hardening $(RESULTS) hardening

# The test suite and the hardening tests against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer (in check/asan/, apart from .Rlib).
sanitizers: install
	@mkdir -p check
	+@$(BUILD_JOBS); bash tools/sanitizers.sh $(RESULTS)

# Shows that an out-of-bounds read planted in a kernel fails the sanitizer
# stage (a build with -DKELVO_PLANT_FAULT=1 in check/asan-self-test/).
sanitizers-self-test: install
	@mkdir -p check
	+@$(BUILD_JOBS); bash tools/sanitizers.sh --self-test $(RESULTS)

# The thread tests against a build with ThreadSanitizer (in check/tsan/).
tsan: install
	@mkdir -p check
	+@$(BUILD_JOBS); bash tools/tsan.sh $(RESULTS)

# Shows that a data race planted in cell_index()'s threads fails the
# ThreadSanitizer stage (in check/tsan-self-test/).
tsan-self-test: install
	@mkdir -p check
	+@$(BUILD_JOBS); bash tools/tsan.sh --self-test $(RESULTS)

valgrind: install
	@mkdir -p check
	@bash tools/valgrind.sh $(RESULTS)

check-package: install
	@mkdir -p check
	+@$(BUILD_JOBS); bash tools/check-package.sh $(RESULTS)

# The R entry points that the installed library calls, against the list of
# those outside R's API (tools/non-api-entry-points.txt).
api-check: install
	@mkdir -p check
	+@$(BUILD_JOBS); bash tools/api-check.sh $(RESULTS)

# The peers of bench/: collapse (bench/scenarios.R), data.table (the thread
# table, bench/threads.R) and bench itself for the timings.
bench: install
	@$(RSCRIPT) tools/install-deps.R bench collapse data.table
	@$(RSCRIPT) bench/run.R

clean:
	rm -rf check src/*.o src/*.so kelvo-demo.png
