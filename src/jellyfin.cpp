// STUB: replaced by the module's owner.
#include "jellyfin.h"
void trigger_jellyfin_scan() {}
void update_show_manifest(const char*) {}
