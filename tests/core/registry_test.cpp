// The handle's command registry at scale: its buckets keep doubling at any size, so that a
// million registered commands still sit on chains of about the load factor.
#include "core/command.h"
#include "tests/support/chain_stats.h"

#include "tests/support/mem_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int cmdNothing(kelto_context *, int, kelto_value **) {
    return KELTO_OK;
}

class Registry : public MemHandleTest {};

TEST_F(Registry, AMillionCommandsKeepChainsAtTheLoadFactor) {
    constexpr uint32_t kCommands = 1000000;
    const uint32_t nBuiltin = pDb->nCmd;
    char z[24];
    for (uint32_t i = 0; i < kCommands; i++) {
        snprintf(z, sizeof z, "CMD%u", i);
        ASSERT_EQ(
            kelto_register_command(pDb, z, cmdNothing, reinterpret_cast<void *>(uintptr_t(i))),
            KELTO_OK);
    }
    const ChainStats s =
        StatsOfChains(pDb->sCmdBuckets, [](const kelto_cmd *p) { return p->nHash; });
    ExpectChainsNearTheLoad(s, nBuiltin + kCommands, 3);
    for (uint32_t i = 0; i < kCommands; i += 9973) {
        snprintf(z, sizeof z, "CMD%u", i);
        const kelto_cmd *p = keltoFindCommand(pDb, z, uint32_t(strlen(z)));
        ASSERT_NE(p, nullptr) << z;
        EXPECT_EQ(p->pUserData, reinterpret_cast<void *>(uintptr_t(i)));
    }
    EXPECT_EQ(keltoFindCommand(pDb, "CMD", 3), nullptr);
    EXPECT_NE(keltoFindCommand(pDb, "GET", 3), nullptr);
}

} // namespace
