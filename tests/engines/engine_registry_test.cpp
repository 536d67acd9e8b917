// Registration checks of storage engine tables and the lookup by name.
#include "core/library.h"
#include "engines/engine_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Checks which method tables keltoRegisterKvStore accepts and which table keltoFindKVStore returns
// for a name. The fixture gives each of its tests a new allocator and an empty registry, so no
// registration carries over to the next test. The tables are mostly sMemStore itself or copies of
// it made by Named. The last test leaves the fixture aside and looks in the library's global
// registry, which kelto_lib_init must have filled first.
class EngineRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        OvMemBackendInit(&mem_, &sOSAllocMethods);
        // The set takes its memory from mem_, so mem_ is set up first and released last. Its
        // elements are pointers, not tables: a registered table must outlive its use through the
        // registry.
        OvSetInit(&registry_, &mem_, sizeof(const kelto_kv_methods *));
    }
    void TearDown() override {
        OvSetRelease(&registry_);
        OvMemBackendRelease(&mem_);
    }
    // The length is passed apart from the pointer, so a test can look up just the first bytes of a
    // longer text.
    const kelto_kv_methods *Find(const char *zName, uint32_t nName) {
        return keltoFindKVStore(&registry_, zName, nName);
    }
    const kelto_kv_methods *Find(const std::string &s) {
        return Find(s.data(), uint32_t(s.size()));
    }

    OvMemBackend mem_;
    OvSet registry_;
};

// Only the pointer to the name is copied, so the text must outlive the table; the string literals
// used here do.
kelto_kv_methods Named(const char *zName) {
    kelto_kv_methods m = sMemStore;
    m.zName = zName;
    return m;
}

TEST_F(EngineRegistry, RefusesTablesMissingARequiredPart) {
    struct Case {
        const char *zWhat;
        std::function<void(kelto_kv_methods &)> spoil;
    };
    // Each entry spoils one field of an otherwise good table, so a refusal can be put down to that
    // field.
    const Case cases[] = {
        {"null name", [](kelto_kv_methods &m) { m.zName = nullptr; }},
        {"empty name", [](kelto_kv_methods &m) { m.zName = ""; }},
        {"szKv 3", [](kelto_kv_methods &m) { m.szKv = 3; }},
        {"szKv below the instance header",
         [](kelto_kv_methods &m) { m.szKv = int(sizeof(kelto_kv_engine)) - 1; }},
        {"szKv negative", [](kelto_kv_methods &m) { m.szKv = -8; }},
        {"no xSeek", [](kelto_kv_methods &m) { m.xSeek = nullptr; }},
        {"no xKeyLength", [](kelto_kv_methods &m) { m.xKeyLength = nullptr; }},
        {"no xKey", [](kelto_kv_methods &m) { m.xKey = nullptr; }},
        {"no xDataLength", [](kelto_kv_methods &m) { m.xDataLength = nullptr; }},
        {"no xData", [](kelto_kv_methods &m) { m.xData = nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zWhat);
        // A new table for each case keeps the damage from adding up.
        kelto_kv_methods m = Named("custom");
        c.spoil(m);
        EXPECT_EQ(KELTO_INVALID, keltoRegisterKvStore(&registry_, &m));
        // A refusal must also leave nothing behind: the registry is shared by all the cases, so an
        // entry kept by an earlier one would show here too.
        EXPECT_EQ(0u, OvSetUsed(&registry_));
        EXPECT_EQ(nullptr, Find("custom"));
    }
    EXPECT_EQ(KELTO_INVALID, keltoRegisterKvStore(&registry_, nullptr));
    EXPECT_EQ(0u, OvSetUsed(&registry_));
}

TEST_F(EngineRegistry, AcceptsTablesWithOnlyTheRequiredParts) {
    kelto_kv_methods m = {};
    m.zName = "bare";
    // Takes the larger of 4 and the header size, the smallest value that clears both lower bounds
    // tried in the refusal test.
    m.szKv = int(sizeof(kelto_kv_engine)) < 4 ? 4 : int(sizeof(kelto_kv_engine));
    m.xSeek = sMemStore.xSeek;
    m.xKeyLength = sMemStore.xKeyLength;
    m.xKey = sMemStore.xKey;
    m.xDataLength = sMemStore.xDataLength;
    m.xData = sMemStore.xData;
    ASSERT_EQ(KELTO_OK, keltoRegisterKvStore(&registry_, &m));
    EXPECT_EQ(&m, Find("bare"));
}

TEST_F(EngineRegistry, LookupIgnoresAsciiCaseButNotLength) {
    const kelto_kv_methods hash = Named("hash");
    ASSERT_EQ(KELTO_OK, keltoRegisterKvStore(&registry_, &sMemStore));
    ASSERT_EQ(KELTO_OK, keltoRegisterKvStore(&registry_, &hash));
    struct Case {
        std::string zName;
        const kelto_kv_methods *pWant;
    };
    const Case cases[] = {
        {"mem", &sMemStore}, {"MEM", &sMemStore}, {"mEm", &sMemStore}, {"HASH", &hash},
        {"me", nullptr},     {"memo", nullptr},   {"mex", nullptr},    {"has", nullptr},
        {"hashh", nullptr},  {"", nullptr},       {"m\0m", nullptr},   {"hash ", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zName);
        EXPECT_EQ(c.pWant, Find(c.zName));
    }
    // Only the given count of bytes is the name: no terminator needed.
    EXPECT_EQ(&sMemStore, Find("memory", 3));
    EXPECT_EQ(&hash, Find("HASHES", 4));
    // A null name with a nonzero length must give no match rather than be read.
    EXPECT_EQ(nullptr, Find(nullptr, 3));
}

TEST_F(EngineRegistry, DuplicateNamesAreAddedButTheFirstWins) {
    const kelto_kv_methods other = Named("MEM");
    ASSERT_EQ(KELTO_OK, keltoRegisterKvStore(&registry_, &sMemStore));
    // The names differ only in case, so lookup treats them as equal, yet registration does not
    // refuse the second one.
    ASSERT_EQ(KELTO_OK, keltoRegisterKvStore(&registry_, &other));
    EXPECT_EQ(2u, OvSetUsed(&registry_));
    EXPECT_EQ(&sMemStore, Find("mem"));
    EXPECT_EQ(&sMemStore, Find("MEM"));
}

TEST_F(EngineRegistry, EmptyRegistryFindsNothing) {
    EXPECT_EQ(nullptr, Find("mem"));
    // A zeroed set that never went through OvSetInit must behave like an empty one.
    OvSet unset = {};
    EXPECT_EQ(nullptr, keltoFindKVStore(&unset, "mem", 3));
}

TEST(EngineRegistryLibrary, InitialisedLibraryFindsTheBuiltInEngineInCapitals) {
    ASSERT_EQ(KELTO_OK, kelto_lib_init());
    EXPECT_EQ(&sMemStore, keltoFindKVStore(&sKeltoMPGlobal.aStorage, "MEM", 3));
    EXPECT_EQ(&sMemStore, keltoFindKVStore(&sKeltoMPGlobal.aStorage, "mem", 3));
    EXPECT_EQ(nullptr, keltoFindKVStore(&sKeltoMPGlobal.aStorage, "memo", 4));
}

} // namespace
