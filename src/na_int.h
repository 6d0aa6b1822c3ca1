// R's integer NA as the kernels see it, without R's headers: the bits of
// NA_integer_ (and NA_logical), the smallest int.
#ifndef KELVO_NA_INT_H
#define KELVO_NA_INT_H

#include <limits>

namespace kelvo {

constexpr int na_int = std::numeric_limits<int>::min();

}  // namespace kelvo

#endif  // KELVO_NA_INT_H
