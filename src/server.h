// server.h — the listener, the accept loop and the per-connection dispatch
// through the fixed route table. Connection threads are detached and bounded
// in number; the dispatcher itself takes no lock.
#pragma once

// Most connection threads alive at once; at the bound the accept loop waits.
constexpr int kMaxConnections = 256;

// Binds 0.0.0.0:port (SO_REUSEADDR, backlog 32), prints the ready line and
// accepts forever. Returns 1 only when bind or listen fails (after perror).
int server_run();
