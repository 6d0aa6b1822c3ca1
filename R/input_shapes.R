# What the arguments really are. length(), dim(), nrow(), `$`, `[[` and
# is.numeric() dispatch on an object's class, and a method (or a damaged
# attribute) may tell something else than the data hold; the native code
# would then read what it was told. So shapes come from the storage itself
# and from attributes read without dispatch, and types from typeof().

# The number of elements x really holds (NA for objects that are not
# vectors).
storage_length <- function(x) .Call(C_kelvo_storage_length, x)

# Numbers stored as doubles or integers. A class may still deny being
# numeric (Date, difftime, POSIXct do); it can never make other storage
# numeric.
is_plain_numeric <- function(x) {
  typeof(x) %in% c("double", "integer") && !inherits(x, "factor") && isTRUE(is.numeric(x))
}

# As as.double(), without asking a method of the object's class.
plain_doubles <- function(x) {
  if (is.double(x) && !is.object(x)) return(x)
  if (is.object(x)) oldClass(x) <- NULL
  as.double(x)
}

# A "dim" attribute as the messages write it.
dim_text <- function(dim) paste(format(dim, scientific = FALSE, trim = TRUE), collapse = " x ")

# The "dim" attribute, checked against the data it claims to shape: NULL
# for a plain vector, else the dims as doubles.
checked_dim <- function(x, arg, call) {
  dim <- attr(x, "dim", exact = TRUE)
  if (is.null(dim)) return(NULL)
  n <- storage_length(x)
  if (!is.numeric(dim) || anyNA(dim) || any(dim < 0) || prod(as.double(dim)) != n) {
    kelvo_abort(paste0(arg_text(arg), " has a \"dim\" attribute (",
                       dim_text(dim),
                       ") that does not fit the ", format(n, scientific = FALSE), " values it holds."),
                call)
  }
  as.double(dim)
}

# The columns of a data frame, each checked: a name that tells it apart,
# numbers, no matrix, and as many values as the data frame has rows.
data_frame_columns <- function(x, arg, call, numeric_what = "numeric") {
  n_cols <- storage_length(x)
  n_rows <- .row_names_info(x, 2L)
  names <- attr(x, "names", exact = TRUE)
  if (n_cols > 0) {
    if (!is.character(names) || length(names) != n_cols || anyNA(names) || any(names == "")) {
      j <- if (!is.character(names) || length(names) != n_cols) 1 else which(is.na(names) | names == "")[1]
      kelvo_abort(paste0(arg_text(arg), " must have a name for every column; column ", j,
                         " has none."), call)
    }
    if (anyDuplicated(names)) {
      dup <- names[anyDuplicated(names)]
      kelvo_abort(paste0(arg_text(arg), " must have distinct column names; \"", dup,
                         "\" names columns ", paste(which(names == dup), collapse = " and "), "."),
                  call)
    }
  }
  columns <- lapply(seq_len(n_cols), function(j) .subset2(x, j))
  for (j in seq_len(n_cols)) {
    col <- columns[[j]]
    if (!is.null(attr(col, "dim", exact = TRUE))) {
      kelvo_abort(paste0(arg_text(arg), " must have plain columns; column \"", names[j],
                         "\" is a matrix or array. Bind its columns to the data frame one by one."),
                  call)
    }
    if (!is_plain_numeric(col)) {
      kelvo_abort(paste0(arg_text(arg), " must have ", numeric_what, " columns only; column \"",
                         names[j], "\" is ", type_text(col), "."), call)
    }
    if (storage_length(col) != n_rows) {
      kelvo_abort(paste0(arg_text(arg), " has ", format(n_rows, scientific = FALSE),
                         " rows, but its column \"", names[j], "\" holds ",
                         format(storage_length(col), scientific = FALSE), " values."), call)
    }
  }
  list(columns = columns, names = if (n_cols > 0) names, n_rows = n_rows)
}

# Runs expr; an R error while it reads the data of `arg` is refused as ours.
reading <- function(expr, arg, call) {
  tryCatch(expr, error = function(e) {
    kelvo_abort(paste0(arg_text(arg), " cannot be read: ", conditionMessage(e)), call)
  })
}
