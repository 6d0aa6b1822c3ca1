# Builds data/standard_populations.rda: the standard populations of direct
# age standardisation, one row per age band, as their sources publish them
# (see ?standard_populations for the sources and the bands merged here).
# Run from the package's top directory: Rscript data-raw/standard_populations.R

band_table <- function(standard, lower, population) {
  upper <- c(lower[-1], Inf)
  label <- ifelse(is.infinite(upper), paste0(lower, "+"), paste0(lower, "-", upper - 1))
  data.frame(standard = standard, lower = as.double(lower), upper = as.double(upper),
             label = label, population = as.double(population), stringsAsFactors = FALSE)
}

# WHO World Standard 2000-2025 (Ahmad et al. 2001, GPE Discussion Paper 31,
# Table 4): percentages, 0-4, ..., 95-99, 100+. Stored as per cent x 1000
# (8.86 % -> 8860); the published percentages add up to 100.035.
who_2000 <- band_table("who_2000", seq(0, 100, 5),
  c(8860, 8690, 8600, 8470, 8220, 7930, 7610, 7150, 6590, 6040, 5370, 4550, 3720, 2960, 2210,
    1520, 910, 440, 150, 40, 5))

# European Standard Population 2013 (Eurostat 2013, Revision of the European
# Standard Population, report of Eurostat's task force): per 100,000, bands
# 0, 1-4, 5-9, ..., 90-94, 95+. The bands 0 (1,000) and 1-4 (4,000) are
# merged into 0-4.
esp_2013 <- band_table("esp_2013", seq(0, 95, 5),
  c(1000 + 4000, 5500, 5500, 5500, 6000, 6000, 6500, 7000, 7000, 7000, 7000, 6500, 6000, 5500,
    5000, 4000, 2500, 1500, 800, 200))

# Segi's World Standard (Segi 1960), as modified by Doll, Payne and
# Waterhouse (1966, Cancer Incidence in Five Continents I): per 100,000,
# 0-4, ..., 80-84, 85+, as published.
segi_1960 <- band_table("segi_1960", seq(0, 85, 5),
  c(12000, 10000, 9000, 9000, 8000, 8000, 6000, 6000, 6000, 6000, 5000, 4000, 4000, 3000, 2000,
    1000, 500, 500))

# US 2000 standard population (Census P25-1130 projections of the 2000 US
# population, as SEER distributes them: "2000 U.S. Std Population (19 age
# groups)", 00, 01-04, 05-09, ..., 80-84, 85+). Persons; the groups 00
# (3,794,901) and 01-04 (15,191,619) are merged into 0-4 (18,986,520).
us_2000 <- band_table("us_2000", seq(0, 85, 5),
  c(18986520, 19919840, 20056779, 19819518, 18257225, 17722067, 19511370, 22179956, 22479229,
    19805793, 17224359, 13307234, 10654272, 9409940, 8725574, 7414559, 4900234, 4259173))

standard_populations <- rbind(who_2000, esp_2013, segi_1960, us_2000)
standard_populations$standard <- factor(standard_populations$standard,
                                        levels = c("who_2000", "esp_2013", "segi_1960", "us_2000"))
rownames(standard_populations) <- NULL
save(standard_populations, file = "data/standard_populations.rda", compress = "xz", version = 2)
