// auth.h — who may drive the program. Every request passes auth_gate before
// it is routed: a header block that ended and names one host, the Host rule
// against DNS rebinding, the client-address rule (without a password only the
// local networks are served), the origin rules (writes from other sites
// refused, origins listed in allowed_origins let read), and, once a password
// hash is configured, the login: its page, the sessions and the API key. The
// sessions and the counts of wrong passwords live in auth.cpp under
// auth_mutex, in memory only (a restart logs everyone out); both tables have
// a fixed size, so no flood can grow them.
// Called by server (auth_gate) and main (auth_check_config, auth_hash_password).
#pragma once

#include "http.h"

// Decides one request. True: route it as usual. False: the answer (a
// refusal, the way to the login page, the login page itself, a preflight)
// has been written to fd.
bool auth_gate(int fd, const HttpRequest& req);

// At start-up: warns on stderr when auth_password_hash is set but is neither
// a yescrypt nor a SHA-512 crypt hash, or is one libcrypt cannot read (no
// password can match it then).
void auth_check_config();

// --hash-password: reads one line from standard input (not echoed on a
// terminal) and prints its yescrypt hash on standard output. The exit status.
int auth_hash_password();
