# Everything installs into the checkout's own library (.Rlib, ignored by
# git); nothing needs root. Packages come from the repository that R is
# configured with.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.Rlib
RESULTS := $(CURDIR)/check/results.tsv
export R_LIBS := $(LIB)
export R_LIBS_USER := $(LIB)

PKG_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) $(wildcard src/*.cpp src/*.h src/Makevars*)
INSTALLED := $(LIB)/kelvo/DESCRIPTION

.PHONY: all deps install demo test check test-suite hardening sanitizers sanitizers-self-test \
	tsan tsan-self-test valgrind check-package bench clean

all: install

$(LIB):
	@mkdir -p $(LIB)

deps: | $(LIB)
	@$(RSCRIPT) tools/install-deps.R Rcpp testthat knitr markdown cli DBI RSQLite future.apply epitools popEpi

$(INSTALLED): $(PKG_SOURCES) | $(LIB)
	@$(MAKE) --no-print-directory deps
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .
	@rm -f src/*.o src/*.so

install: $(INSTALLED)

demo: install
	@$(RSCRIPT) tools/demo.R

# The whole suite: every stage runs, each records its counts, and the last
# line adds them up. Fails when any stage failed. The self-tests count as
# one check each, passed when their stage failed on the planted fault.
test: install
	@mkdir -p check && rm -f $(RESULTS)
	@status=0; \
	$(MAKE) --no-print-directory test-suite || status=1; \
	$(MAKE) --no-print-directory hardening || status=1; \
	$(MAKE) --no-print-directory sanitizers || status=1; \
	$(MAKE) --no-print-directory sanitizers-self-test || status=1; \
	$(MAKE) --no-print-directory tsan || status=1; \
	$(MAKE) --no-print-directory tsan-self-test || status=1; \
	$(MAKE) --no-print-directory valgrind || status=1; \
	$(MAKE) --no-print-directory check-package || status=1; \
	$(RSCRIPT) tools/summarize.R $(RESULTS) || status=1; \
	exit $$status

# The inner loop while changing code: the test suite and R CMD check, the
# stages that need nothing beyond R and a compiler.
check: install
	@mkdir -p check && rm -f $(RESULTS)
	@status=0; \
	$(MAKE) --no-print-directory test-suite || status=1; \
	$(MAKE) --no-print-directory check-package || status=1; \
	$(RSCRIPT) tools/summarize.R $(RESULTS) || status=1; \
	exit $$status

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
	@bash tools/sanitizers.sh $(RESULTS)

# Shows that an out-of-bounds read planted in a kernel fails the sanitizer
# stage (a build with -DKELVO_PLANT_FAULT=1 in check/asan-self-test/).
sanitizers-self-test: install
	@mkdir -p check
	@bash tools/sanitizers.sh --self-test $(RESULTS)

# The thread tests against a build with ThreadSanitizer (in check/tsan/).
tsan: install
	@mkdir -p check
	@bash tools/tsan.sh $(RESULTS)

# Shows that a data race planted in cell_index()'s threads fails the
# ThreadSanitizer stage (in check/tsan-self-test/).
tsan-self-test: install
	@mkdir -p check
	@bash tools/tsan.sh --self-test $(RESULTS)

valgrind: install
	@mkdir -p check
	@bash tools/valgrind.sh $(RESULTS)

check-package: install
	@mkdir -p check
	@bash tools/check-package.sh $(RESULTS)

# The peers of bench/: collapse (bench/scenarios.R), data.table (the thread
# table, bench/threads.R) and bench itself for the timings.
bench: install
	@$(RSCRIPT) tools/install-deps.R bench collapse data.table
	@$(RSCRIPT) bench/run.R

clean:
	rm -rf check src/*.o src/*.so kelvo-demo.png
