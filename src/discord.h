// discord.h — the chat webhook: one fire-and-forget POST per finished or
// failed download, on the worker thread. Reads g_cfg only; no lock.
#pragma once

#include "buf.h"

// {"username":"Reelcrate","avatar_url":"...","content":"MSG","allowed_mentions":{"parse":[]}},
// at most 1023 bytes: a longer message is cut between characters.
void discord_body(StrBuf* b, const char* msg);
// Posts discord_body(msg) to discord_webhook (10 s limit); nothing when it is empty.
void discord_notify(const char* msg);
