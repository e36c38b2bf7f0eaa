#include "core_operations.hpp"

namespace QuiloRuzorur::shell::detail {

void add_app_operations(CoreOperations& operations) { (void)operations; }

}  // namespace QuiloRuzorur::shell::detail
