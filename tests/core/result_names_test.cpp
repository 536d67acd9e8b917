// kelto_result_name: the name of every result code kelto.h defines, and "KELTO_?" for any other
// value.
#include "kelto.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

struct NamedCode {
    int iCode;
    const char *zName;
};

const NamedCode aCode[] = {
    {0, "KELTO_OK"},
    {-1, "KELTO_NOMEM"},
    {-2, "KELTO_IOERR"},
    {-3, "KELTO_EMPTY"},
    {-4, "KELTO_LOCKED"},
    {-6, "KELTO_NOTFOUND"},
    {-7, "KELTO_LIMIT"},
    {-9, "KELTO_INVALID"},
    {-10, "KELTO_ABORT"},
    {-12, "KELTO_SYNTAX"},
    {-13, "KELTO_UNKNOWN"},
    {-14, "KELTO_BUSY"},
    {-17, "KELTO_NOTIMPLEMENTED"},
    {-18, "KELTO_EOF"},
    {-21, "KELTO_FORMAT"},
    {-24, "KELTO_CORRUPT"},
    {-28, "KELTO_DONE"},
    {-29, "KELTO_NOROOM"},
    {-33, "KELTO_RETRY"},
    {-73, "KELTO_FULL"},
    {-75, "KELTO_READ_ONLY"},
};

// The codes of the header's "codes" group as the header defines them: name and value of every
// "#define KELTO_NAME (value)" between the group's start and its end.
std::map<std::string, int> CodesInHeader() {
    std::ifstream in(KELTO_PUBLIC_HEADER);
    std::map<std::string, int> mCode;
    const std::regex sDefine(R"(^#define (KELTO_[A-Z_]+) +\(?(-?[0-9]+)\)?)");
    bool bInGroup = false;
    std::string zLine;
    while (std::getline(in, zLine)) {
        if (zLine.find("@defgroup codes") != std::string::npos)
            bInGroup = true;
        else if (bInGroup && zLine.find("@}") != std::string::npos)
            break;
        std::smatch m;
        if (bInGroup && std::regex_search(zLine, m, sDefine))
            mCode[m[1]] = std::stoi(m[2]);
    }
    return mCode;
}

TEST(ResultNames, EveryCodeHasItsOwnName) {
    for (const NamedCode &c : aCode)
        EXPECT_STREQ(kelto_result_name(c.iCode), c.zName) << c.iCode;
}

TEST(ResultNames, TheTableAboveHoldsEveryCodeOfTheHeader) {
    const std::map<std::string, int> mHeader = CodesInHeader();
    ASSERT_EQ(mHeader.size(), sizeof(aCode) / sizeof(aCode[0]));
    for (const NamedCode &c : aCode) {
        const auto it = mHeader.find(c.zName);
        ASSERT_NE(it, mHeader.end()) << c.zName << " is not a code of kelto.h";
        EXPECT_EQ(it->second, c.iCode) << c.zName;
    }
}

TEST(ResultNames, ValuesThatAreNoCodeHaveNoName) {
    // The gaps between the codes, their neighbours, positive values and the extremes.
    const int aOther[] = {1,   2,   -5,  -8,  -11, -15, -16, -19, -20,   -22,     -23,
                          -25, -27, -30, -32, -34, -72, -74, -76, 12345, INT_MAX, INT_MIN};
    for (int iValue : aOther)
        EXPECT_STREQ(kelto_result_name(iValue), "KELTO_?") << iValue;
}

} // namespace
