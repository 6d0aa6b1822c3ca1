# Conditions raised for mistakes in the arguments. They carry the class
# "kelvo_error" (or "kelvo_warning"), so that callers can catch exactly
# these, and the call of the user-facing function, as base R's errors do.

kelvo_abort <- function(message, call) {
  stop(structure(
    class = c("kelvo_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

kelvo_warn <- function(message, call) {
  warning(structure(
    class = c("kelvo_warning", "warning", "condition"),
    list(message = message, call = call)
  ))
}

# Quotes an argument name as messages show it.
arg_text <- function(arg) paste0("`", arg, "`")

# How a value is described in "..., not <what>" messages.
type_text <- function(x) {
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return("a factor")
  if (!is.null(oldClass(x))) return(paste0("an object of class \"", oldClass(x)[1], "\""))
  typeof(x)
}

number_text <- function(x) format(x, digits = 15)

# The value of expr, a call of a native routine from a helper: a
# "kelvo_error" it raises names `call`, the user's, not the helper's.
raised_from <- function(expr, call) {
  tryCatch(expr, kelvo_error = function(e) kelvo_abort(conditionMessage(e), call))
}
