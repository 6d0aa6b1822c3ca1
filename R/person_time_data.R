# person_time(data =): the arguments that hold the subjects' values (time,
# start, status, weights, by) read from the columns of `data`. Each is
# either a string (a character vector for `start` and `by`) of column
# names, or an expression evaluated with the columns of `data` in scope
# and then the caller's environment, as with(), subset() and Lexis() do:
# `time = exit`, `start = list(age = entry - birth, period = entry)`.
# A character value all of whose elements are column names of `data` is
# taken as column names (`by = c("sex", "region")`, or a variable holding
# them), so that code can pass names it holds in variables.

# The values of the arguments `exprs` (expressions, named by argument),
# evaluated in `data` from the caller's environment `env`.
pt_data_values <- function(data, exprs, env, call) {
  if (!is.data.frame(data)) {
    kelvo_abort(paste0("`data` must be a data frame (or a tibble or data.table), not ", type_text(data), "."),
                call)
  }
  columns <- names(data)
  values <- lapply(names(exprs), function(arg) {
    expr <- exprs[[arg]]
    value <- tryCatch(eval(expr, data, env), error = function(e) {
      kelvo_abort(paste0(arg_text(arg), " cannot be read from `data`: ", conditionMessage(e)), call)
    })
    if (is.character(value) && !is.object(value) && length(value) > 0 && all(value %in% columns)) {
      if (arg %in% c("time", "status", "weights") && length(value) != 1) {
        kelvo_abort(paste0(arg_text(arg), " must name one column of `data`, not ", length(value), "."), call)
      }
      picked <- lapply(value, function(nm) .subset2(data, nm))
      names(picked) <- if (is.null(names(value))) value else ifelse(names(value) == "", value, names(value))
      value <- if (arg %in% c("start", "by")) picked else picked[[1]]
    } else if (is.character(value) && length(value) == 1 && arg != "by") {
      kelvo_abort(paste0(arg_text(arg), " names no column of `data`: \"", value, "\"; its columns are ",
                         names_text(columns), "."), call)
    }
    if (arg == "by") value <- pt_named_by(value, expr)
    value
  })
  names(values) <- names(exprs)
  values
}

# `by` with a name for every grouping vector: a single vector, or an
# unnamed element of a list(...) written in the call, is named after its
# expression, as table() names its dimensions: a bare name by that name,
# `x$name` (or x[["name"]]) by "name", and a subset of such, or a factor()
# (as.factor(), droplevels(), as.character()) of it, by the same name, so
# that chunks of one variable keep one name; any other expression by
# "group".
pt_named_by <- function(by, expr) {
  if (is.null(by)) return(NULL)
  if (!is.list(by) || is.object(by) && !is.data.frame(by)) {
    by <- list(by)
    names(by) <- expr_name(expr)
    return(by)
  }
  if (is.data.frame(by)) return(by)
  nms <- names(by)
  if (is.null(nms)) nms <- rep("", length(by))
  if (any(nms == "" | is.na(nms)) && is.call(expr) && identical(expr[[1]], quote(list)) &&
        length(expr) - 1 == length(by)) {
    args <- as.list(expr)[-1]
    for (k in which(nms == "" | is.na(nms))) nms[k] <- expr_name(args[[k]])
    names(by) <- nms
  }
  by
}

expr_name <- function(expr) {
  if (is.symbol(expr)) return(as.character(expr))
  if (!is.call(expr)) return("group")
  head <- expr[[1]]
  if (length(expr) == 3 && (identical(head, quote(`$`)) || identical(head, quote(`[[`)))) {
    member <- expr[[3]]
    if (is.symbol(member) || is.character(member)) return(as.character(member))
  }
  wrappers <- c("[", "factor", "as.factor", "droplevels", "as.character")
  if (is.symbol(head) && as.character(head) %in% wrappers && length(expr) >= 2) return(expr_name(expr[[2]]))
  "group"
}
