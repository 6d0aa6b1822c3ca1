// The routine table: every .C and .Call entry point with its number of
// arguments, so that R refuses a call with another number instead of
// handing the routine arguments it does not have. Dynamic lookup stays on:
// calls by name, with or without PACKAGE = "kelvo", resolve to these.
//
// A new entry point is one declaration and one line in its table.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "r_cell_labels.h"

extern "C" {

void RPA_ti(const int*, const int*, const int*, const double*, const double*, const double*,
            const int*, double*, int*);
void RPA_td(const int*, const int*, const int*, const double*, const double*, const double*,
            const int*, double*, int*);

SEXP kelvo_BTFft(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_blocks_to_grid(SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_cell_index(SEXP, SEXP, SEXP);
SEXP kelvo_cell_labels(SEXP, SEXP);
SEXP kelvo_cell_labels_text(SEXP, SEXP, SEXP);
SEXP kelvo_cell_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_cell_sums_plain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_cell_sums_by(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_exact_cell_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_exact_combine(SEXP, SEXP);
SEXP kelvo_day_numbers(SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_default_threads();
SEXP kelvo_exact_state_valid(SEXP, SEXP);
SEXP kelvo_first_bad_code(SEXP, SEXP, SEXP);
SEXP kelvo_group_factor(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_group_values(SEXP, SEXP);
SEXP kelvo_hardware_threads();
SEXP kelvo_net_survival(SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_plain_blocks_to_grid(SEXP, SEXP, SEXP);
SEXP kelvo_plain_copy(SEXP, SEXP);
SEXP kelvo_person_time(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_storage_length(SEXP);

}  // extern "C"

namespace {

// R's table types hold a generic function pointer. The way there leads
// through void (*)(), which the compilers accept as a cast to and from any
// function type without a warning.
template <class Fun>
DL_FUNC routine(Fun* fun) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(fun));
}

const R_CMethodDef c_routines[] = {
    {"RPA_ti", routine(RPA_ti), 9, nullptr},
    {"RPA_td", routine(RPA_td), 9, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const R_CallMethodDef call_routines[] = {
    {"kelvo_BTFft", routine(kelvo_BTFft), 5},
    {"kelvo_blocks_to_grid", routine(kelvo_blocks_to_grid), 4},
    {"kelvo_cell_index", routine(kelvo_cell_index), 3},
    {"kelvo_cell_labels", routine(kelvo_cell_labels), 2},
    {"kelvo_cell_labels_text", routine(kelvo_cell_labels_text), 3},
    {"kelvo_cell_sums", routine(kelvo_cell_sums), 10},
    {"kelvo_cell_sums_plain", routine(kelvo_cell_sums_plain), 10},
    {"kelvo_cell_sums_by", routine(kelvo_cell_sums_by), 12},
    {"kelvo_exact_cell_sums", routine(kelvo_exact_cell_sums), 13},
    {"kelvo_day_numbers", routine(kelvo_day_numbers), 4},
    {"kelvo_default_threads", routine(kelvo_default_threads), 0},
    {"kelvo_exact_combine", routine(kelvo_exact_combine), 2},
    {"kelvo_exact_state_valid", routine(kelvo_exact_state_valid), 2},
    {"kelvo_first_bad_code", routine(kelvo_first_bad_code), 3},
    {"kelvo_group_factor", routine(kelvo_group_factor), 6},
    {"kelvo_group_values", routine(kelvo_group_values), 2},
    {"kelvo_hardware_threads", routine(kelvo_hardware_threads), 0},
    {"kelvo_net_survival", routine(kelvo_net_survival), 4},
    {"kelvo_plain_blocks_to_grid", routine(kelvo_plain_blocks_to_grid), 3},
    {"kelvo_plain_copy", routine(kelvo_plain_copy), 2},
    {"kelvo_person_time", routine(kelvo_person_time), 5},
    {"kelvo_storage_length", routine(kelvo_storage_length), 1},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" void R_init_kelvo(DllInfo* dll) {
  R_registerRoutines(dll, c_routines, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
  kelvo::r::register_cell_labels(dll);
}
