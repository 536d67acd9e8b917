// The model of the fault sweeps: what each key of a database may hold once failures were
// injected, the changes a workload applies to it, and reading a database back into the same
// terms to compare.
//
// A state maps each model key to the set of values it may hold: a failed call may have been done
// or not, so its keys keep the old values beside the new ones. Records are model keys of their
// own name; a table is the key "hash:NAME", "set:NAME" or "list:NAME" whose value lists its
// entries one per line (hash fields as "field=value" and set members sorted, list elements in
// order). No value (std::nullopt) stands for a missing record or an empty table.
#ifndef KELTO_TESTS_SUPPORT_SWEEP_MODEL_H
#define KELTO_TESTS_SUPPORT_SWEEP_MODEL_H

#include "kelto.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sweep {

using Value = std::optional<std::string>;
using Choices = std::set<Value>;

struct State {
    std::map<std::string, Choices> aKey;
    Choices At(const std::string &zKey) const {
        const auto it = aKey.find(zKey);
        return it == aKey.end() ? Choices{std::nullopt} : it->second;
    }
    bool operator<(const State &o) const { return aKey < o.aKey; }
    bool operator==(const State &o) const { return aKey == o.aKey; }
};

// What a database showed: every model key read back.
using Observed = std::map<std::string, Value>;

inline bool IsTableKey(const std::string &zKey) {
    return zKey.find(':') != std::string::npos;
}

// ---------------------------------------------------------------- table values

inline std::vector<std::string> Lines(const Value &v) {
    std::vector<std::string> a;
    if (!v)
        return a;
    std::istringstream s(*v);
    for (std::string z; std::getline(s, z);)
        a.push_back(z);
    return a;
}
inline Value Join(const std::vector<std::string> &a) {
    if (a.empty())
        return std::nullopt;
    std::string z;
    for (const std::string &zLine : a)
        z += zLine + "\n";
    return z;
}
inline Value JoinSorted(std::vector<std::string> a) {
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return Join(a);
}

// ---------------------------------------------------------------- changes

using Apply = std::function<Value(const Value &)>;

// How one call changes one model key: xApply when it is done; a failure inside the call may also
// leave xDegraded's value (when set) instead of the old or the new one.
struct Effect {
    std::string zKey;
    Apply xApply;
    Apply xDegraded;
};

inline Effect Put(const std::string &zKey, const std::string &zData) {
    return {zKey, [zData](const Value &) { return Value(zData); }, nullptr};
}
inline Effect Erase(const std::string &zKey) {
    return {zKey, [](const Value &) { return Value(); }, nullptr};
}
inline Effect AppendTo(const std::string &zKey, const std::string &zData) {
    return {zKey, [zData](const Value &v) { return Value(v.value_or("") + zData); }, nullptr};
}
// A counter step: the record read as a decimal (0 when missing) plus the amount. When the read
// fails the counter starts from 0, as it does for a missing record.
inline Effect CountBy(const std::string &zKey, long long nAmount) {
    return {zKey,
            [nAmount](const Value &v) {
                return Value(std::to_string((v && !v->empty() ? std::stoll(*v) : 0) + nAmount));
            },
            [nAmount](const Value &) { return Value(std::to_string(nAmount)); }};
}

inline std::string HashKey(const std::string &zName) {
    return "hash:" + zName;
}
inline std::string SetKey(const std::string &zName) {
    return "set:" + zName;
}
inline std::string ListKey(const std::string &zName) {
    return "list:" + zName;
}

// A change of a table's lines; hash and set lines stay sorted, list lines in their order.
inline Effect EditLines(const std::string &zKey, bool bSorted,
                        const std::function<void(std::vector<std::string> &)> &xEdit) {
    return {zKey,
            [bSorted, xEdit](const Value &v) {
                std::vector<std::string> a = Lines(v);
                xEdit(a);
                return bSorted ? JoinSorted(a) : Join(a);
            },
            nullptr};
}
inline void EraseLine(std::vector<std::string> &a,
                      const std::function<bool(const std::string &)> &x) {
    a.erase(std::remove_if(a.begin(), a.end(), x), a.end());
}
inline bool IsField(const std::string &zLine, const std::string &zField) {
    return zLine.compare(0, zField.size() + 1, zField + "=") == 0;
}

