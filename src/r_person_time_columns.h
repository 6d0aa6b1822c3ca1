// The subjects' columns of person_time() as the kernel reads them: where R
// has a read-only pointer to a double (or, for codes, an integer) vector,
// the kernel reads the vector where it lies; otherwise, and for integer
// times, starts and weights, a chunk of subjects at a time is read into
// buffers of our own. Nothing is written, expanded or copied whole.
#ifndef KELVO_R_PERSON_TIME_COLUMNS_H
#define KELVO_R_PERSON_TIME_COLUMNS_H

#include "r_protect.h"

#include <vector>

#include "person_time.h"

namespace kelvo {
namespace r {

class SubjectReader {
 public:
  // time, weights: double or integer vectors of n; starts: a list of such
  // vectors of n or 1 each; status: NULL, logical, integer or double;
  // group: NULL or an integer vector of n. Types and lengths are verified
  // by the caller.
  SubjectReader(SEXP time, SEXP starts, SEXP status, SEXP weights, SEXP group, R_xlen_t n,
                StatusCoding coding, int n_levels);

  // True when every column is read where it lies: one chunk holds all.
  bool whole() const { return whole_; }

  // Fills `cols` for subjects first .. first + n - 1 (reading into the
  // buffers what has no pointer).
  void chunk(R_xlen_t first, R_xlen_t n, SubjectColumns& cols);

 private:
  struct DoubleColumn {
    SEXP x;
    bool constant;
    const double* pointer;  // null: read into buffer
    std::vector<double> buffer;
    std::vector<int> ints;
    const double* read(R_xlen_t first, R_xlen_t n);
  };
  struct IntColumn {
    SEXP x;
    const int* pointer;
    std::vector<int> buffer;
    const int* read(R_xlen_t first, R_xlen_t n);
  };

  static DoubleColumn double_column(SEXP x, bool constant);
  static IntColumn int_column(SEXP x);

  DoubleColumn time_;
  std::vector<DoubleColumn> starts_;
  bool has_status_;
  bool status_double_;
  DoubleColumn status_d_;
  IntColumn status_i_;
  kelvo::r::held status_copy_;
  bool has_weights_;
  DoubleColumn weights_;
  bool has_group_;
  IntColumn group_;
  StatusCoding coding_;
  int n_levels_;
  bool whole_ = true;
};

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_PERSON_TIME_COLUMNS_H
