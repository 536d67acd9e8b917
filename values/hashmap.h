// kelto_hashmap, the insertion-ordered hash table of values behind every array value, and the
// JSON text an array becomes when it is printed.
#ifndef KELTO_VALUES_HASHMAP_H
#define KELTO_VALUES_HASHMAP_H

#include "values/value.h"

struct kelto_hashmap;

// A new empty array (reference count 1) whose nodes come from pAllocator's pool; null when
// out of memory.
kelto_hashmap *keltoHashmapNew(OvMemBackend *pAllocator);
// Drops one reference; frees the map and its elements when the count falls to 0 or below.
void keltoHashmapUnref(kelto_hashmap *pMap);
void keltoHashmapRef(kelto_hashmap *pMap);
uint32_t keltoHashmapCount(const kelto_hashmap *pMap);
// Appends the JSON text of pVal (an array or any scalar) to pOut.
int VmJsonEncode(kelto_value *pVal, OvBlob *pOut);

#endif
