# Arguments person_time() refuses, missing values, and hostile input: every
# mistake is a "kelvo_error" naming the argument, and no argument is
# changed.

pt_args <- function() {
  list(time = c(1, 2.5, 0), start = list(age = c(40, 55.5, 61), period = 2000),
       breaks = list(age = c(0, 50, 60), period = c(1990, 2001, 2010)), status = c(1, 0, 1),
       weights = c(1, 2, 0.5), by = list(sex = factor(c("f", "m", "f"))))
}

with_arg <- function(name, value, args = pt_args()) {
  args[name] <- list(value)
  args
}

test_that("arguments person_time() cannot take are errors naming them", {
  args <- pt_args()
  cases <- list(
    list("time", with_arg("time", c(1, -2, 0))),
    list("time", with_arg("time", c(1, Inf, 0))),
    list("time", with_arg("time", c("1", "2", "0"))),
    list("time", with_arg("time", matrix(1, 3, 2))),
    list("start", with_arg("start", c(age = 40))),
    list("start", with_arg("start", list(40, 50))),
    list("start", with_arg("start", list())),
    list("start", replace(with_arg("start", list(age = c(40, 55.5, 61), age = c(41, 56, 62))), "breaks",
                          list(list(age = c(0, 50, 60))))),
    list("start$age", with_arg("start", list(age = c(40, 50), period = 2000))),
    list("start$age", with_arg("start", list(age = c(40, Inf, 61), period = 2000))),
    list("start$age", with_arg("start", list(age = c("40", "50", "60"), period = 2000))),
    list("breaks", with_arg("breaks", list(age = c(0, 50, 60)))),
    list("breaks", with_arg("breaks", list(age = c(0, 50), period = c(1990, 2000), sex = 1:2))),
    list("breaks", with_arg("breaks", c(0, 50, 60))),
    list("breaks$age", with_arg("breaks", list(age = c(0, 60, 50), period = c(1990, 2001)))),
    list("breaks$age", with_arg("breaks", list(age = c(0, NA, 60), period = c(1990, 2001)))),
    list("breaks$age", with_arg("breaks", list(age = 50, period = c(1990, 2001)))),
    list("breaks$age", with_arg("breaks", list(age = c("0", "50"), period = c(1990, 2001)))),
    list("status", with_arg("status", factor(c(NA, NA, NA), levels = character(0)))),
    list("status", with_arg("status", factor(c("censored", "censored", "censored")))),
    list("status", with_arg("status", c(1, 2, 1))),
    list("status", with_arg("status", c(0.5, 0, 1))),
    list("status", with_arg("status", c(TRUE, FALSE))),
    list("status", with_arg("status", c("dead", "alive", "dead"))),
    list("weights", with_arg("weights", c(1, Inf, 1))),
    list("weights", with_arg("weights", c(1, -Inf, 1))),
    list("weights", with_arg("weights", c(1, 1))),
    list("weights", with_arg("weights", c("1", "1", "1"))),
    list("by", with_arg("by", list(sex = c("f", "m")))),
    list("by", with_arg("by", list(age = c("a", "b", "c")))),
    list("by", with_arg("by", list(sex = c(1.5, 2, 3)))),
    list("init", c(args, list(init = list(time = 1)))),
    list("init", c(args, list(init = person_time(1, list(age = 1, period = 2000),
                                                 list(age = c(0, 50, 70), period = c(1990, 2001, 2010)))))),
    list("init", c(args, list(init = person_time(1, list(age = 1, period = 2000), args$breaks)))),
    list("na.rm", c(args, list(na.rm = NA))),
    list("exact", c(args, list(exact = "yes"))),
    list("threads", c(args, list(threads = 0))),
    list("rates", c(args, list(rates = list(rate = 1)))),
    list("rates", c(args, list(rates = data.frame(age = c(0, 0), rate = 0.1))))
  )
  for (case in cases) {
    expect_kelvo_error(do.call("person_time", case[[2]], quote = TRUE), case[[1]], "person_time", label = case[[1]])
    expect_args_untouched(person_time, case[[2]], label = case[[1]])
  }
  expect_kelvo_error(person_time(start = args$start, breaks = args$breaks), "time", "person_time")
  expect_kelvo_error(person_time(args$time, breaks = args$breaks), "start", "person_time")
})

