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

.PHONY: all deps install demo test test-suite check-package bench clean

all: install

$(LIB):
	@mkdir -p $(LIB)

deps: | $(LIB)
	@$(RSCRIPT) tools/install-deps.R Rcpp testthat

$(INSTALLED): $(PKG_SOURCES) | $(LIB)
	@$(MAKE) --no-print-directory deps
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .
	@rm -f src/*.o src/*.so

install: $(INSTALLED)

demo: install
	@$(RSCRIPT) tools/demo.R

# The whole suite: every stage runs, each records its counts, and the last
# line adds them up. Fails when any stage failed.
test: install
	@mkdir -p check && rm -f $(RESULTS)
	@status=0; \
	$(MAKE) --no-print-directory test-suite || status=1; \
	$(MAKE) --no-print-directory check-package || status=1; \
	$(RSCRIPT) tools/summarize.R $(RESULTS) || status=1; \
	exit $$status

test-suite: install
	@mkdir -p check
	@$(RSCRIPT) tools/run-tests.R tests/testthat $(RESULTS) tests

check-package: install
	@mkdir -p check
	@bash tools/check-package.sh $(RESULTS)

bench: install
	@$(RSCRIPT) tools/install-deps.R bench collapse data.table
	@$(RSCRIPT) bench/run.R

clean:
	rm -rf check src/*.o src/*.so kelvo-demo.png
