// discord.h — the chat webhook: one fire-and-forget POST per finished or
// failed download, on the worker thread, to the webhook of the settings it
// is given. No state, no lock.
#pragma once

#include "buf.h"
#include "config.h"

// {"username":"Reelcrate","avatar_url":"...","content":"MSG","allowed_mentions":{"parse":[]}},
// at most 1023 bytes: a longer message is cut between characters.
void discord_body(StrBuf* b, const char* msg);
// Posts discord_body(msg) to c.discord_webhook (10 s limit); nothing when it is empty.
void discord_notify(const Config& c, const char* msg);
