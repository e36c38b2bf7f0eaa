#include "core_operations.hpp"

namespace QuiloRuzorur::shell::detail {

void add_webview_operations(CoreOperations& operations) { (void)operations; }

}  // namespace QuiloRuzorur::shell::detail
