// server.h — the front door: one event loop accepts every connection and
// reads its request (non-blocking, kRequestTimeoutMs for the whole request),
// so a silent or trickling client costs about a hundred bytes and no thread.
// Only a complete request goes to a handler thread: catalogue pages, which
// wait on the provider, to one bounded pool, covers, which wait on an image
// host, to a small one, everything else to a third, so a slow provider
// never holds up the downloads page or the control endpoints, and a slow
// image host never holds up the catalogue pages. A handler writes the answer and hands the connection back to
// the loop, which drains and closes it. The dispatcher itself takes no lock.
#pragma once

#include <cstddef>

// Handler threads for requests that call the provider (up to its 20 s limit
// each), and for all others.
constexpr int kProviderHandlers = 16;
constexpr int kLocalHandlers = 16;
// Handler threads for covers: a page's covers queue for them while their
// images are fetched (each fetch within 15 s).
constexpr int kCoverHandlers = 4;
// Most request bytes held at once, in connections being read and in
// requests waiting for a handler: 32 MiB, what 256 connection threads held
// before the loop. Without it, many connections each sending a large request
// that never ends would cost 128 KiB or more apiece until their time limit.
// A connection whose next bytes would pass it is closed unanswered.
constexpr size_t kMaxHeldRequestBytes = size_t{256} * 131072;

// Binds 0.0.0.0:port of the settings (SO_REUSEADDR) and listens: the
// listening socket, or -1 after "reelcrate: cannot listen on port N: CAUSE".
// Start-up takes the port before it touches any file, so that a second
// instance started by mistake ends there, before it sweeps what the running
// one is writing.
int server_listen();

// Raises the soft descriptor limit to the hard one, prints the ready line
// and serves listener forever. Returns 1 only when the loop or the handler
// threads cannot be set up, after a message.
int server_run(int listener);
