// STUB: replaced by the module's owner.
#include "server.h"
int main() { return server_run(); }
