// The pager's engine-host door: installing the engine that serves the store, reaching the
// installed instance, its method table and its cursor, the settings the handle makes for it and
// the hooks through which the owner hears of commits, rollbacks and changed views.
#ifndef KELTO_PAGER_ENGINE_HOST_H
#define KELTO_PAGER_ENGINE_HOST_H

#include "kelto.h"

struct Pager;

// Installs an engine and creates its cursor; nothing when that engine is already installed.
[[nodiscard]] int keltoPagerRegisterKvEngine(Pager *pPager, const kelto_kv_methods *pMethods);
// The installed engine instance, its method table and its cursor (null when none).
[[nodiscard]] kelto_kv_engine *keltoPagerKvEngine(const Pager *pPager);
[[nodiscard]] const kelto_kv_methods *keltoPagerKvMethods(const Pager *pPager);
[[nodiscard]] kelto_kv_cursor *keltoPagerKvCursor(const Pager *pPager);
// Records an engine setting made through the handle (hash or comparison function) so that it
// survives a reset of the engine instance.
void keltoPagerRecordKvConfig(Pager *pPager, int iVerb, void *pFunc);
// Sets the page cache limit and hands it to the engine (engines without such a setting ignore
// it).
void keltoPagerSetCacheLimit(Pager *pPager, int nCacheMax);
// Install the hook called before every commit (the table store's).
void keltoPagerSetCommitHook(Pager *pPager, int (*xCommit)(void *), void *pUserData);
// Install the hook called after every rollback that restored a file database's store (the table
// store drops its in-memory tables there, so that they are loaded again from the store).
void keltoPagerSetRollbackHook(Pager *pPager, void (*xRollback)(void *), void *pUserData);

// Install the hook called when the view changed (before the engine is set up afresh): whatever
// the owner keeps of the store's content lets go of it.
void keltoPagerSetViewHook(Pager *pPager, void (*xViewChanged)(void *), void *pUserData);

#endif
