# The long rate tables of person_time(rates =): rate_lookup() turning them
# into the dense form the kernel reads, and as_rate_table() for survival's
# "ratetable" objects.

lookup <- function(rates, scales = c("age", "period"), by_levels = list()) {
  kelvo:::rate_lookup(open_bands(rates, scales), scales, by_levels, quote(person_time()))
}

# Most tables here are read with their first band open below and their
# last open above, as survival's are.
open_bands <- function(rates, scales) {
  if (!is.data.frame(rates)) return(rates)
  on <- intersect(scales, attr(rates, "names", exact = TRUE))
  if (length(on) == 0) return(rates)
  attr(rates, "ends") <- stats::setNames(rep(list(Inf), length(on)), on)
  attr(rates, "starts") <- stats::setNames(rep(list(-Inf), length(on)), on)
  rates
}

test_that("every row of a shuffled table lands in its band and group; gaps and NA rates are NA", {
  set.seed(3)
  grid <- expand.grid(age = c(0, 40, 60, 80), period = c(1990.5, 2000, 2010),
                      sex = c("female", "male", "other"), stringsAsFactors = FALSE)
  grid$rate <- round(runif(nrow(grid)), 3)
  grid$rate[c(2, 17)] <- c(NA, NaN)
  # drop some combinations and shuffle the rows and the columns
  table <- grid[-c(5, 30), ][sample(nrow(grid) - 2), c("rate", "sex", "period", "age")]
  by_levels <- list(sex = c("male", "female", "other"))
  # the result's scales in another order than the table's columns, with a
  # scale the table does not have
  res <- lookup(table, c("period", "duration", "age"), by_levels)
  expect_identical(res$scales, c(1L, 3L))
  expect_identical(res$breaks, list(period = c(1990.5, 2000, 2010), age = c(0, 40, 60, 80)))
  expect_identical(res$n_groups, 3L)
  expect_identical(res$group_of, 0:2)
  expect_length(res$rate, 3 * 4 * 3)
  at <- function(period, age, sex) {
    match(period, res$breaks$period) + 3 * (match(age, res$breaks$age) - 1) +
      12 * (match(sex, by_levels$sex) - 1)
  }
  for (i in seq_len(nrow(table))) {
    got <- res$rate[at(table$period[i], table$age[i], table$sex[i])]
    if (is.na(table$rate[i])) expect_identical(got, NA_real_) else expect_identical(got, table$rate[i])
  }
  for (i in c(5, 30)) {
    expect_identical(res$rate[at(grid$period[i], grid$age[i], grid$sex[i])], NA_real_)
  }
  expect_equal(sum(is.na(res$rate)), 4)
})

test_that("groups are matched by name and value, whatever the types on either side", {
  rates <- function(values) data.frame(age = c(0, 50, 0, 50), g = rep(values, each = 2), rate = 1:4)
  cases <- list(
    # table values, the result's levels, the expected rate group of each level
    # rate groups are numbered in the result's order
    list(c("a", "b"), c("b", "a", "c"), c(0L, 1L, NA)),
    list(factor(c("a", "b"), levels = c("b", "a")), c("a", "b"), c(0L, 1L)),
    list(c(1L, 2L), c("1", "2"), c(0L, 1L)),
    list(c(1, 2), c("1", "2"), c(0L, 1L)),
    list(c(100000, 2), c("2", "100000"), c(0L, 1L)),
    list(c(TRUE, FALSE), c("FALSE", "TRUE"), c(0L, 1L)),
    # rows of a group the result does not have are not used
    list(c("a", "z"), c("a"), 0L)
  )
  for (case in cases) {
    res <- lookup(rates(case[[1]]), "age", list(g = case[[2]]))
    expect_identical(res$group_of, case[[3]], label = deparse(case[[1]]))
    expect_identical(res$n_groups, sum(!is.na(case[[3]])))
    first <- which(case[[3]] == 0)
    expect_identical(res$rate[1:2], as.double(rates(case[[1]])$rate[
      as.character(rates(case[[1]])$g) == case[[2]][first]]))
  }
})

