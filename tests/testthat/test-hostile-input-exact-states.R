# Exact states as a hostile caller crafts them. A state is a header per sum
# (lowest digit in bits 0-7, digit count in bits 8-15, special flags in bits
# 16-19) and the digits one after the other; digit d weighs 2^(32 d - 1074)
# and the accumulator holds 72 of them, the last read as signed. A state is
# accepted exactly when it is well formed and rounds to the mark sums it
# comes with; whatever it holds, it never makes kelvo read or write beside
# its buffers (this file runs in the sanitizer stage too).

# One sum of a state: its header and its digits (integers as bit patterns:
# -1L is 0xFFFFFFFF, NA_integer_ 0x80000000).
state_sum <- function(first, words = integer(0), special = 0L) {
  list(header = as.integer(first + length(words) * 256 + special * 65536), digits = as.integer(words))
}

# A two-cell result whose first sum is `sum` shown as `shown`, its second
# sum zero.
crafted <- function(sum, shown) {
  x <- cell_sums(c(1, 5), c(0, 4), c(0, 0), 1:2, exact = TRUE)
  x$exact <- list(header = c(sum$header, 0L), digits = sum$digits)
  x$mark_sum[] <- c(shown, 0)
  x
}

# Every digit of the accumulator: the lower 71 and the signed top one.
widest <- function(lower, top) state_sum(0, c(rep(lower, 71), top))

max_top <- .Machine$integer.max
min_top <- NA_integer_  # -2^31

overflow_text <- "outside the range that an exact state holds, [-2^1229, 2^1229)"

no_rows <- function(init) {
  cell_sums(double(0), c(0, 4), double(0), integer(0), init = init, exact = TRUE)
}

test_that("well-formed states are accepted at their boundaries, and what kelvo writes of them again", {
  # sum, what it rounds to, and what it rounds to added to itself (NULL: the
  # doubled sum is beyond what a state holds)
  cases <- list(
    "empty" = list(state_sum(0), 0, 0),
    "one digit" = list(state_sum(33, 1L), 2^-18, 2^-17),
    "one digit, the lowest" = list(state_sum(0, 1L), 2^-1074, 2^-1073),
    "one digit, negative" = list(state_sum(33, -1L), -2^-18, -2^-17),
    "one digit, the top one" = list(state_sum(71, 1L), Inf, Inf),
    "one digit, the top one at its most negative" = list(state_sum(71, min_top), -Inf, NULL),
    "a zero lowest digit" = list(state_sum(33, c(0L, 1L)), 2^14, 2^15),
    "a top digit that only repeats the sign" = list(state_sum(33, c(1L, 0L, 0L)), 2^-18, 2^-17),
    "the widest state" = list(widest(1L, 1L), Inf, Inf),
    "the widest state, negative" = list(widest(0L, -1L), -Inf, -Inf),
    "the widest state, top digit at its maximum" = list(widest(-1L, max_top), Inf, NULL),
    "the widest state, top digit at its minimum" = list(widest(0L, min_top), -Inf, NULL),
    "NA" = list(state_sum(0, special = 1L), NA_real_, NA_real_),
    "NaN" = list(state_sum(0, special = 2L), NaN, NaN),
    "Inf" = list(state_sum(0, special = 4L), Inf, Inf),
    "-Inf" = list(state_sum(0, special = 8L), -Inf, -Inf),
    "both infinities" = list(state_sum(0, special = 12L), NaN, NaN),
    "every special flag" = list(state_sum(0, special = 15L), NA_real_, NA_real_),
    "a special flag and digits" = list(state_sum(33, 1L, special = 8L), -Inf, -Inf)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- crafted(case[[1]], case[[2]])
    again <- no_rows(x)
    expect_same_bits(unname(again$mark_sum[, 1]), c(case[[2]], 0), label = paste(name, "as init"))
    # what kelvo writes of a state is read back as it is
    expect_identical(no_rows(again)$exact, again$exact, label = paste(name, "written and read back"))
    expect_same_bits(combine_cells(again)$mark_sum, again$mark_sum, label = paste(name, "read back"))
    for (pair in list(list(x, x), list(x, again))) {
      if (is.null(case[[3]])) {
        e <- expect_kelvo_error(do.call("combine_cells", pair), "...", "combine_cells", label = name)
        expect_match(conditionMessage(e), overflow_text, fixed = TRUE, label = name)
      } else {
        both <- do.call("combine_cells", pair)
        expect_same_bits(unname(both$mark_sum[, 1]), c(case[[3]], 0), label = paste(name, "added to itself"))
        expect_same_bits(combine_cells(both)$mark_sum, both$mark_sum, label = paste(name, "doubled, read back"))
      }
    }
  }
})

