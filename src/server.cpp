// STUB: replaced by the module's owner.
#include "server.h"
void dispatch(int, const HttpRequest&) {}
void handle_conn(int) {}
int server_run() { return 1; }