test_that("missing values are errors saying how many subjects, unless na.rm leaves them out", {
  args <- pt_args()
  cases <- list(
    time = with_arg("time", c(NA, 2.5, 0)),
    start = with_arg("start", list(age = c(40, NaN, 61), period = 2000)),
    status = with_arg("status", c(1, NA, 1)),
    weights = with_arg("weights", c(1, NA, 0.5)),
    by = with_arg("by", list(sex = factor(c("f", NA, "f"), levels = c("f", "m"))))
  )
  for (arg in names(cases)) {
    e <- expect_kelvo_error(do.call("person_time", cases[[arg]]), arg, "person_time", label = arg)
    expect_match(conditionMessage(e), "1 subject has", fixed = TRUE, label = arg)
    kept <- do.call(person_time, c(cases[[arg]], na.rm = TRUE))
    leave <- if (arg == "time") 1 else 2
    rows <- setdiff(1:3, leave)
    without <- person_time(args$time[rows], list(age = args$start$age[rows], period = 2000), args$breaks,
                           status = args$status[rows], weights = args$weights[rows],
                           by = list(sex = args$by$sex[rows]))
    expect_same_bits(kept, without, label = arg)
  }
  e <- expect_kelvo_error(person_time(c(NA, NA, 1), list(age = c(1, NA, 3)), list(age = c(0, 2))), "time",
                          "person_time")
  expect_match(conditionMessage(e), "2 subjects have", fixed = TRUE)
  # A value that is not allowed is an error even with na.rm = TRUE.
  expect_kelvo_error(person_time(c(NA, -1), list(age = 1), list(age = c(0, 2)), na.rm = TRUE), "time",
                     "person_time")
})

test_that("status may be logical, 0/1 integer or double, or a factor; time and starts integer", {
  args <- pt_args()
  want <- do.call(person_time, args)
  for (status in list(c(TRUE, FALSE, TRUE), c(1L, 0L, 1L), factor(c("y", "n", "y"), levels = c("n", "y")))) {
    got <- do.call(person_time, with_arg("status", status))
    expect_identical(as.vector(got$events), as.vector(want$events))
  }
  expect_identical(dimnames(do.call(person_time, with_arg("status", factor(c("y", "n", "y"), levels = c("n", "y")))
                   )$events)$event, "y")
  none <- do.call(person_time, with_arg("status", NULL))
  expect_identical(sum(none$events), 0L)
  expect_same_bits(person_time(c(1L, 3L), list(age = c(40L, 55L)), list(age = c(0, 50))),
                   person_time(c(1, 3), list(age = c(40, 55)), list(age = c(0, 50))))
  # start as a data frame, breaks in another order: the result follows start.
  df <- person_time(args$time, data.frame(period = 2000, age = args$start$age), args$breaks)
  expect_identical(names(df$breaks), c("period", "age"))
  expect_identical(names(dimnames(df$time)), c("period", "age"))
  expect_identical(df$time, aperm(person_time(args$time, args$start, args$breaks)$time, 2:1))
})

test_that("hostile values of every argument end in an R condition, and change nothing", {
  # Values that carry an environment carry one that does not change.
  closure <- function(x) x
  environment(closure) <- baseenv()
  formula <- y ~ x
  environment(formula) <- baseenv()
  hostile <- list(null = NULL, na = NA, nan = NaN, empty_list = list(), character = c("0", "1"),
                  factor = factor(c("a", "b")), complex = c(1 + 2i, 3i), raw = as.raw(1:2),
                  environment = new.env(parent = emptyenv()), closure = closure, builtin = sum,
                  call = quote(stop("evaluated")), formula = formula, data_frame = data.frame(a = 1:2),
                  matrix = matrix(c(0, 1, 2, 3), 2), nested = list(list(c(0, 1))),
                  int_max = .Machine$integer.max, long_na = rep(NA_real_, 40),
                  compact = 1:3, wrong_class = structure(c(1, 2, 3), class = "Date"),
                  lying_length = structure(list(age = c(1, 2, 3)), class = "kelvoLying"))
  length.kelvoLying <- function(x) 1L
  args <- pt_args()
  for (arg in c(names(args), "init", "exact", "na.rm", "threads", "rates")) {
    for (name in names(hostile)) {
      case <- with_arg(arg, hostile[[name]], args)
      label <- paste(arg, "=", name)
      before <- serialize(case, NULL)
      res <- tryCatch(suppressWarnings(do.call(person_time, case, quote = TRUE)), condition = identity)
      if (inherits(res, "condition")) {
        expect_s3_class(res, "kelvo_error")
        if (!inherits(res, "kelvo_error")) print(c(label, conditionMessage(res)))
      } else {
        expect_s3_class(res, "kelvo_person_time")
      }
      expect_identical(serialize(case, NULL), before, label = label)
    }
  }
})