test_that("a state beyond the accumulator's digits or with unused header bits is refused", {
  good <- crafted(state_sum(33, 1L), 2^-18)
  # header of sum 1 and the digits of the state
  cases <- list(
    "one digit more than the widest" = list(72L * 256L + 0L, rep(1L, 73)),
    "the widest state moved up one digit" = list(72L * 256L + 1L, rep(1L, 72)),
    "the top digit moved past the last" = list(256L + 72L, 1L),
    "the largest digit count" = list(255L * 256L, rep(1L, 255)),
    "the largest lowest digit" = list(256L + 255L, 1L),
    "a lowest digit without digits" = list(5L, integer(0)),
    "a flag beyond the four" = list(256L + 33L + 16L * 65536L, 1L),
    "the sign bit of the header" = list(NA_integer_, integer(0)),
    "a negative header" = list(-1L, integer(0)),
    "a digit fewer than the headers count" = list(2L * 256L + 33L, 1L),
    "a digit more than the headers count" = list(256L + 33L, c(1L, 1L))
  )
  for (name in names(cases)) {
    bad <- good
    bad$exact <- list(header = c(cases[[name]][[1]], 0L), digits = cases[[name]][[2]])
    e <- expect_kelvo_error(no_rows(bad), "init", "cell_sums", label = name)
    expect_match(conditionMessage(e), "its exact state does not fit its sums", fixed = TRUE, label = name)
    for (position in 1:2) {
      parts <- list(good, good)
      parts[[position]] <- bad
      e <- expect_kelvo_error(do.call("combine_cells", parts), paste0("..", position), "combine_cells",
                              label = name)
      expect_match(conditionMessage(e), "its exact state does not fit its sums", fixed = TRUE, label = name)
    }
    # The native entry points do not rely on the R side's check.
    expect_false(.Call("kelvo_exact_state_valid", bad$exact, good$mark_sum, PACKAGE = "kelvo"), label = name)
    expect_match(.Call("kelvo_exact_combine", list(good$exact, bad$exact), 2, PACKAGE = "kelvo"),
                 "^`..2`", label = name)
  }
})

test_that("a sum of states beyond what a state holds is refused, from init and rows as from parts", {
  # every digit at its maximum: one more unit of 2^-1074 carries into the
  # sign of the top digit
  full <- crafted(widest(-1L, max_top), Inf)
  e <- expect_kelvo_error(cell_sums(1, c(0, 4), 2^-1074, 1L, init = full, exact = TRUE), "init", "cell_sums")
  expect_match(conditionMessage(e), overflow_text, fixed = TRUE)
  e <- expect_kelvo_error(cell_sums_td(1, c(0, 4), 1, 1L, init = full, exact = TRUE), "init", "cell_sums_td")
  expect_match(conditionMessage(e), overflow_text, fixed = TRUE)
  # one unit less is held
  down <- cell_sums(1, c(0, 4), -2^-1074, 1L, init = full, exact = TRUE)
  expect_identical(unname(down$mark_sum[, 1]), c(Inf, 0))
  expect_identical(down$exact$header[1], 72L * 256L)
  computed <- cell_sums(1, c(0, 4), 1.5, 1L, exact = TRUE)
  e <- expect_kelvo_error(combine_cells(computed, full), "...", "combine_cells")
  expect_match(conditionMessage(e), overflow_text, fixed = TRUE)
  negative <- cell_sums(1, c(0, 4), -1.5, 1L, exact = TRUE)
  expect_identical(unname(combine_cells(negative, full)$mark_sum[, 1]), c(Inf, 0))
})

test_that("kelvo's own states grow to the widest one it holds, are read back all along, and stop there", {
  for (sign in c(1, -1)) {
    x <- cell_sums(1, c(0, 4), sign * .Machine$double.xmax, 0L, exact = TRUE)
    doublings <- 0
    repeat {
      next_x <- tryCatch(combine_cells(x, x), kelvo_error = function(e) e)
      if (inherits(next_x, "kelvo_error")) break
      x <- next_x
      doublings <- doublings + 1
      expect_identical(no_rows(x)$exact, x$exact)
    }
    expect_match(conditionMessage(next_x), overflow_text, fixed = TRUE)
    # (2 - 2^-52) 2^1023 2^205 is below 2^1229; one doubling more is not
    expect_identical(doublings, 205)
    header <- x$exact$header[1]
    expect_identical(header %% 256L + header %/% 256L %% 256L, 72L)
    expect_identical(unname(x$mark_sum[, 1]), c(sign * Inf, 0))
  }
})