test_that("with several by variables, groups the table does not split share its rates", {
  table <- data.frame(sex = c("m", "f"), rate = c(0.1, 0.2))
  by_levels <- list(region = c("n", "s", "e"), sex = c("f", "m"), smoker = c("no", "yes"))
  res <- lookup(table, "age", by_levels)
  expect_identical(res$breaks, structure(list(), names = character(0)))
  expect_identical(res$scales, integer(0))
  expect_identical(res$rate, c(0.2, 0.1))
  # first by variable fastest: region, then sex, then smoker
  expect_identical(res$group_of, rep(rep(0:1, each = 3), 2))
  expect_identical(kelvo:::rate_cell_text(res, 1), "sex \"m\"")
})

test_that("a table none of whose groups the result has gives one rate group without rates", {
  res <- lookup(data.frame(age = c(0, 50), sex = "x", rate = 1), "age", list(sex = c("f", "m")))
  expect_identical(res$n_groups, 1L)
  expect_identical(res$rate, c(NA_real_, NA_real_))
  expect_identical(res$group_of, c(NA_integer_, NA_integer_))
  # a rate column without a single rate, as read from a file
  res <- lookup(data.frame(age = c(0, 50), rate = NA), "age")
  expect_identical(res$rate, c(NA_real_, NA_real_))
})

test_that("tables without groups or with one value per scale cover everything with one band", {
  res <- lookup(data.frame(rate = 0.5), "age", list(sex = c("f", "m")))
  expect_identical(res$rate, 0.5)
  expect_identical(res$group_of, c(0L, 0L))
  expect_identical(res$n_groups, 1L)
  res <- lookup(data.frame(age = 30L, period = c(1990, 2000), rate = c(1, 2)))
  expect_identical(res$breaks, list(age = 30, period = c(1990, 2000)))
  expect_identical(res$rate, c(1, 2))
  expect_identical(res$group_of, 0L)
  expect_identical(kelvo:::rate_cell_text(res, 1), "age [-Inf, Inf), period [2000, Inf)")
})

test_that("a table that cannot be read as rates is refused, naming `rates` and the fault", {
  ok <- data.frame(age = c(0, 50), sex = c("f", "f"), rate = c(0.1, 0.2))
  with <- function(...) {
    x <- ok
    changes <- list(...)
    for (n in names(changes)) x[[n]] <- changes[[n]]
    x
  }
  cases <- list(
    list(list(age = 0, rate = 1), "must be a data frame"),
    list(as.matrix(ok), "must be a data frame"),
    list(ok[c("age", "sex")], "must have a column `rate`"),
    list(with(region = "n"),
         "column \"region\" that is neither a time scale \\(age, period\\), a `by` variable \\(sex\\)"),
    list(ok[0, ], "has no rows"),
    list(with(age = c("0", "50")), "`rates\\$age` must be numeric"),
    list(with(age = factor(c(0, 50))), "`rates\\$age` must be numeric"),
    list(with(age = as.Date(c("2000-01-01", "2001-01-01"))), "use as.numeric"),
    list(with(age = c(0, NA)), "`rates\\$age` must be finite; row 2 is NA"),
    list(with(age = c(0, Inf)), "`rates\\$age` must be finite; row 2 is Inf"),
    list(with(rate = c("0.1", "0.2")), "`rates\\$rate` must be numeric"),
    list(with(rate = c(0.1, -0.2)), "`rates\\$rate` must be finite and >= 0 .*row 2 is -0.2"),
    list(with(rate = c(Inf, 0.2)), "`rates\\$rate` must be finite and >= 0 .*row 1 is Inf"),
    list(with(age = c(50, 50)), "one row per rate cell; rows 1 and 2 are both for age 50, sex \"f\""),
    list(with(sex = c("f", NA)), "`rates\\$sex` must not be NA; row 2"),
    list(with(sex = as.Date(c("2000-01-01", "2001-01-01"))), "`rates\\$sex` must be a factor, character"),
    list(with(sex = c(1.5, 2)), NA),
    list(structure(list(1, 2), names = c("rate", "rate"), class = "data.frame", row.names = 1L),
         "distinct column names; \"rate\""),
    list(structure(list(1, 2), names = c("rate", ""), class = "data.frame", row.names = 1L),
         "a name for every column")
  )
  for (case in cases) {
    if (is.na(case[[2]])) {
      # non-whole numbers are matched as they are written: no rows for "f"
      expect_identical(lookup(case[[1]], by_levels = list(sex = "f"))$group_of, NA_integer_)
      next
    }
    expect_error(lookup(case[[1]], by_levels = list(sex = "f")), case[[2]], class = "kelvo_error")
    err <- tryCatch(lookup(case[[1]], by_levels = list(sex = "f")), error = identity)
    expect_match(conditionMessage(err), "`rates", fixed = TRUE)
    expect_identical(conditionCall(err), quote(person_time()))
  }
  expect_error(lookup(ok, c("age", "rate"), list(sex = "f")), "named \"rate\"", class = "kelvo_error")
  # rows that differ only in their group are different cells
  expect_silent(lookup(data.frame(age = 0, sex = c("f", "m"), rate = 1), by_levels = list(sex = "f")))
})

