// server.h — the front door: one event loop accepts every connection and
// reads its request (non-blocking, kRequestTimeoutMs for the whole request),
// so a silent or trickling client costs a few dozen bytes and no thread.
// Only a complete request goes to a handler thread: catalogue pages, which
// wait on the provider, to one bounded pool, everything else to another, so
// a slow provider never holds up the downloads page or the control
// endpoints. A handler writes the answer and hands the connection back to
// the loop, which drains and closes it. The dispatcher itself takes no lock.
#pragma once

// Handler threads for requests that call the provider (up to its 20 s limit
// each), and for all others.
constexpr int kProviderHandlers = 16;
constexpr int kLocalHandlers = 16;

// Raises the soft descriptor limit to the hard one, binds 0.0.0.0:port
// (SO_REUSEADDR), prints the ready line and serves forever. Returns 1 only
// when the listener or the handler threads cannot be set up (after a message).
int server_run();
