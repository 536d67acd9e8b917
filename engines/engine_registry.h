// The process-wide registry of storage engines and the built-in engine tables.
#ifndef KELTO_ENGINES_ENGINE_REGISTRY_H
#define KELTO_ENGINES_ENGINE_REGISTRY_H

#include "base/blob.h"
#include "base/engine_verbs.h"

// The in-memory hash engine "mem".
extern const kelto_kv_methods sMemStore;
// The linear hash engine "hash" of file databases.
extern const kelto_kv_methods sLhashStore;

// Validate a method table and append it to the registry set (no check for a name already
// present); KELTO_INVALID for a table that fails the checks, else the result of OvSetPut.
[[nodiscard]] int keltoRegisterKvStore(OvSet *pRegistry, const kelto_kv_methods *pMethods);
// First table of the registry under that name (exact length, ASCII case ignored); null when none.
const kelto_kv_methods *keltoFindKVStore(const OvSet *pRegistry, const char *zName, uint32_t nName);

#endif