test_that("a state that contradicts its mark sums is refused wherever it is read", {
  grid <- c(0, 10, 20, 30)
  covar <- c(5, 5, 5, 15, 25, 35, 35, 5, 15)
  mark <- cbind(a = c(1e16, 1, -1e16, NA, NaN, Inf, 1, 0, 0.1),
                b = c(-Inf, 0.2, 0.3, 1, 1, 1, 1, 1, -0.5),
                c = c(0, 0, 0, 0, 0, 0, 0, 2^-1074, 0))
  count <- matrix(1L, 9, 3)
  x <- cell_sums(covar, grid, mark, count, exact = TRUE)
  expect_same_bits(unname(x$mark_sum[, c("a", "c")]), unname(cbind(a = c(1, NA, NaN, Inf), c = c(2^-1074, 0, 0, 0))),
                   label = "the sums edited below")
  other <- cell_sums(covar, grid, mark * 2, count, exact = TRUE)
  # 4 cells x 1 column x 3 groups: as many sums as 4 cells x 3 columns
  grouped <- cell_sums(covar, grid, mark[, "b"], count[, 1], by = rep(c("p", "q", "r"), 3), exact = TRUE)
  expect_identical(length(grouped$mark_sum), length(x$mark_sum))
  edit <- function(i, value) {
    y <- x
    y$mark_sum[i] <- value
    y
  }
  with_state <- function(state) {
    y <- x
    y$exact <- state
    y
  }
  cases <- list(
    "a sum one ulp off" = edit(1, 1 + 2^-52),
    "a value for NA" = edit(2, 0),
    "NaN for NA" = edit(2, NaN),
    "NA for NaN" = edit(3, NA),
    "a value for NaN" = edit(3, 1),
    "-Inf for Inf" = edit(4, -Inf),
    "Inf for -Inf" = edit(5, Inf),
    "0 for the smallest subnormal" = edit(9, 0),
    "-0 for 0" = edit(10, -0),
    "the state of another call" = with_state(other$exact),
    "the state of a grouped result of the same length" = with_state(grouped$exact)
  )
  for (name in names(cases)) {
    bad <- cases[[name]]
    for (exact in c(TRUE, FALSE)) {
      e <- expect_kelvo_error(cell_sums(covar, grid, mark, count, init = bad, exact = exact), "init",
                              "cell_sums", label = name)
      expect_match(conditionMessage(e), "its exact state does not match its sums", fixed = TRUE, label = name)
    }
    e <- expect_kelvo_error(cell_sums_td(matrix(covar, 9, 3), grid, mark, count, init = bad, exact = TRUE),
                            "init", "cell_sums_td", label = name)
    expect_match(conditionMessage(e), "its exact state does not match its sums", fixed = TRUE, label = name)
    plain <- cell_sums(covar, grid, mark, count)
    for (parts in list(list(bad, x), list(x, bad), list(x, x, bad), list(plain, bad))) {
      position <- which(vapply(parts, identical, TRUE, bad, num.eq = FALSE))[1]
      e <- expect_kelvo_error(do.call("combine_cells", parts), paste0("..", position), "combine_cells",
                              label = name)
      expect_match(conditionMessage(e), "its exact state does not match its sums", fixed = TRUE, label = name)
    }
  }
  # the untouched result goes through; the native check tells the cases apart
  expect_same_bits(combine_cells(x)$mark_sum, x$mark_sum)
  valid <- function(y) .Call("kelvo_exact_state_valid", y$exact, y$mark_sum, PACKAGE = "kelvo")
  expect_true(valid(x))
  expect_identical(valid(cases[["-0 for 0"]]), NA)
  expect_identical(valid(cases[["the state of a grouped result of the same length"]]), NA)
  expect_false(.Call("kelvo_exact_state_valid", x$exact, x$mark_sum[-1], PACKAGE = "kelvo"))
  expect_match(.Call("kelvo_exact_state_valid", x$exact, gone_vector(as.vector(x$mark_sum)), PACKAGE = "kelvo"),
               "^gone")
})

test_that("a NaN sum keeps matching its state when R changes its payload, as text serialization does", {
  x <- cell_sums(c(5, 5, 15), c(0, 10), c(NaN, 1, NA), 1:3, exact = TRUE)
  y <- x
  y$mark_sum[1] <- -x$mark_sum[1]  # the sign bit of the NaN flipped
  expect_true(is.nan(y$mark_sum[1]))
  read_back <- unserialize(serialize(x, NULL, ascii = TRUE))
  for (z in list(y, read_back)) {
    expect_same_bits(combine_cells(z, x)$mark_sum, x$mark_sum)
    expect_same_bits(cell_sums(5, c(0, 10), 2, 1L, init = z, exact = TRUE)$mark_sum, x$mark_sum)
  }
})
