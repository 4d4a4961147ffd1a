// STUB: replaced by the module's owner.
#include "config.h"
Config g_cfg;
char g_cfg_path[512];
const char* config_load(const char*) { return nullptr; }
void config_dump() {}
void config_save() {}
void config_history_path(char* buf, size_t) { buf[0] = 0; }
void config_notif_path(char* buf, size_t) { buf[0] = 0; }