test_that("the table is read, never changed, compact columns included", {
  table <- data.frame(age = 0:9, rate = seq(0.1, 1, by = 0.1))
  before <- unserialize(serialize(table, NULL))
  res <- lookup(table, "age")
  expect_false(is_expanded(table$age))
  expect_identical(table, before)
  expect_identical(res$rate, table$rate)
  # a class whose methods tell something else than the columns hold is not
  # asked
  lying <- structure(table, class = c("kelvo_lying_table", "data.frame"))
  methods <- list(`$` = function(x, name) -1, `[[` = function(x, i, ...) -1,
                  names = function(x) c("rate", "age"), dim = function(x) c(1L, 2L))
  for (generic in names(methods)) {
    registerS3method(generic, "kelvo_lying_table", methods[[generic]], envir = globalenv())
  }
  expect_identical(lookup(lying, "age")$rate, table$rate)
})

test_that("the missing-rate error names the cell, the first subject and how many", {
  table <- data.frame(age = c(0, 60, 0), sex = c("f", "f", "m"), rate = c(0.1, NA, 0.3))
  res <- lookup(table, c("age", "period"), list(sex = c("f", "m", "x")))
  expect_identical(kelvo:::rate_cell_text(res, 1), "age [60, Inf), sex \"f\"")
  expect_identical(kelvo:::rate_cell_text(res, 3), "age [60, Inf), sex \"m\"")
  expect_error(kelvo:::refuse_missing_rate(res, 1, 3, 17, quote(person_time())),
               paste0("`rates` has no rate for age [60, Inf), sex \"f\", where the follow-up of subject 17 ",
                      "passes; 3 subjects have"), fixed = TRUE, class = "kelvo_error")
  expect_error(kelvo:::refuse_missing_rate(res, 3, 1, 2, quote(person_time())),
               "subject 2 passes; 1 subject has", fixed = TRUE, class = "kelvo_error")
  expect_identical(res$group_of, c(0L, 1L, NA))
  expect_error(kelvo:::refuse_missing_rate(res, NA, 1, 4, quote(person_time()), group = 2),
               "`rates` has no rows for sex \"x\", where the follow-up of subject 4", fixed = TRUE,
               class = "kelvo_error")
})

# survival's rate tables ------------------------------------------------------

# A rate table as survival builds them: an array with the dimension types
# and cut points (per day, ages in days, dates as Date).
handmade_ratetable <- function(date_cuts = as.Date(c("1990-01-01", "2000-01-01", "2010-01-01"))) {
  x <- array(seq(1e-5, by = 1e-5, length.out = 3 * 2 * 3), c(3, 2, 3),
             list(age = c("0-40", "40-60", "60+"), sex = c("male", "female"), year = c("1990", "2000", "2010")))
  attr(x, "type") <- c(2, 1, 3)
  attr(x, "cutpoints") <- list(c(0, 40, 60) * 365.25, NULL, date_cuts)
  class(x) <- "ratetable"
  x
}

test_that("as_rate_table() gives one row per cell with the lower cut points, in the table's units", {
  skip_if_not_installed("survival")
  rt <- handmade_ratetable()
  expect_true(survival::is.ratetable(rt))
  long <- as_rate_table(rt)
  expect_named(long, c("age", "sex", "year", "rate"))
  expect_identical(nrow(long), 18L)
  expect_identical(long$age, rep(c(0, 40, 60) * 365.25, 6))
  expect_identical(long$sex, factor(rep(rep(c("male", "female"), each = 3), 3), levels = c("male", "female")))
  expect_identical(long$year, rep(as.numeric(as.Date(c("1990-01-01", "2000-01-01", "2010-01-01"))), each = 6))
  expect_identical(long$rate, as.vector(unclass(rt)))
  # dates kept as survival keeps them internally, days since 1960-01-01
  numeric_dates <- handmade_ratetable(as.numeric(as.Date(c("1990-01-01", "2000-01-01", "2010-01-01"))) + 3653)
  expect_identical(as_rate_table(numeric_dates), long)
  years <- as_rate_table(rt, per = "year")
  expect_identical(years$age, rep(c(0, 40, 60), 6))
  expect_identical(years$year, 1970 + long$year / 365.25)
  expect_identical(years$rate, long$rate * 365.25)
  expect_identical(years$sex, long$sex)
})