inline Effect HashPut(const std::string &zName, const std::string &zField,
                      const std::string &zData) {
    return EditLines(HashKey(zName), true, [zField, zData](std::vector<std::string> &a) {
        EraseLine(a, [&](const std::string &z) { return IsField(z, zField); });
        a.push_back(zField + "=" + zData);
    });
}
inline Effect HashDel(const std::string &zName, const std::string &zField) {
    return EditLines(HashKey(zName), true, [zField](std::vector<std::string> &a) {
        EraseLine(a, [&](const std::string &z) { return IsField(z, zField); });
    });
}
inline Effect SetAdd(const std::string &zName, const std::string &zMember) {
    return EditLines(SetKey(zName), true,
                     [zMember](std::vector<std::string> &a) { a.push_back(zMember); });
}
inline Effect SetDel(const std::string &zName, const std::string &zMember) {
    return EditLines(SetKey(zName), true, [zMember](std::vector<std::string> &a) {
        EraseLine(a, [&](const std::string &z) { return z == zMember; });
    });
}
inline Effect ListPush(const std::string &zName, const std::string &zElem) {
    return EditLines(ListKey(zName), false,
                     [zElem](std::vector<std::string> &a) { a.push_back(zElem); });
}
inline Effect ListPop(const std::string &zName) {
    return EditLines(ListKey(zName), false, [](std::vector<std::string> &a) {
        if (!a.empty())
            a.erase(a.begin());
    });
}

// Applies a call's effects to one state: only the new values when the call is known to have
// been done, else the old ones stay possible beside them.
inline void ApplyEffects(State &s, const std::vector<Effect> &aEffect, bool bDone) {
    for (const Effect &e : aEffect) {
        const Choices aOld = s.At(e.zKey);
        Choices aNew = bDone ? Choices{} : aOld;
        for (const Value &v : aOld) {
            aNew.insert(e.xApply(v));
            if (!bDone && e.xDegraded)
                aNew.insert(e.xDegraded(v));
        }
        s.aKey[e.zKey] = aNew;
    }
}

// The states of a, then those of b that a lacks.
inline std::vector<State> Union(const std::vector<State> &a, const std::vector<State> &b) {
    std::set<State> aSeen(a.begin(), a.end());
    std::vector<State> aOut = a;
    for (const State &s : b)
        if (aSeen.insert(s).second)
            aOut.push_back(s);
    return aOut;
}

// ---------------------------------------------------------------- messages

inline std::string Describe(const Value &v) {
    if (!v)
        return "(none)";
    if (v->size() <= 48) {
        std::string z = *v;
        std::replace(z.begin(), z.end(), '\n', ',');
        return "\"" + z + "\"";
    }
    unsigned h = 5381;
    for (unsigned char c : *v)
        h = h * 33 + c;
    return std::to_string(v->size()) + " bytes #" + std::to_string(h);
}

inline bool Matches(const State &s, const Observed &aSeen) {
    for (const auto &[zKey, v] : aSeen)
        if (!s.At(zKey).count(v))
            return false;
    return true;
}

// Where a state and what was seen disagree: "key: seen X, may be {A, B}; ...".
inline std::string Differences(const State &s, const Observed &aSeen) {
    std::string z;
    for (const auto &[zKey, v] : aSeen) {
        const Choices aMay = s.At(zKey);
        if (aMay.count(v))
            continue;
        z += zKey + ": seen " + Describe(v) + ", may be {";
        const char *zSep = "";
        for (const Value &m : aMay) {
            z += zSep + Describe(m);
            zSep = ", ";
        }
        z += "}; ";
    }
    return z;
}

// "the state matches none of the N possible ones" with the differences to the first few.
inline std::string Mismatch(const std::vector<State> &aState, const Observed &aSeen) {
    std::string z =
        "the state matches none of the " + std::to_string(aState.size()) + " possible ones:";
    for (size_t i = 0; i < aState.size() && i < 3; i++)
        z += " [" + std::to_string(i + 1) + "] " + Differences(aState[i], aSeen);
    return z;
}

} // namespace sweep

#endif
