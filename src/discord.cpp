// STUB: replaced by the module's owner.
#include "discord.h"
void discord_body(StrBuf*, const char*) {}
void discord_notify(const char*) {}
