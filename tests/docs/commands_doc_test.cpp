// The command reference (docs/commands.md) against the command registry: every registered
// built-in command has exactly one entry and every entry names a registered command, each entry
// gives its usage, arguments, result, errors and an example, and the examples in "kelto" blocks
// print what the reference says when run on a fresh in-memory database.
#include "kelto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifdef KELTO_COMMANDS_DOC

namespace {

// One "### `NAME`[, `NAME`]" section of the reference: its names, its text and where it starts.
struct DocEntry {
    std::vector<std::string> aName;
    std::string sBody;
    int iLine;
};

std::vector<std::string> ReadLines(const char *zPath) {
    std::ifstream in(zPath);
    std::vector<std::string> aLine;
    for (std::string s; std::getline(in, s);)
        aLine.push_back(s);
    return aLine;
}

// The names in backticks of a heading line.
std::vector<std::string> HeadingNames(const std::string &sHeading) {
    std::vector<std::string> aName;
    for (size_t i = sHeading.find('`'); i != std::string::npos; i = sHeading.find('`', i)) {
        const size_t iEnd = sHeading.find('`', i + 1);
        if (iEnd == std::string::npos)
            break;
        aName.push_back(sHeading.substr(i + 1, iEnd - i - 1));
        i = iEnd + 1;
    }
    return aName;
}

// The command entries: level-3 headings, each running to the next heading of level 2 or 3.
std::vector<DocEntry> Entries(const std::vector<std::string> &aLine) {
    std::vector<DocEntry> aEntry;
    bool bIn = false;
    for (size_t i = 0; i < aLine.size(); i++) {
        const std::string &s = aLine[i];
        if (s.rfind("### ", 0) == 0) {
            aEntry.push_back({HeadingNames(s), "", int(i + 1)});
            bIn = true;
        } else if (s.rfind("## ", 0) == 0) {
            bIn = false;
        } else if (bIn) {
            aEntry.back().sBody += s + "\n";
        }
    }
    return aEntry;
}

// The names CMD_LIST gives on the handle.
std::vector<std::string> RegisteredNames(kelto *pDb) {
    std::vector<std::string> aName;
    EXPECT_EQ(KELTO_OK, kelto_exec(pDb, "CMD_LIST", -1));
    kelto_value *pList = nullptr;
    EXPECT_EQ(KELTO_OK, kelto_exec_result(pDb, &pList));
    EXPECT_TRUE(kelto_value_is_array(pList));
    kelto_array_walk(
        pList,
        [](kelto_value *pName, void *pUser) {
            int n = 0;
            const char *z = kelto_value_to_string(pName, &n);
            static_cast<std::vector<std::string> *>(pUser)->emplace_back(z, size_t(n));
            return KELTO_OK;
        },
        &aName);
    return aName;
}

// What stands between the reference and the registry: registered names without an entry, entry
// names that are not registered, and names with more than one entry. Empty when they agree.
std::string Mismatch(const std::vector<DocEntry> &aEntry, const std::vector<std::string> &aReg) {
    std::map<std::string, int> mDoc;
    for (const DocEntry &e : aEntry)
        for (const std::string &s : e.aName)
            mDoc[s]++;
    const std::set<std::string> sReg(aReg.begin(), aReg.end());
    std::string sOut;
    for (const std::string &s : sReg)
        if (mDoc.count(s) == 0)
            sOut += "no entry for the command " + s + "\n";
    for (const auto &[s, n] : mDoc) {
        if (sReg.count(s) == 0)
            sOut += "an entry for " + s + ", which is no command\n";
        if (n > 1)
            sOut += std::to_string(n) + " entries for " + s + "\n";
    }
    return sOut;
}

class CommandsDoc : public ::testing::Test {
  protected:
    void SetUp() override {
        aEntry_ = Entries(ReadLines(KELTO_COMMANDS_DOC));
        ASSERT_FALSE(aEntry_.empty()) << "cannot read " << KELTO_COMMANDS_DOC;
        ASSERT_EQ(KELTO_OK, kelto_open(&pDb_, ":mem:"));
    }
    void TearDown() override {
        if (pDb_) {
            EXPECT_EQ(KELTO_OK, kelto_close(pDb_));
        }
    }

