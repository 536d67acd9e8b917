// Engine configuration verbs of the library's own, beyond the public KELTO_KV_CONFIG_* ones: the
// pager forwards them to whatever engine it hosts, the built-in engines answer them, and an
// engine that does not know one answers KELTO_UNKNOWN. Kept here, below both, so that neither
// includes the other.
#ifndef KELTO_BASE_ENGINE_VERBS_H
#define KELTO_BASE_ENGINE_VERBS_H

// The number of pages of recently used buckets the built-in file engine keeps loaded (an int;
// the handle forwards its page cache limit).
inline constexpr int KELTO_KV_CONFIG_CACHE_PAGES = 0x4C01;

#endif
