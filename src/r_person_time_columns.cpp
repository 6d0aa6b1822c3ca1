#include "r_person_time_columns.h"

#include <cmath>

#include "r_errors.h"
#include "r_input_reading.h"

namespace kelvo {
namespace r {

SubjectReader::DoubleColumn SubjectReader::double_column(SEXP x, const bool constant) {
  DoubleColumn c{x, constant, nullptr, {}, {}};
  if (TYPEOF(x) == REALSXP) c.pointer = static_cast<const double*>(read_only_data(x));
  return c;
}

SubjectReader::IntColumn SubjectReader::int_column(SEXP x) {
  IntColumn c{x, nullptr, {}};
  c.pointer = static_cast<const int*>(read_only_data(x));
  return c;
}

const double* SubjectReader::DoubleColumn::read(const R_xlen_t first, const R_xlen_t n) {
  const R_xlen_t at = constant ? 0 : first;
  const R_xlen_t len = constant ? 1 : n;
  if (pointer != nullptr) return pointer + at;
  buffer.resize(static_cast<std::size_t>(len));
  if (TYPEOF(x) == REALSXP) {
    read_doubles(x, at, len, buffer.data());
  } else {
    ints.resize(static_cast<std::size_t>(len));
    read_ints(x, at, len, ints.data());
    for (R_xlen_t i = 0; i < len; ++i) {
      const int v = ints[static_cast<std::size_t>(i)];
      buffer[static_cast<std::size_t>(i)] = v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
    }
  }
  return buffer.data();
}

const int* SubjectReader::IntColumn::read(const R_xlen_t first, const R_xlen_t n) {
  if (pointer != nullptr) return pointer + first;
  buffer.resize(static_cast<std::size_t>(n));
  read_ints(x, first, n, buffer.data());
  return buffer.data();
}

SubjectReader::SubjectReader(SEXP time, SEXP starts, SEXP status, SEXP weights, SEXP group, const R_xlen_t n,
                             const StatusCoding coding, const int n_levels)
    : time_(naming_argument("time", [&] { return double_column(time, false); })),
      has_status_(!Rf_isNull(status)),
      status_double_(TYPEOF(status) == REALSXP),
      status_d_{R_NilValue, false, nullptr, {}, {}},
      status_i_{R_NilValue, nullptr, {}},
      has_weights_(!Rf_isNull(weights)),
      weights_{R_NilValue, false, nullptr, {}, {}},
      has_group_(!Rf_isNull(group)),
      group_{R_NilValue, nullptr, {}},
      coding_(coding),
      n_levels_(n_levels) {
  naming_argument("start", [&] {
    for (R_xlen_t k = 0; k < XLENGTH(starts); ++k) {
      SEXP s = VECTOR_ELT(starts, k);
      starts_.push_back(double_column(s, XLENGTH(s) == 1 && n != 1));
    }
  });
  naming_argument("status", [&] {
    if (!has_status_) return;
    if (status_double_) {
      status_d_ = double_column(status, false);
      return;
    }
    SEXP codes = status;
    if (TYPEOF(status) == LGLSXP && read_only_data(status) == nullptr) {
      // A logical vector R keeps in another form: its integer copy is read.
      status_copy_ = unwind_protect([&] { return Rf_coerceVector(status, INTSXP); });
      codes = status_copy_;
    }
    status_i_ = int_column(codes);
  });
  if (has_weights_) weights_ = naming_argument("weights", [&] { return double_column(weights, false); });
  if (has_group_) group_ = naming_argument("by", [&] { return int_column(group); });
  whole_ = time_.pointer != nullptr && (!has_weights_ || weights_.pointer != nullptr) &&
           (!has_group_ || group_.pointer != nullptr) &&
           (!has_status_ || (status_double_ ? status_d_.pointer != nullptr : status_i_.pointer != nullptr));
  for (const DoubleColumn& s : starts_) whole_ = whole_ && s.pointer != nullptr;
}

void SubjectReader::chunk(const R_xlen_t first, const R_xlen_t n, SubjectColumns& cols) {
  cols.n = n;
  cols.time = naming_argument("time", [&] { return time_.read(first, n); });
  cols.start.resize(starts_.size());
  cols.constant.resize(starts_.size());
  naming_argument("start", [&] {
    for (std::size_t k = 0; k < starts_.size(); ++k) {
      cols.start[k] = starts_[k].read(first, n);
      cols.constant[k] = starts_[k].constant;
    }
  });
  cols.status_coding = has_status_ ? coding_ : StatusCoding::none;
  cols.n_levels = n_levels_;
  naming_argument("status", [&] {
    if (!has_status_) return;
    if (status_double_) {
      cols.status_double = status_d_.read(first, n);
    } else {
      cols.status_int = status_i_.read(first, n);
    }
  });
  cols.weight = has_weights_ ? naming_argument("weights", [&] { return weights_.read(first, n); }) : nullptr;
  cols.group = has_group_ ? naming_argument("by", [&] { return group_.read(first, n); }) : nullptr;
}

}  // namespace r
}  // namespace kelvo