test_that("survexp.us: its US dates are refused unless read as calendar dates; known rates and round trip", {
  skip_if_not_installed("survival")
  us_table <- survival::survexp.us
  expect_error(as_rate_table(us_table), "`x` has a dimension \"year\" of type 4", class = "kelvo_error")
  us <- as_rate_table(us_table, us_date = "calendar")
  expect_named(us, c("age", "sex", "year", "rate"))
  expect_identical(nrow(us), length(us_table))
  pick <- function(age, sex, year) {
    us$rate[us$age == age * 365.25 & us$sex == sex & us$year == as.numeric(as.Date(paste0(year, "-01-01")))]
  }
  for (case in list(c(60, "male", 2000), c(0, "female", 1940), c(85, "female", 2010))) {
    expect_identical(pick(as.numeric(case[1]), case[2], case[3]),
                     as.vector(unclass(us_table)[case[1], case[2], case[3]]))
  }
  # back to the array: each row's position from its values
  pos <- match(us$age, attr(us_table, "cutpoints")[[1]]) +
    110 * (as.integer(us$sex) - 1) + 220 * (match(us$year, unclass(attr(us_table, "cutpoints")[[3]])) - 1)
  expect_equal(sort(pos), seq_along(us_table))
  expect_identical(us$rate[order(pos)], as.vector(unclass(us_table)))
  years <- as_rate_table(us_table, per = "year", us_date = "calendar")
  expect_identical(sort(unique(years$age)), as.double(0:109))
  # the long table is what rate_lookup() reads: dense in (age, year, sex) order
  res <- lookup(us, c("age", "year"), list(sex = c("male", "female")))
  expect_identical(res$rate, as.vector(aperm(unclass(us_table), c(1, 3, 2))))
})

test_that("as_rate_table() refuses what is not a rate table it can convert, naming the argument", {
  skip_if_not_installed("survival")
  rt <- handmade_ratetable()
  damaged <- function(attr_name, value) {
    x <- rt
    attr(x, attr_name) <- value
    x
  }
  cases <- list(
    list(quote(as_rate_table(survival::lung, ends = list(year = 1))), "`ends` names \"year\", which is not a column"),
    list(quote(as_rate_table(rt, starts = list(sex = 1))), "`starts` names \"sex\", which is not a continuous"),
    list(quote(as_rate_table(rt, ends = list(age = -Inf))), "`ends.age` must be one value"),
    list(quote(as_rate_table(rt, ends = c(1, 2))), "`ends` must be NULL or a list naming each time scale"),
    list(quote(as_rate_table(unclass(rt))), "`x` must be a \"ratetable\" object"),
    list(quote(as_rate_table(rt, per = "week")), "`per` must be one of \"day\", \"year\""),
    list(quote(as_rate_table(rt, us_date = NA)), "`us_date` must be one of"),
    list(quote(as_rate_table(damaged("type", NULL))), "`x` must have a \"type\" attribute"),
    list(quote(as_rate_table(damaged("type", c(2, 1, 5)))), "`x` must have a \"type\" attribute"),
    list(quote(as_rate_table(damaged("cutpoints", list(1)))), "\"cutpoints\" attribute"),
    list(quote(as_rate_table(damaged("cutpoints", list(c(40, 0, 60), NULL, 1:3)))),
         "increasing, finite cut points for its dimension \"age\""),
    list(quote(as_rate_table(damaged("cutpoints", list(c(0, 40), NULL, 1:3)))), "dimension \"age\""),
    list(quote(as_rate_table(damaged("dimnames", list(a = 1:3, b = 1:2, a = 1:3)))), "distinct name"),
    list(quote(as_rate_table(damaged("dimnames", list(rate = 1:3, b = 1:2, c = 1:3)))),
         "dimension named \"rate\"")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "kelvo_error")
})