    std::vector<DocEntry> aEntry_;
    kelto *pDb_ = nullptr;
};

TEST_F(CommandsDoc, EveryRegisteredCommandHasExactlyOneEntry) {
    const std::vector<std::string> aReg = RegisteredNames(pDb_);
    EXPECT_EQ(70u, aReg.size());
    EXPECT_EQ("", Mismatch(aEntry_, aReg)) << "docs/commands.md and the registry differ";
}

// The comparison itself catches a command added without its entry, an entry left behind by a
// command that went away, and a command with two entries.
TEST_F(CommandsDoc, ComparisonCatchesAnAddedARemovedAndATwiceDocumentedCommand) {
    std::vector<DocEntry> aTwice = aEntry_;
    aTwice.push_back({{"GET"}, "", 0});
    EXPECT_EQ("2 entries for GET\n", Mismatch(aTwice, RegisteredNames(pDb_)));
    ASSERT_EQ(KELTO_OK,
              kelto_register_command(
                  pDb_, "NEWCMD", [](kelto_context *, int, kelto_value **) { return KELTO_OK; },
                  nullptr));
    ASSERT_EQ(KELTO_OK, kelto_delete_command(pDb_, "HGETALL"));
    EXPECT_EQ("no entry for the command NEWCMD\nan entry for HGETALL, which is no command\n",
              Mismatch(aEntry_, RegisteredNames(pDb_)));
}

TEST_F(CommandsDoc, EveryEntryGivesUsageArgumentsResultErrorsAndAnExample) {
    for (const DocEntry &e : aEntry_) {
        ASSERT_FALSE(e.aName.empty()) << "line " << e.iLine << ": a heading without a name";
        for (const std::string &s : e.aName)
            EXPECT_NE(std::string::npos, e.sBody.find("`" + s))
                << s << " (line " << e.iLine << "): its usage does not name it";
        EXPECT_NE(std::string::npos, e.sBody.find("\nUsage: `"))
            << e.aName[0] << " (line " << e.iLine << "): no usage line";
        for (const char *zPart : {"\n- Arguments:", "\n- Result:", "\n- Errors:"})
            EXPECT_NE(std::string::npos, e.sBody.find(zPart))
                << e.aName[0] << " (line " << e.iLine << "): no" << zPart + 1;
        EXPECT_TRUE(e.sBody.find("\n```kelto\n") != std::string::npos ||
                    e.sBody.find("\n```text\n") != std::string::npos)
            << e.aName[0] << " (line " << e.iLine << "): no example";
    }
}

std::string ValueText(kelto_value *pVal) {
    int n = 0;
    const char *z = kelto_value_to_string(pVal, &n);
    return std::string(z, size_t(n));
}

// Prints a result as kelto_shell does: null as "<null>", an array as numbered lines.
int RenderResult(kelto_value *pResult, void *pUser) {
    auto *pOut = static_cast<std::string *>(pUser);
    if (kelto_value_is_null(pResult)) {
        *pOut += "<null>\n";
        return KELTO_OK;
    }
    if (!kelto_value_is_array(pResult)) {
        *pOut += ValueText(pResult) + "\n";
        return KELTO_OK;
    }
    std::vector<std::string> aElem;
    kelto_array_walk(
        pResult,
        [](kelto_value *pElem, void *p) {
            static_cast<std::vector<std::string> *>(p)->push_back(
                kelto_value_is_null(pElem) ? "<null>" : ValueText(pElem));
            return KELTO_OK;
        },
        &aElem);
    for (size_t i = 0; i < aElem.size(); i++)
        *pOut += std::to_string(i + 1) + ") " + aElem[i] + "\n";
    return KELTO_OK;
}

// One "kelto" block: its command lines and the output expected for the whole block.
struct Example {
    std::string sName;
    int iLine;
    std::vector<std::string> aCommand;
    std::string sExpected;
};

std::vector<Example> Examples(const std::vector<std::string> &aLine) {
    std::vector<Example> aExample;
    std::string sName;
    bool bIn = false;
    for (size_t i = 0; i < aLine.size(); i++) {
        const std::string &s = aLine[i];
        if (s.rfind("### ", 0) == 0) {
            sName = s.substr(4);
        } else if (s == "```kelto") {
            aExample.push_back({sName, int(i + 1), {}, ""});
            bIn = true;
        } else if (s.rfind("```", 0) == 0) {
            bIn = false;
        } else if (bIn && s.rfind("> ", 0) == 0) {
            aExample.back().aCommand.push_back(s.substr(2));
            aExample.back().sExpected += "> " + s.substr(2) + "\n";
        } else if (bIn) {
            aExample.back().sExpected += s + "\n";
        }
    }
    return aExample;
}

TEST(CommandsDocExamples, PrintWhatTheReferenceShows) {
    const std::vector<Example> aExample = Examples(ReadLines(KELTO_COMMANDS_DOC));
    ASSERT_FALSE(aExample.empty()) << "no example to run in " << KELTO_COMMANDS_DOC;
    for (const Example &ex : aExample) {
        kelto *pDb = nullptr;
        ASSERT_EQ(KELTO_OK, kelto_open(&pDb, ":mem:"));
        std::string sOut;
        ASSERT_EQ(KELTO_OK, kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, RenderResult, &sOut));
        for (const std::string &sCommand : ex.aCommand) {
            sOut += "> " + sCommand + "\n";
            EXPECT_EQ(KELTO_OK, kelto_exec(pDb, sCommand.data(), int(sCommand.size())))
                << ex.sName << " (line " << ex.iLine << "): " << sCommand;
        }
        EXPECT_EQ(ex.sExpected, sOut) << ex.sName << " (example at line " << ex.iLine << ")";
        EXPECT_EQ(KELTO_OK, kelto_close(pDb));
    }
}

} // namespace

#endif
