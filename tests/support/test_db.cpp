// The string-typed record calls of TestDb and the description of a state, declared in
// test_db.h.
#include "tests/support/test_db.h"

#include <cstdint>
#include <sstream>

namespace {
int AppendToString(const void *pData, unsigned int nLen, void *pUserData) {
    static_cast<std::string *>(pUserData)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}
} // namespace

int TestDb::Fetch(const std::string &zKey, std::string *pData) {
    // AppendToString only appends, so old content has to go first; data delivered in several
    // pieces ends up joined in order.
    pData->clear();
    return kelto_kv_fetch_callback(pDb, zKey.data(), int(zKey.size()), AppendToString, pData);
}

int TestDb::Read(const std::vector<std::string> &zKeys, TestState *pState) {
    pState->clear();
    for (const std::string &zKey : zKeys) {
        std::string zData;
        int rc = Fetch(zKey, &zData);
        // A missing key is simply left out of the map; any other code ends the read with the
        // records found so far still in pState.
        if (rc == KELTO_OK)
            (*pState)[zKey] = zData;
        else if (rc != KELTO_NOTFOUND)
            return rc;
    }
    return KELTO_OK;
}

int TestDb::Store(const TestState &sState) {
    for (const auto &[zKey, zData] : sState) {
        // The first failure stops the loop, and the records stored before it are not undone here.
        int rc = Store(zKey, zData);
        if (rc != KELTO_OK)
            return rc;
    }
    return KELTO_OK;
}

std::string TestDb::Log() const {
    const char *z = nullptr;
    int n = 0;
    // A closed handle, a failed query and a null text all give an empty string.
    if (pDb == nullptr || kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, &n) != KELTO_OK ||
        z == nullptr)
        return std::string();
    return std::string(z, size_t(n));
}

namespace {
// The bytes themselves when short, else "<n bytes, FNV-1a hash>".
std::string Abbreviated(const std::string &z) {
    if (z.size() <= 64)
        return z;
    uint64_t h = 0xCBF29CE484222325ull;
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended into the hash.
    for (unsigned char c : z)
        h = (h ^ c) * 0x100000001B3ull;
    std::ostringstream s;
    s << "<" << z.size() << " bytes, " << std::hex << h << ">";
    return s.str();
}
} // namespace

std::string Describe(const TestState &sState) {
    std::string z;
    for (const auto &[zKey, zData] : sState)
        z += Abbreviated(zKey) + "=" + Abbreviated(zData) + ";";
    return z;
}
