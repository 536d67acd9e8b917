// The engine registry: validation of a storage engine's method table on registration, and the
// lookup by name (ASCII case ignored) in registration order.
#include "engines/engine_registry.h"

namespace {

// Smallest instance size accepted: 4 bytes, and never less than the common header that the
// pager writes into every instance (a pointer: 8 bytes on 64-bit builds).
constexpr int kMinInstanceSize = sizeof(kelto_kv_engine) > 4 ? int(sizeof(kelto_kv_engine)) : 4;

// The slots every caller of the datastore relies on, and room for the instance header.
bool IsUsableEngine(const kelto_kv_methods *p) {
    return p != nullptr && p->zName != nullptr && p->zName[0] != 0 && p->szKv >= kMinInstanceSize &&
           p->xSeek != nullptr && p->xKeyLength != nullptr && p->xKey != nullptr &&
           p->xDataLength != nullptr && p->xData != nullptr;
}

const kelto_kv_methods *EngineAt(const OvSet *pRegistry, uint32_t i) {
    const kelto_kv_methods *p;
    memcpy(&p, OvSetAt(pRegistry, i), sizeof(p));
    return p;
}

} // namespace

int keltoRegisterKvStore(OvSet *pRegistry, const kelto_kv_methods *pMethods) {
    if (!IsUsableEngine(pMethods))
        return KELTO_INVALID;
    if (pRegistry == nullptr || pRegistry->nItemSize != sizeof(pMethods))
        return KELTO_CORRUPT;
    return OvSetPut(pRegistry, &pMethods);
}

const kelto_kv_methods *keltoFindKVStore(const OvSet *pRegistry, const char *zName,
                                         uint32_t nName) {
    if (pRegistry == nullptr || zName == nullptr || nName == 0 ||
        pRegistry->nItemSize != sizeof(const kelto_kv_methods *))
        return nullptr;
    for (uint32_t i = 0; i < OvSetUsed(pRegistry); i++) {
        const kelto_kv_methods *p = EngineAt(pRegistry, i);
        if (OvStrlen(p->zName) == nName && OvStrnicmp(p->zName, zName, nName) == 0)
            return p;
    }
    return nullptr;
}
