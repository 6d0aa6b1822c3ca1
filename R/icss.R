#' International Cancer Survival Standard weights
#'
#' The three standard populations of cancer patients for age-standardised
#' survival, in the five age groups at diagnosis used by cancer registries:
#' `ICSS1` for cancers whose incidence increases with age (most sites),
#' `ICSS2` for cancers with broadly constant incidence by age (such as
#' melanoma, cervix, brain, thyroid), `ICSS3` for cancers that mainly affect
#' young adults (testis, Hodgkin lymphoma, acute lymphatic leukaemia).
#' [net_survival()] uses them through its argument `standard`.
#'
#' @format A data frame with 5 rows and 4 columns:
#' \describe{
#'   \item{`agegroup`}{the age group at diagnosis: "15-44", "45-54",
#'     "55-64", "65-74", "75+" (a factor);}
#'   \item{`ICSS1`, `ICSS2`, `ICSS3`}{the weights of the three standards,
#'     each summing to 1.}
#' }
#' @source Corazziari I, Quinn M, Capocaccia R (2004). Standard cancer
#'   patient population for age standardising survival ratios. European
#'   Journal of Cancer 40(15), 2307-2316, Table 1 (the broad age classes),
#'   as the US National Cancer Institute's SEER Program publishes them
#'   (<https://seer.cancer.gov/stdpopulations/survival.html>).
#' @examples
#' icss
#' colSums(icss[-1])
"icss"
