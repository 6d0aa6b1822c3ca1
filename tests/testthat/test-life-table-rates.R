# life_table_rates(): mortality tables of q_x or m_x as long rate tables,
# under a constant force of mortality within each band.

test_that("a table of q gives the expected counts of the same table given as rates", {
  set.seed(4)
  rates <- expand.grid(age = 40:89, sex = c("f", "m"), stringsAsFactors = FALSE)
  rates$rate <- exp(-9.5 + 0.09 * rates$age + 0.4 * (rates$sex == "m"))
  as_q <- rates[c("age", "sex")]
  as_q$qx <- 1 - exp(-rates$rate)
  converted <- life_table_rates(as_q)
  expect_identical(names(converted), c("age", "sex", "rate"))
  expect_equal(converted$rate, rates$rate, tolerance = 1e-13)
  n <- 2000
  sex <- sample(c("f", "m"), n, replace = TRUE)
  follow <- function(table) {
    person_time(pmin(rexp(n, 1 / 10), 14), list(age = runif(n, 40, 75)), list(age = seq(40, 90, 10)),
                status = rbinom(n, 1, 0.1), by = list(sex = sex), rates = table)$expected
  }
  set.seed(5)
  from_rates <- follow(rates)
  set.seed(5)
  from_q <- follow(converted)
  expect_equal(from_q, from_rates, tolerance = 1e-12)
})

test_that("a band followed from end to end survives with probability 1 - q", {
  q <- c(0.001, 0.01, 0.2, 0.5, 0.999)
  table <- data.frame(age = 0:4, qx = q)
  # one subject through each 1-year band
  one <- person_time(rep(1, 5), list(age = 0:4), list(age = 0:5), rates = life_table_rates(table))
  expect_equal(exp(-as.vector(one$expected)[1:5]), 1 - q, tolerance = 1e-14)
  # an abridged table of 5-year bands: q over the whole band
  abridged <- data.frame(age = c(60, 65, 70), q = c(0.05, 0.08, 0.13))
  five <- person_time(rep(5, 3), list(age = c(60, 65, 70)), list(age = c(60, 65, 70, 75)),
                      rates = life_table_rates(abridged, width = 5))
  expect_equal(exp(-as.vector(five$expected)[1:3]), 1 - abridged$q, tolerance = 1e-14)
  expect_equal(life_table_rates(abridged, width = c(5, 5, 10))$rate, -log(1 - abridged$q) / c(5, 5, 10))
  # central rates are the constant force itself; per day for follow-up in days
  m <- data.frame(age = c(60, 61), sex = factor(c("f", "f")), mx = c(0.01, 0.02))
  expect_identical(life_table_rates(m)$rate, c(0.01, 0.02))
  expect_identical(life_table_rates(m, m = "mx", per = "day")$rate, c(0.01, 0.02) / 365.25)
  expect_identical(life_table_rates(m)$sex, m$sex)
})

test_that("q of 1 or more, negative or missing values are kelvo errors naming the column", {
  table <- function(v, name = "qx") `names<-`(data.frame(age = seq_along(v), v), c("age", name))
  cases <- list(
    list(quote(life_table_rates(table(c(0.1, 1)))), "x$qx"),
    list(quote(life_table_rates(table(c(0.1, 1.5)))), "x$qx"),
    list(quote(life_table_rates(table(c(-0.1, 0.2)))), "x$qx"),
    list(quote(life_table_rates(table(c(0.1, NA)))), "x$qx"),
    list(quote(life_table_rates(table(c("0.1", "0.2")))), "x$qx"),
    list(quote(life_table_rates(table(c(0.1, -1), "mx"))), "x$mx"),
    list(quote(life_table_rates(table(c(0.1, Inf), "mx"))), "x$mx"),
    list(quote(life_table_rates(table(c(0.1, 0.2), "p"))), "x"),
    list(quote(life_table_rates(table(c(0.1, 0.2)), q = "q")), "q"),
    list(quote(life_table_rates(table(c(0.1, 0.2)), q = "qx", m = "qx")), "q"),
    list(quote(life_table_rates(table(c(0.1, 0.2)), width = 0)), "width"),
    list(quote(life_table_rates(table(c(0.1, 0.2)), width = c(1, 1, 1))), "width"),
    list(quote(life_table_rates(table(c(0.1, 0.2)), per = "month")), "per"),
    list(quote(life_table_rates(cbind(table(c(0.1, 0.2)), rate = 1))), "rate"),
    list(quote(life_table_rates(list(qx = 0.1))), "x")
  )
  for (case in cases) {
    expect_kelvo_error(eval(case[[1]]), case[[2]], "life_table_rates", label = deparse(case[[1]]))
  }
  e <- expect_kelvo_error(life_table_rates(table(c(0.1, 1))), "x$qx", "life_table_rates")
  expect_match(conditionMessage(e), "row 2 is 1", fixed = TRUE)
  expect_match(conditionMessage(e), "give its m", fixed = TRUE)
})
