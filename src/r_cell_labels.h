// The cell labels' ALTREP class, registered when the library is loaded.
#ifndef KELVO_R_CELL_LABELS_H
#define KELVO_R_CELL_LABELS_H

#include <R_ext/Rdynload.h>

namespace kelvo {
namespace r {

void register_cell_labels(DllInfo* dll);

}  // namespace r
}  // namespace kelvo

#endif  // KELVO_R_CELL_LABELS_H
