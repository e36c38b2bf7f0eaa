// The shell's control of the main-thread queue (see quilo_shell/main_thread.hpp).
#pragma once

namespace QuiloRuzorur::shell::detail {

// Makes the calling thread the main thread and accepts queued work again.
void claim_main_thread();

// Drops queued work unrun and refuses further work: the run loop has ended.
void stop_main_queue();

}  // namespace QuiloRuzorur::shell::detail
